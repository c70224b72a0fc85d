#ifndef VEXOLAN_TRACKER_FRAME_IMPL_HPP
#define VEXOLAN_TRACKER_FRAME_IMPL_HPP

// The frame implementation, shared only by the frame and frame-set
// configuration sources: the configuration reads the frame's own settings and
// points the frame at its camera record.

#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"

#include <utility>
#include <vector>

namespace tracker {

class FrameImpl : public Frame {
public:
    FrameImpl();

    void setWidth(int width) override { frameWidth = width; }
    void setHeight(int height) override { frameHeight = height; }
    void setCameraMatrix(const Eigen::Matrix4d &imuToCamera) override { cameraMatrix = imuToCamera; }
    void setExtraPair(double value, bool flag) override { extraPair = {value, flag}; }
    void setPrimary(bool value) override { primary = value; }
    void setPartnerIndex(int index) override { partnerIndex = index; }
    void setRelatedCameras(const std::vector<std::size_t> &cameras) override { relatedCameras = cameras; }
    void clear() override;
    void setInput(const vexolan::InputFrame &input) override;
    void assign(const Frame &other) override;

    int getCameraIndex() const override;
    int getImageWidth() const override { return record().imageWidth; }
    int getImageHeight() const override { return record().imageHeight; }
    int getFrameWidth() const override { return frameWidth; }
    int getFrameHeight() const override { return frameHeight; }
    Eigen::Matrix4d getCameraMatrix() const override { return record().imuToCamera; }
    RollingShutter getRollingShutter() const override { return record().rollingShutter; }
    bool isPrimary() const override { return record().primary; }
    int getPartnerIndex() const override { return record().partnerIndex; }

    // The record, which must have been attached by the configuration.
    const FrameSetConfig::CameraRecord &record() const;

    // This frame's record inside the frame set's configuration; null until configured.
    const FrameSetConfig::CameraRecord *cameraRecord = nullptr;
    // The frame's own size, pixels; -1 when not set. Lets a frame without pixels have a size.
    int frameWidth = -1;
    int frameHeight = -1;
    // The frame's own IMU-to-camera matrix; all zero lets the calibration's apply.
    Eigen::Matrix4d cameraMatrix = Eigen::Matrix4d::Zero();
    // Stored, copied and cleared with the frame; nothing reads it.
    std::pair<double, bool> extraPair{0.0, false};
    bool primary = false;
    // The frame of the same set this one stands in for; -1 for none.
    int partnerIndex = -1;
    // Copied into the camera record by the configuration.
    std::vector<std::size_t> relatedCameras;
};

inline const FrameImpl &impl(const Frame &frame) { return static_cast<const FrameImpl &>(frame); }
inline FrameImpl &impl(Frame &frame) { return static_cast<FrameImpl &>(frame); }

} // namespace tracker

#endif
