/*
 * Gives callers read-only access to internal point clouds and meshes through plain arrays and raw
 * pointers. Each wrapper shares ownership of its data, and most calls read straight from it
 * without copying. Colours are the exception: their packed bytes are built on first request and
 * kept in the wrapper. Bulk pointers are null when there is nothing to point to, so callers should
 * test them before reading.
 */
#include "slam/public_clouds.hpp"

#include <stdexcept>
#include <utility>

#include "reconstruction/mesh.hpp"
#include "util/point_cloud.hpp"

namespace vexolan {
namespace mapping {
PointCloud::~PointCloud() = default;
Mesh::~Mesh() = default;
} // namespace mapping
} // namespace vexolan

namespace slam {

namespace {

std::array<float, 3> toArray(const Eigen::Vector3f &v) { return {v.x(), v.y(), v.z()}; }

// The 3 floats of every vector, back to back; null for an empty list.
const float *vectorData(const std::vector<Eigen::Vector3f> &list) {
    // Callers read the whole list as one float array, vector i starting at float 3 * i; padding in
    // the vector type would break that.
    static_assert(sizeof(Eigen::Vector3f) == 3 * sizeof(float), "packed vectors");
    return list.empty() ? nullptr : list.front().data();
}

const std::uint32_t *tripletData(const std::vector<reconstruction::Mesh::Triplet> &list) {
    // Calling front() on an empty vector is undefined, hence the test. The pointer runs on through
    // the later triplets, three indices each.
    return list.empty() ? nullptr : list.front().data();
}

} // namespace

// The pointer must not be null, since the methods dereference it without a test. Sharing it keeps
// the position and normal pointers handed out below from dangling while the wrapper lives.
PointCloudWrapper::PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud) : cloud(std::move(cloud)) {}

std::size_t PointCloudWrapper::size() const { return cloud->positions.size(); }
bool PointCloudWrapper::empty() const { return cloud->positions.empty(); }
bool PointCloudWrapper::hasNormals() const { return !cloud->normals.empty(); }
bool PointCloudWrapper::hasColors() const { return !cloud->colors.empty(); }

std::array<float, 3> PointCloudWrapper::getPosition(std::size_t index) const {
    // at() throws std::out_of_range for a bad index. In getNormal that includes every index of a
    // cloud without normals.
    return toArray(cloud->positions.at(index));
}

std::array<float, 3> PointCloudWrapper::getNormal(std::size_t index) const { return toArray(cloud->normals.at(index)); }

std::array<std::uint8_t, 3> PointCloudWrapper::getRGB24(std::size_t index) const {
    std::array<std::uint8_t, 3> rgb;
    cloud->colors.getRgb(index, rgb.data());
    return rgb;
}

const float *PointCloudWrapper::getPositionData() const { return vectorData(cloud->positions); }
const float *PointCloudWrapper::getNormalData() const { return vectorData(cloud->normals); }

const std::uint8_t *PointCloudWrapper::getRGB24Data() const {
    if (cloud->colors.empty()) return nullptr;
    // The method is const yet fills a cache, so the lock keeps two first callers from building it
    // at once.
    std::lock_guard<std::mutex> lock(rgbMutex);
    // Filled once and not resized again here, so pointers returned earlier stay valid. Point i
    // takes bytes 3 * i to 3 * i + 2, point 2 for example bytes 6 to 8. The length follows the
    // positions, so each position needs a colour.
    if (rgb24.empty()) {
        rgb24.resize(3 * size());
        for (std::size_t i = 0; i < size(); ++i) cloud->colors.getRgb(i, &rgb24[3 * i]);
    }
    return rgb24.data();
}

MeshWrapper::MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh) : mesh(std::move(mesh)) {}

bool MeshWrapper::empty() const { return mesh->empty(); }
bool MeshWrapper::hasNormals() const { return !mesh->normals.empty(); }
std::size_t MeshWrapper::vertexCount() const { return mesh->positions.size(); }
std::size_t MeshWrapper::normalCount() const { return mesh->normals.size(); }
std::size_t MeshWrapper::faceCount() const { return mesh->faces.size(); }

// Copies the three corners into plain arrays, so the returned face does not depend on the mesh
// staying alive.
MeshWrapper::Face MeshWrapper::getFace(std::size_t index) const {
    const reconstruction::Mesh::Face face = mesh->getFace(index, true);
    Face result;
    for (int k = 0; k < 3; ++k) {
        result.positions[k] = toArray(face.positions[k]);
        result.normals[k] = toArray(face.normals[k]);
    }
    return result;
}

// The mesh's own empty() is asked first, so positions and face vertices are both null for an empty
// mesh, even if one of the lists holds data.
const float *MeshWrapper::getPositionData() const { return mesh->empty() ? nullptr : vectorData(mesh->positions); }
const float *MeshWrapper::getNormalData() const { return vectorData(mesh->normals); }
const std::uint32_t *MeshWrapper::getFaceVertices() const { return mesh->empty() ? nullptr : tripletData(mesh->faces); }

const std::uint32_t *MeshWrapper::getFaceNormals() const {
    // Depends on the normals themselves: without them the indices would refer to nothing.
    return mesh->normals.empty() ? nullptr : tripletData(mesh->faceNormals);
}

void MeshWrapper::writeObj(const std::string &path) const {
    // An empty mesh writes nothing, so no file is created and one already at the path keeps its
    // content.
    if (!mesh->empty()) mesh->writeObj(path);
}

} // namespace slam
