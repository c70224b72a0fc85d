#ifndef VEXOLAN_RECONSTRUCTION_RECONSTRUCTION_HPP
#define VEXOLAN_RECONSTRUCTION_RECONSTRUCTION_HPP

#include <memory>

#include "vexolan/mapping.hpp"

namespace odometry {
struct SlamParameters;
}

namespace reconstruction {

class Mesh;

// The dense mesh of the SLAM map, rebuilt from the key frames of the latest mapper output on the
// worker thread "dense reconstruction", so that mapping never waits for it. finish writes the last
// mesh to the mesh output path, when one is set. An error that escapes a rebuild stops the worker
// and is thrown, once, by the next update or by finish; no mesh is written after it.
class Reconstruction {
public:
    // Stops the worker after the rebuild in progress; writes nothing.
    virtual ~Reconstruction();
    // Takes the key frames of a mapper output to rebuild from, replacing a list not yet started.
    // Attaches the colour images kept by addKeyFrame to the output's frame sets: call it before
    // anyone else reads the output.
    virtual void update(std::shared_ptr<const vexolan::mapping::MapperOutput> output) = 0;
    // Finishes the rebuild in progress and any pending one, stops the worker and writes the last
    // mesh to the mesh output path; a failed worker's error is thrown instead.
    virtual void finish() = 0;
    // Keeps a private copy of the key frame's colour image for texturing.
    virtual void addKeyFrame(const vexolan::mapping::KeyFrame &keyFrame) = 0;
    // The last finished mesh; null before the first. It never changes while anyone holds it.
    virtual std::shared_ptr<Mesh> getMesh() = 0;
    // True while a list waits or is being rebuilt.
    virtual bool isBusy() = 0;
    virtual void waitUntilIdle() = 0;

    // Null when dense reconstruction is off. The group must outlive the object.
    static std::unique_ptr<Reconstruction> build(const odometry::SlamParameters &parameters);
};

} // namespace reconstruction

#endif
