#ifndef VEXOLAN_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP
#define VEXOLAN_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP

#include <memory>
#include <vector>

#include "vexolan/mapping.hpp"

namespace odometry {
struct SlamParameters;
}

namespace reconstruction {

class Mesh;

// Rebuilds the dense mesh of the map from its key frames on the caller's thread: samples from the
// key frames' point clouds, a signed-distance octree over them, the iso-surface of its zero level,
// smoothing, vertex colours and a face filter.
class SyncReconstruction {
public:
    virtual ~SyncReconstruction();
    // Replaces the mesh with the surface of every key frame's cloud. The key frames and what they
    // point to are only read; an empty list gives an empty mesh.
    virtual void reconstruct(const std::vector<vexolan::mapping::KeyFrame> &keyFrames, Mesh &mesh) = 0;

    // The parameter group must outlive the pipeline.
    static std::unique_ptr<SyncReconstruction> build(const odometry::SlamParameters &parameters);
};

} // namespace reconstruction

#endif
