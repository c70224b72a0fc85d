#ifndef VEXOLAN_RECONSTRUCTION_MESH_HPP
#define VEXOLAN_RECONSTRUCTION_MESH_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "util/color_array.hpp"

namespace reconstruction {

// The dense triangle mesh: indexed positions, with optional normals, colours and texture
// coordinates addressed through per-face index triplets, a weight and a texture page per face.
// Meshes are reused between rebuilds, so clear() keeps the lists' storage. A plain record,
// declared as a class to match the forward declarations of the libraries that pass it around.
class Mesh {
public:
    using Triplet = std::array<std::uint32_t, 3>;

    // A self-contained copy of one face.
    struct Face {
        std::array<Eigen::Vector3f, 3> positions;
        std::array<Eigen::Vector3f, 3> normals;
        // R, G, B in 0..1.
        std::array<Eigen::Vector3f, 3> colors;
        std::array<Eigen::Vector2f, 3> uvs;
        float weight = 1.0f;
        // Index into `textures`, -1 for none.
        std::int32_t textureId = -1;
    };

    // Walks face (or group) indices below `end`, stopping only at those the predicate accepts.
    class IndexIterator {
    public:
        using Predicate = std::function<bool(const Mesh &, std::size_t)>;
        IndexIterator(std::size_t index, std::size_t end, const Mesh *mesh, Predicate predicate = nullptr);
        std::size_t operator*() const { return index; }
        IndexIterator &operator++();
        bool operator==(const IndexIterator &other) const { return index == other.index; }
        bool operator!=(const IndexIterator &other) const { return index != other.index; }

    private:
        void skipRejected();
        std::size_t index;
        std::size_t end;
        const Mesh *mesh;
        Predicate predicate;
    };

    // An index iterator whose value is a mapping of the current index.
    template <class Value> class MappedIterator {
    public:
        using Mapping = std::function<Value(const Mesh &, std::size_t)>;
        MappedIterator(IndexIterator inner, const Mesh *mesh, Mapping mapping)
            : inner(std::move(inner)), mesh(mesh), mapping(std::move(mapping)) {}
        Value operator*() const { return mapping(*mesh, *inner); }
        MappedIterator &operator++() {
            ++inner;
            return *this;
        }
        bool operator==(const MappedIterator &other) const { return inner == other.inner; }
        bool operator!=(const MappedIterator &other) const { return inner != other.inner; }

    private:
        IndexIterator inner;
        const Mesh *mesh;
        Mapping mapping;
    };

    template <class Iterator> struct Range {
        Iterator first;
        Iterator last;
        Iterator begin() const { return first; }
        Iterator end() const { return last; }
    };

    using FaceIndexRange = Range<IndexIterator>;
    using TextureGroup = std::pair<int, FaceIndexRange>;
    using TextureGroupRange = Range<MappedIterator<TextureGroup>>;

    // World coordinates.
    std::vector<Eigen::Vector3f> positions;
    std::vector<Eigen::Vector3f> normals;
    // Texture page units (0..1, v up).
    std::vector<Eigen::Vector2f> uvs;
    util::ColorArray colors;
    // Indices into `positions`.
    std::vector<Triplet> faces;
    // Each of the following is empty or holds one entry per face.
    std::vector<Triplet> faceNormals;
    std::vector<Triplet> faceColors;
    std::vector<Triplet> faceUvs;
    // Empty: every weight is 1.
    std::vector<float> faceWeights;
    // Empty: every face has -1 (no texture).
    std::vector<std::int32_t> faceTextureIds;
    // 8-bit grey, 16-bit grey, 8-bit BGR or 8-bit BGRA; an empty matrix is a page without image.
    std::vector<cv::Mat> textures;

    void clear();
    // True when there are no positions (faces are not looked at).
    bool empty() const;
    // Throws std::out_of_range for a face index or a corner index out of range. With
    // `flatNormal` on a mesh with normals, every corner gets the face's unit normal.
    Face getFace(std::size_t faceIndex, bool flatNormal = false) const;
    // Group ids 0 .. max(pages, 1) - 1, each with its face indices in ascending order; computed
    // lazily as the groups are walked. Without pages group 0 holds every face.
    TextureGroupRange getFacesGroupedByTextureId() const;
    // Writes the OBJ file at `path` and, for a textured mesh, the material file and the PNG pages
    // beside it, creating the folder when missing. The files are put in place together once all
    // were written, so a save cut short leaves the mesh there before as it was; false when any
    // could not be written, which is reported (util::reportWriteFailure).
    bool writeObj(const std::string &path) const;
};

} // namespace reconstruction

#endif
