#ifndef VEXOLAN_TRACKER_FRAME_SET_CONFIG_HPP
#define VEXOLAN_TRACKER_FRAME_SET_CONFIG_HPP

#include <Eigen/Core>

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "tracker/frame.hpp"
#include "tracker/overlap_rect.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

// The descriptor features that the frames of a set carry for the descriptor tracker.
enum class FrameDescriptorKind : int {
    NONE = 0,
    ORB = 1,
    FREAK = 2,
};

// The camera roles of a stream: one record per camera and the role lists that
// decide which frames are tracked, shared by the frame sets of the stream.
// configure() creates records for new cameras, decides undecided roles and
// checks that a frame set still matches; a configuration only grows.
class FrameSetConfig {
public:
    // What the configuration knows of one camera.
    struct CameraRecord {
        // Position of the camera's frame in the frame set.
        std::size_t cameraIndex = 0;
        // Image size, pixels; -1 until configured.
        int imageWidth = -1;
        int imageHeight = -1;
        // Maps the rig's IMU coordinates into the camera's: the frame's own matrix, else the calibration's.
        Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
        // The calibration's rolling-shutter timing, or none.
        RollingShutter rollingShutter;
        // Copied from the frame.
        std::vector<std::size_t> relatedCameras;
        bool primary = false;
        int partnerIndex = -1;
        // Parts of other cameras' images that this camera also sees.
        std::vector<OverlapRect> overlaps;
    };

    // The roles; a flag set means the role is decided.
    struct Roles {
        // Primaries plus the secondaries no primary stands in for.
        bool hasTrackingFrames = false;
        std::vector<std::size_t> trackingFrames;
        // Frames with an image, marked primary (for example undistorted copies).
        bool hasPrimaryFrames = false;
        std::vector<std::size_t> primaryFrames;
        // Frames with an image, not marked primary.
        bool hasSecondaryFrames = false;
        std::vector<std::size_t> secondaryFrames;
        // Colour frames of a set that carries a depth image.
        bool hasDepthFrames = false;
        std::vector<std::size_t> depthFrames;
        // A colour frame and a separate depth frame of one RGB-D camera; -1 until found.
        bool hasRgbdPair = false;
        int rgbdColorFrame = -1;
        int rgbdDepthFrame = -1;
        // One frame with both a colour image and a depth image aligned with it.
        bool hasAlignedDepthFrame = false;
        std::size_t alignedDepthFrame = 0;
        // The frame with a depth image and input features.
        bool hasDepthFeaturesFrame = false;
        std::size_t depthFeaturesFrame = 0;
        // Frames whose image the set carries as a prepared tracker image.
        bool hasImageFrames = false;
        std::vector<std::size_t> imageFrames;
        // Frames whose descriptor features replace optical flow.
        FrameDescriptorKind descriptorKind = FrameDescriptorKind::NONE;
        std::vector<std::size_t> descriptorFrames;
    };

    virtual ~FrameSetConfig();

    virtual void setPrimaryFrames(const std::vector<std::size_t> &frames) = 0;
    virtual void setSecondaryFrames(const std::vector<std::size_t> &frames) = 0;
    virtual void setDepthFrames(const std::vector<std::size_t> &frames) = 0;
    virtual void setRgbdPair(int colorFrame, int depthFrame) = 0;
    virtual void setAlignedDepthFrame(std::size_t frame) = 0;
    virtual void setDepthFeaturesFrame(std::size_t frame) = 0;
    virtual void setDescriptorFrames(const std::vector<std::size_t> &frames, FrameDescriptorKind kind) = 0;
    // Records new cameras, decides undecided roles and points every frame at
    // its record. imuToCameras and rollingShutters are the calibration's, by
    // camera. Records are never moved, and fields are written only when they
    // change, so frame sets already handed on with this configuration stay valid.
    virtual void configure(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras,
        const std::vector<RollingShutter> &rollingShutters, const odometry::Parameters &parameters) = 0;
    // Every record, flag, index and list equal; floats compare with ==.
    virtual bool equals(const FrameSetConfig &other) const = 0;
    // Takes nothing over from the previous configuration.
    virtual void updateFrom(const FrameSetConfig &previous) = 0;

    // The camera records, in camera order; their addresses stay valid as records are added.
    virtual const std::deque<CameraRecord> &getCameras() const = 0;
    virtual const Roles &getRoles() const = 0;

    // A fresh configuration: no records, no role decided.
    static std::unique_ptr<FrameSetConfig> build();
    // A deep copy.
    static std::unique_ptr<FrameSetConfig> clone(const FrameSetConfig &config);
};

} // namespace tracker

#endif
