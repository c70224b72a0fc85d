/*
 * Adapts the SLAM side's point cloud and mesh to the public mapping interfaces. Both wrappers hold
 * a shared pointer to const data, so a view keeps its cloud or mesh alive by itself and gives no
 * way to change it. The packed colour array is the exception to plain forwarding: a const getter
 * fills it later, under a mutex.
 */
#ifndef VEXOLAN_SLAM_PUBLIC_CLOUDS_HPP
#define VEXOLAN_SLAM_PUBLIC_CLOUDS_HPP

// Read-only public views of a key frame's point cloud and of the dense mesh.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vexolan/mapping.hpp"

namespace reconstruction {
class Mesh;
}
namespace util {
struct PointCloud;
}

namespace slam {

class PointCloudWrapper : public vexolan::mapping::PointCloud {
public:
    explicit PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud);

    std::size_t size() const override;
    bool empty() const override;
    bool hasNormals() const override;
    bool hasColors() const override;
    std::array<float, 3> getPosition(std::size_t index) const override;
    std::array<float, 3> getNormal(std::size_t index) const override;
    std::array<std::uint8_t, 3> getRGB24(std::size_t index) const override;
    const float *getPositionData() const override;
    const float *getNormalData() const override;
    // Filled on the first call, under a lock: views may be shared between threads.
    const std::uint8_t *getRGB24Data() const override;

private:
    std::shared_ptr<const util::PointCloud> cloud;
    // Mutable so that the const getter can lock it. A mutex member also makes the wrapper
    // non-copyable, so it has to be shared by pointer or reference.
    mutable std::mutex rgbMutex;
    mutable std::vector<std::uint8_t> rgb24;
};

class MeshWrapper : public vexolan::mapping::Mesh {
public:
    explicit MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh);

    bool empty() const override;
    bool hasNormals() const override;
    std::size_t vertexCount() const override;
    std::size_t normalCount() const override;
    std::size_t faceCount() const override;
    Face getFace(std::size_t index) const override;
    const float *getPositionData() const override;
    const float *getNormalData() const override;
    const std::uint32_t *getFaceVertices() const override;
    const std::uint32_t *getFaceNormals() const override;
    void writeObj(const std::string &path) const override;

    // Whether this view is of that mesh object.
    bool wraps(const reconstruction::Mesh *other) const { return mesh.get() == other; }

private:
    // Owning a share keeps the mesh's address from being reused, so a match in wraps() cannot be a
    // later mesh at the same address.
    std::shared_ptr<const reconstruction::Mesh> mesh;
};

} // namespace slam

#endif
