/*
 * Reads a frame set's images, cameras and depth through two private helpers, one for each source,
 * which hold most of the index checks. Most accessors first ask whether image 0 is prepared and
 * then pick one property from the object the matching helper returns. The camera accessor skips
 * that question. The scratch list belongs to the caller and holds plain pointers, so a frame must
 * outlive the use made of it through the list.
 */
#include "slam/frame_set_access.hpp"

#include <stdexcept>

#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"

namespace slam {
namespace {

bool hasPreparedImages(const tracker::FrameSet &frameSet) {
    return frameSet.images[0] != nullptr;
}

tracker::Image &preparedImage(const tracker::FrameSet &frameSet, std::size_t i) {
    // Index 1 is in range but still throws when the second image is null, so the returned
    // reference has an image behind it.
    if (i > 1 || !frameSet.images.at(i)) throw std::out_of_range("frame-set image index");
    return *frameSet.images[i];
}

const tracker::Frame &frameToTrack(const tracker::FrameSet &frameSet, std::size_t i, FrameList &frames) {
    frameSet.getFramesToTrack(frames);
    return *frames.at(i);
}

} // namespace

std::size_t frameSetImageCount(const tracker::FrameSet &frameSet, FrameList &frames) {
    if (hasPreparedImages(frameSet)) return frameSet.images[1] ? 2 : 1;
    frameSet.getFramesToTrack(frames);
    return frames.size();
}

cv::Mat frameSetImage(const tracker::FrameSet &frameSet, std::size_t i, FrameList &frames) {
    // Tested before the source is chosen: with three frames to track, index 2 throws here although
    // frameSetCamera accepts it.
    if (i > 1) throw std::out_of_range("frame-set image index");
    if (hasPreparedImages(frameSet)) return preparedImage(frameSet, i).getMat();
    const tracker::Frame &frame = frameToTrack(frameSet, i, frames);
    if (!frame.bitmap) return cv::Mat();
    return frame.bitmap->getOpenCvMat();
}

util::Bitmap *frameSetBitmapPointer(const tracker::FrameSet &frameSet, std::size_t i, FrameList &frames) {
    if (hasPreparedImages(frameSet)) return preparedImage(frameSet, i).getBitmapPointer();
    return frameToTrack(frameSet, i, frames).bitmap.get();
}

std::shared_ptr<const tracker::Camera> frameSetCamera(
    const tracker::FrameSet &frameSet, std::size_t i, FrameList &frames) {
    return frameToTrack(frameSet, i, frames).camera;
}

std::shared_ptr<util::Bitmap> frameSetSharedBitmap(
    const tracker::FrameSet &frameSet, std::size_t i, FrameList &frames) {
    if (hasPreparedImages(frameSet)) return preparedImage(frameSet, i).getSharedBitmap();
    // Called for its index check: a bad index throws, a valid one gives null.
    frameToTrack(frameSet, i, frames);
    return nullptr;
}

std::shared_ptr<util::Bitmap> frameSetAttachment(
    const tracker::FrameSet &frameSet, std::size_t i, FrameList &frames) {
    if (hasPreparedImages(frameSet)) return preparedImage(frameSet, i).getAttachment();
    return frameToTrack(frameSet, i, frames).bitmap;
}

std::shared_ptr<tracker::DepthFrame> frameSetDepthFrame(const tracker::FrameSet &frameSet, FrameList &frames) {
    if (hasPreparedImages(frameSet)) return frameSet.images[0]->getDepthFrame();
    return frameToTrack(frameSet, 0, frames).depthFrame;
}

bool frameSetHasDisparity(const tracker::FrameSet &frameSet, FrameList &frames) {
    if (hasPreparedImages(frameSet)) return frameSet.images[0]->hasDisparity();
    const auto &depthFrame = frameToTrack(frameSet, 0, frames).depthFrame;
    // A missing depth frame gives false and is not dereferenced.
    return depthFrame && depthFrame->hasDepthImage();
}

} // namespace slam
