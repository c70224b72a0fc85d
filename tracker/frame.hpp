#ifndef VEXOLAN_TRACKER_FRAME_HPP
#define VEXOLAN_TRACKER_FRAME_HPP

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tracker/descriptor_features.hpp"
#include "vexolan/input_frame.hpp"

namespace util {
class Bitmap;
}
namespace odometry {
struct FrameVisualization;
}

namespace tracker {

struct Camera;
class DepthFrame;
class FrameSetConfig;
class Image;
class ImagePyramid;

// Rolling-shutter timing of a camera.
struct RollingShutter {
    // Readout time of one image, seconds.
    double time = 0;
    // Rows are read out left to right rather than top to bottom.
    bool leftToRight = false;
};

// One camera's image and data in one time step. The accessors of the camera
// record (camera index, image size, matrix, rolling shutter, primary flag,
// partner) read what the frame-set configuration decided and may be called
// only once it has configured the frame set.
class Frame {
public:
    virtual ~Frame();

    virtual void setWidth(int width) = 0;
    virtual void setHeight(int height) = 0;
    // The frame's own IMU-to-camera matrix; all zero lets the calibration's apply.
    virtual void setCameraMatrix(const Eigen::Matrix4d &imuToCamera) = 0;
    virtual void setExtraPair(double value, bool flag) = 0;
    virtual void setPrimary(bool primary) = 0;
    // Index of the frame of the same set that this frame stands in for; -1 for none.
    virtual void setPartnerIndex(int partnerIndex) = 0;
    virtual void setRelatedCameras(const std::vector<std::size_t> &cameras) = 0;
    // Back to the state of a new frame; vector capacities are kept.
    virtual void clear() = 0;
    // Views the input's pixels without copying them, so the frame is valid only
    // while the call that handed over the input lasts.
    virtual void setInput(const vexolan::InputFrame &input) = 0;
    // Shares the other frame's bitmaps and copies its features and settings;
    // camera, depth frame, pyramid and disparity-to-depth matrix are attached again downstream.
    virtual void assign(const Frame &other) = 0;

    virtual int getCameraIndex() const = 0;
    // Image size decided by the configuration, pixels.
    virtual int getImageWidth() const = 0;
    virtual int getImageHeight() const = 0;
    // The frame's own size, pixels; -1 when not set.
    virtual int getFrameWidth() const = 0;
    virtual int getFrameHeight() const = 0;
    // Maps the rig's IMU coordinates into this camera's; column-major 4x4.
    virtual Eigen::Matrix4d getCameraMatrix() const = 0;
    virtual RollingShutter getRollingShutter() const = 0;
    virtual bool isPrimary() const = 0;
    virtual int getPartnerIndex() const = 0;

    // Creates a frame in the cleared state.
    static std::unique_ptr<Frame> build();

    // The camera model of this frame's image; empty until something attaches one.
    std::shared_ptr<const Camera> camera;
    // The camera image; empty when the step has no pixels for this camera.
    std::shared_ptr<util::Bitmap> bitmap;
    // A depth image aligned with this frame; empty otherwise.
    std::shared_ptr<util::Bitmap> depthBitmap;
    // Depth of the first frame of a stereo pair, attached by the tracker.
    std::shared_ptr<DepthFrame> depthFrame;
    // Pyramid of the grey image, built on first use by whoever tracks the frame
    // (also through a const frame set, as a cache of the bitmap).
    mutable std::shared_ptr<ImagePyramid> pyramid;
    // Stereo disparity-to-depth matrix of the first frame of a rectified pair; all zero means none.
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
    // Any object a component wants to travel with the frame; not carried by assign.
    std::shared_ptr<void> auxiliary;
    // Pre-tracked features given with the input.
    std::vector<vexolan::MonocularFeature> features;
    // ORB descriptor features, when something supplies them.
    std::vector<OrbDescriptorFeature> orbFeatures;
    // FREAK descriptor features, from the input's extra data.
    std::vector<odometry::FreakDescriptorFeature> freakFeatures;
};

// Two frames whose views overlap, from a frame set's camera-pair search.
struct CameraPair {
    // The frame whose camera sees the overlap.
    const Frame *frame;
    // The frame in whose image the overlap lies.
    const Frame *partner;
    // The part of partner's image that frame's camera also sees, partner's pixels.
    float x0, y0, x1, y1;
    // Positions of frame and partner in the list the pairs were made from.
    std::size_t frameIndex;
    std::size_t partnerIndex;
};

// The frames of one time step, pooled and reused from step to step: refilling
// keeps the frame objects and their vectors' capacity.
class FrameSet {
public:
    // An entry of pairEntries; the frame set only empties and copies them.
    struct PairEntry {
        // Two values identifying the entry.
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        // Its 20-byte records.
        std::vector<std::array<float, 5>> records;
    };

    FrameSet();
    ~FrameSet();
    FrameSet(const FrameSet &) = delete;
    FrameSet &operator=(const FrameSet &) = delete;

    // New time, tag and configuration; every frame is cleared, the count kept.
    void reset(double time, int tag, std::shared_ptr<FrameSetConfig> config);
    // Destroys frames from the end or appends cleared ones; the rest keep their contents.
    void resize(std::size_t count);
    // The first count input frames (all when count < 0), viewed without copying pixels.
    void setInput(const vexolan::InputFrameSet &input, std::shared_ptr<FrameSetConfig> config, int count);
    // The first count frames of other (all when count < 0), sharing its bitmaps and prepared images.
    void assign(const FrameSet &other, std::shared_ptr<FrameSetConfig> config, int count);

    // Role lists: the frames named by the configuration's list, in its order.
    void getPrimaryFrames(std::vector<const Frame *> &out) const;
    void getTrackingFrames(std::vector<const Frame *> &out) const;
    void getImageFrames(std::vector<const Frame *> &out) const;
    // Stops before the first listed frame that has no bitmap.
    void getDepthFrames(std::vector<const Frame *> &out) const;
    void getDescriptorFrames(std::vector<const Frame *> &out) const;
    // The descriptor frames when a descriptor kind is set, else the tracking
    // frames when that role is decided, else the image frames.
    void getFramesToTrack(std::vector<const Frame *> &out) const;
    void getFramesToTrack(std::vector<Frame *> &out);

    bool hasPrimaryFrames() const;
    bool hasTrackingFrames() const;
    bool hasImageFrames() const;
    bool hasDepthFrames() const;
    bool hasDescriptorFrames() const;
    int getDescriptorKind() const;

    // For each frame of the list and each overlap rectangle of its camera, the
    // pair with the first other frame of the list that has the rectangle's other camera.
    static void getCameraPairs(const std::vector<const Frame *> &frames, std::vector<CameraPair> &pairs);

    // Camera roles, shared by the frame sets of a stream between configuration changes.
    std::shared_ptr<FrameSetConfig> config;
    // Seconds.
    double time = 0;
    // The caller's value carried with the step.
    int tag = -1;
    // Running number of the set in its stream, written by the synchroniser.
    int frameNumber = 0;
    // The step's visualisation, when visualisation is on.
    std::unique_ptr<odometry::FrameVisualization> visualization;
    // One frame per camera, in camera order.
    std::vector<std::unique_ptr<Frame>> frames;
    // Emptied by reset and copied by assign; otherwise untouched by the frame set.
    std::vector<PairEntry> pairEntries;
    // Images prepared for the tracker before the set reached it (pre-tracked, RGB-D, front-end).
    std::array<std::shared_ptr<Image>, 2> images;
};

} // namespace tracker

#endif
