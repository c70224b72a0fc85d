#ifndef VEXOLAN_SLAM_MAPPER_HPP
#define VEXOLAN_SLAM_MAPPER_HPP

// Turns the private SLAM map into the public mapping outputs: after every
// processed SLAM input one output with the map's published key frames and the
// ids that changed since the previous one, to an optional listener and to the
// user's mapper callback; at shut-down a final output that it waits for.

#include <functional>
#include <memory>

#include "vexolan/mapping.hpp"

namespace api {
class OutputProcessor;
}
namespace reconstruction {
class Mesh;
}
namespace tracker {
class FrameSet;
}

namespace slam {

struct KeyFrame;
class Map;

class Mapper {
public:
    using Listener = std::function<void(std::shared_ptr<const vexolan::mapping::MapperOutput>)>;

    virtual ~Mapper();

    // Publishes a key frame with the frame set of the input that created it.
    // Its images stay in the outputs until the first output that carries it has
    // been delivered; later outputs have them null.
    virtual void addKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) = 0;
    // Brings the published key frames in line with the map: moved ones get new
    // frame poses, removed ones are listed once more and dropped.
    virtual void updateKeyFrames(const Map &map) = 0;
    // A null mesh keeps the previous one.
    virtual void setMesh(std::shared_ptr<reconstruction::Mesh> mesh) = 0;
    // Assembles one output and hands it to the listener, then to the output processor.
    virtual void triggerCallback(bool finalMap) = 0;
    // Blocks until the final output has left the output processor.
    virtual void waitForCallback() = 0;

    // The first frame set gives the rig's camera-to-primary transforms. The
    // output processor must outlive the mapper's outputs' delivery.
    static std::unique_ptr<Mapper> build(api::OutputProcessor &outputProcessor, Listener listener,
        const tracker::FrameSet &firstFrameSet);
};

} // namespace slam

#endif
