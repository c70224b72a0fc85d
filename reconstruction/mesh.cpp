/*
 * Copies single faces out of an indexed triangle mesh and splits the faces by texture page without
 * building lists. Group and face ranges hold a pointer to the mesh and evaluate it while they are
 * advanced, so the mesh must outlive them and its face and texture lists must stay unchanged
 * during a walk.
 */
#include "reconstruction/mesh.hpp"

#include <cmath>
#include <stdexcept>

#include "util/checked_access.hpp"

namespace reconstruction {

Mesh::IndexIterator::IndexIterator(std::size_t index, std::size_t end, const Mesh *mesh, Predicate predicate)
    : index(index), end(end), mesh(mesh), predicate(std::move(predicate)) {
    // The start index is filtered too, so a new iterator already rests on an accepted index or on
    // `end`.
    skipRejected();
}

Mesh::IndexIterator &Mesh::IndexIterator::operator++() {
    // At `end` the index stays put, so an extra increment cannot run past it.
    if (index < end) ++index;
    skipRejected();
    return *this;
}

void Mesh::IndexIterator::skipRejected() {
    if (!predicate) return;
    while (index < end && !predicate(*mesh, index)) ++index;
}

void Mesh::clear() {
    positions.clear();
    normals.clear();
    uvs.clear();
    colors.clear();
    faces.clear();
    faceNormals.clear();
    faceColors.clear();
    faceUvs.clear();
    faceWeights.clear();
    faceTextureIds.clear();
    textures.clear();
}

bool Mesh::empty() const {
    return positions.empty();
}

Mesh::Face Mesh::getFace(std::size_t f, bool flatNormal) const {
    Face face;
    face.textureId = -1;
    // An empty list means the attribute is absent and passes; a filled one must reach f, because
    // the triplet lookups below index it unchecked.
    const auto checkList = [f](std::size_t size) {
        if (size != 0 && f >= size) throw std::out_of_range("Mesh::getFace: face index out of range");
    };
    if (f >= faces.size()) throw std::out_of_range("Mesh::getFace: face index out of range");
    checkList(faceNormals.size());
    checkList(faceColors.size());
    checkList(faceUvs.size());
    for (int k = 0; k < 3; ++k) {
        face.positions[k] = util::at(positions, faces[f][k]);
        face.normals[k] = faceNormals.empty() ? Eigen::Vector3f::Zero() : util::at(normals, faceNormals[f][k]);
        if (faceColors.empty()) {
            face.colors[k] = Eigen::Vector3f::Zero();
        } else {
            const std::size_t color = faceColors[f][k];
            if (color >= colors.size()) throw std::out_of_range("Mesh::getFace: colour index out of range");
            face.colors[k] = colors.getRgbFloat(color);
        }
        face.uvs[k] = faceUvs.empty() ? Eigen::Vector2f::Zero() : util::at(uvs, faceUvs[f][k]);
    }
    // The winding order sets the direction: corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1). A face
    // without area keeps a zero normal instead of dividing by zero.
    if (flatNormal && !faceNormals.empty()) {
        Eigen::Vector3f n = (face.positions[1] - face.positions[0]).cross(face.positions[2] - face.positions[0]);
        const float squaredNorm = n.squaredNorm();
        if (squaredNorm > 0.0f) n /= std::sqrt(squaredNorm);
        face.normals = {n, n, n};
    }
    face.weight = faceWeights.empty() ? 1.0f : util::at(faceWeights, f);
    face.textureId = faceTextureIds.empty() ? -1 : util::at(faceTextureIds, f);
    return face;
}

namespace {

// Group t: the faces whose texture id is t, or every face when the mesh has no pages.
Mesh::TextureGroup textureGroup(const Mesh &mesh, std::size_t group) {
    const std::size_t faceCount = mesh.faces.size();
    Mesh::IndexIterator::Predicate inGroup;
    if (!mesh.textures.empty()) {
        // With pages, a face with id -1 equals no group number and so turns up in none.
        inGroup = [group](const Mesh &m, std::size_t face) {
            return util::at(m.faceTextureIds, face) == static_cast<std::int32_t>(group);
        };
    }
    // The end iterator needs no predicate: equality compares indices only, and skipping stops at
    // faceCount.
    const Mesh::FaceIndexRange faces{Mesh::IndexIterator(0, faceCount, &mesh, std::move(inGroup)),
                                     Mesh::IndexIterator(faceCount, faceCount, &mesh)};
    return Mesh::TextureGroup(static_cast<int>(group), faces);
}

} // namespace

Mesh::TextureGroupRange Mesh::getFacesGroupedByTextureId() const {
    // One group remains without pages, so that a walk over the groups still reaches every face.
    const std::size_t groupCount = textures.empty() ? 1 : textures.size();
    return {MappedIterator<TextureGroup>(IndexIterator(0, groupCount, this), this, &textureGroup),
            MappedIterator<TextureGroup>(IndexIterator(groupCount, groupCount, this), this, &textureGroup)};
}

} // namespace reconstruction
