#ifndef VEXOLAN_SLAM_FRAME_SET_ACCESS_HPP
#define VEXOLAN_SLAM_FRAME_SET_ACCESS_HPP

// Images, cameras and depth of a key-frame candidate, read the same way whether
// the frame set carries prepared tracker images or only its frames. With
// prepared images (the first one exists) the answers come from them, else from
// the frames to track, refilled into the caller's scratch list on every call.
// Indexes that do not exist throw std::out_of_range.

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tracker {
class Camera;
class DepthFrame;
class Frame;
class FrameSet;
} // namespace tracker
namespace util {
class Bitmap;
}

namespace slam {

using FrameList = std::vector<const tracker::Frame *>;

// 2 when the second prepared image exists, else 1; without prepared images the number of frames to track.
std::size_t frameSetImageCount(const tracker::FrameSet &frameSet, FrameList &frames);
// The grey matrix of image i (i <= 1); empty when the frame has no pixels.
cv::Mat frameSetImage(const tracker::FrameSet &frameSet, std::size_t i, FrameList &frames);
util::Bitmap *frameSetBitmapPointer(const tracker::FrameSet &frameSet, std::size_t i, FrameList &frames);
// Always the camera of frame i to track; prepared images are not consulted.
std::shared_ptr<const tracker::Camera> frameSetCamera(
    const tracker::FrameSet &frameSet, std::size_t i, FrameList &frames);
// Null without prepared images.
std::shared_ptr<util::Bitmap> frameSetSharedBitmap(
    const tracker::FrameSet &frameSet, std::size_t i, FrameList &frames);
std::shared_ptr<util::Bitmap> frameSetAttachment(
    const tracker::FrameSet &frameSet, std::size_t i, FrameList &frames);
// The depth frame of image 0, or of frame 0 to track.
std::shared_ptr<tracker::DepthFrame> frameSetDepthFrame(const tracker::FrameSet &frameSet, FrameList &frames);
// Image 0 has depth: a depth frame with a depth image attached.
bool frameSetHasDisparity(const tracker::FrameSet &frameSet, FrameList &frames);

} // namespace slam

#endif
