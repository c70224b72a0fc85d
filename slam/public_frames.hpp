#ifndef VEXOLAN_SLAM_PUBLIC_FRAMES_HPP
#define VEXOLAN_SLAM_PUBLIC_FRAMES_HPP

// The public frame set of a key frame over the SLAM side's images, with its two
// services (an undistorted copy of a frame, and the depth image re-projected
// into another camera of the rig) and the caches they share per mapper.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Core>

#include "vexolan/mapping.hpp"

namespace util {
struct ImageRemap;
}

namespace slam {

// Undistorts the images of one camera into a centred pinhole camera.
class Undistorter {
public:
    // The image size is the one of every later frame of the camera.
    Undistorter(std::shared_ptr<const vexolan::Camera> camera, int width, int height);
    ~Undistorter();

    // The frame itself when its camera needs no undistortion, else a new frame
    // of the same pose and depth scale: 8-bit images are interpolated
    // bilinearly, 16-bit and float images take the nearest source pixel.
    std::shared_ptr<const vexolan::mapping::Frame> undistort(
        const std::shared_ptr<const vexolan::mapping::Frame> &frame) const;

    bool needsUndistortion() const { return needs; }
    // Null when no undistortion is needed.
    const std::shared_ptr<vexolan::Camera> &targetCamera() const { return target; }
    double focalScale() const { return scale; }

private:
    void buildTarget();
    double computeFocalScale() const;

    std::shared_ptr<vexolan::Camera> target;
    std::shared_ptr<const vexolan::Camera> source;
    std::unique_ptr<util::ImageRemap> remapTable;
    bool needs = false;
    double scale = 1.0;
    int width = 0;
    int height = 0;
};

// Re-projects depth images into one target camera of the rig.
class Aligner {
public:
    // depthToTarget maps depth-camera coordinates into target-camera coordinates.
    Aligner(std::shared_ptr<const vexolan::Camera> depthCamera, const Eigen::Matrix4d &depthToTarget, int targetWidth,
        int targetHeight, int depthWidth, int depthHeight);

    // A GRAY16 image of the target's size; where several depth points land on a
    // pixel the nearest wins; values beyond 16 bits are dropped.
    std::shared_ptr<const vexolan::mapping::Frame> align(const std::shared_ptr<const vexolan::mapping::Frame> &target,
        const vexolan::mapping::Frame &depth) const;

    int splatRadiusX() const { return radiusX; }
    int splatRadiusY() const { return radiusY; }

private:
    std::shared_ptr<const vexolan::Camera> depthCamera;
    // Normalized ray (x/z, y/z) of each depth pixel, x + y * depth width; (-1, -1) for none.
    std::vector<std::array<double, 2>> depthRays;
    Eigen::Matrix4d transform;
    int targetWidth, targetHeight, depthWidth, depthHeight;
    int radiusX, radiusY;
};

// The undistorters and aligners of one mapper, keyed by camera object and
// shared by all its frame sets; service calls may come from any thread.
struct MappingCaches {
    std::mutex mutex;
    std::map<std::shared_ptr<const vexolan::Camera>, std::shared_ptr<const Aligner>> aligners;
    std::map<std::shared_ptr<const vexolan::Camera>, std::shared_ptr<const Undistorter>> undistorters;
};

// A copy shares the four frames and the caches.
class FrameSetWrapper : public vexolan::mapping::FrameSet {
public:
    explicit FrameSetWrapper(std::shared_ptr<MappingCaches> caches, bool depthAlignedWithPrimary = false);

    std::shared_ptr<const vexolan::mapping::Frame> getAlignedDepthFrame(
        const std::shared_ptr<const vexolan::mapping::Frame> &target) const override;
    std::shared_ptr<const vexolan::mapping::Frame> getUndistortedFrame(
        const std::shared_ptr<const vexolan::mapping::Frame> &distortedFrame) const override;

    // The depth image is pixel-aligned with the primary camera.
    bool depthAlignedWithPrimary;
    std::shared_ptr<MappingCaches> caches;
};

} // namespace slam

#endif
