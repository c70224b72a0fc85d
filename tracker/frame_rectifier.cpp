/*
 * Undistorts the images of the first one or two cameras that have pixels and appends the results
 * to each frame set as extra frames. The constructor picks the cameras from the first set and
 * prepares an undistorter slot for each, going through a stereo rectifier when there are two.
 * Later sets are then grown by the same number of frames and filled in the same order. Appended
 * frames are cleared before they are filled, so the set has to be configured after rectification
 * for them to have camera records.
 */
#include "tracker/frame_rectifier.hpp"

#include <cstdint>

#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/stereo_rectifier.hpp"
#include "tracker/undistorter.hpp"
#include "util/bitmap.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace tracker {
namespace {

// Two cameras rectified together, or one camera (second -1).
struct CameraPairIndices {
    // Signed so that -1 can mark the missing second camera; the code tests for that before using
    // the value as an index.
    std::int32_t first;
    std::int32_t second;
};

// A frame that is to be undistorted must bring its pixels and its lens model.
const Frame &sourceFrame(const FrameSet &frameSet, std::int32_t index) {
    const Frame &frame = *util::at(frameSet.frames, static_cast<std::size_t>(index));
    if (!frame.bitmap) util::fatal("Frame %d of the frame set has no image to rectify", index);
    // Filling a frame drops its camera, so a camera has to be attached again before each set is
    // rectified.
    if (!frame.camera) util::fatal("Frame %d of the frame set has no camera to rectify with", index);
    return frame;
}

class FrameRectifierImpl : public FrameRectifier {
public:
    // If frames 1, 2 and 3 have images and frame 0 has none, the pair is (1, 2) and frame 3 is
    // passed over. If no frame has an image there is no pair, both frame counts are equal and
    // rectify adds nothing.
    FrameRectifierImpl(const FrameSet &first, const std::vector<Eigen::Matrix4d> &imuToCameras,
        const odometry::Parameters &parameters)
        : parameters(&parameters) {
        for (std::size_t i = 0; i < first.frames.size(); ++i) {
            if (first.frames[i]->bitmap) imageFrameIndices.push_back(static_cast<std::int32_t>(i));
        }
        if (imageFrameIndices.size() == 1) pairs.push_back({imageFrameIndices[0], -1});
        if (imageFrameIndices.size() >= 2) pairs.push_back({imageFrameIndices[0], imageFrameIndices[1]});
        originalFrameCount = first.frames.size();
        totalFrameCount = originalFrameCount;
        if (pairs.empty()) return;
        const CameraPairIndices pair = pairs[0];
        const Frame &frame = sourceFrame(first, pair.first);
        const int width = frame.bitmap->getWidth();
        const int height = frame.bitmap->getHeight();
        if (pair.second < 0) {
            undistorters.push_back(Undistorter::buildForSize(
                width, height, static_cast<float>(frame.camera->getFocalLength()), parameters.tracker));
        } else {
            const Frame &second = sourceFrame(first, pair.second);
            // Picked by frame index and stored in pair order, so entry 0 belongs to pair.first
            // whatever its number in the set.
            const std::vector<Eigen::Matrix4d> pairMatrices = {
                util::at(imuToCameras, static_cast<std::size_t>(pair.first)),
                util::at(imuToCameras, static_cast<std::size_t>(pair.second))};
            const auto rectifier = StereoRectifier::build(width, height, frame.camera->getIntrinsics(),
                second.camera->getIntrinsics(), pairMatrices, parameters);
            // rectify takes the undistorters one after another for pair.first and pair.second, so
            // they must be stored in that order.
            for (const auto &camera : rectifier->getRectifiedCameras()) {
                undistorters.push_back(Undistorter::buildForCamera(camera, parameters.tracker));
            }
            disparityToDepth = rectifier->getDisparityToDepth();
        }
        for (const auto &undistorter : undistorters) {
            // A null undistorter adds no frame: two input frames with one null and one real
            // undistorter give a total of three.
            if (undistorter) ++totalFrameCount;
        }
    }

    void rectify(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras) override {
        // Any other count would put an undistorted image over an input frame.
        if (frameSet.frames.size() != originalFrameCount && frameSet.frames.size() != totalFrameCount) {
            util::fatal("Frame rectifier serves frame sets of %zu frames, got %zu", originalFrameCount,
                frameSet.frames.size());
        }
        // A set that already has the total keeps its appended frames, and they are overwritten
        // below.
        if (frameSet.frames.size() < totalFrameCount) frameSet.resize(totalFrameCount);
        if (pairs.empty()) return;
        const CameraPairIndices pair = pairs[0];
        const bool stereo = pair.second >= 0;
        // The two counters advance separately: j for each camera, next only when an image is
        // produced. With two input frames, a null undistorter for camera 0 and a real one for
        // camera 1, camera 0 appends nothing and the image of camera 1 goes to frame 2.
        std::size_t next = originalFrameCount;
        std::size_t j = 0;
        for (const std::int32_t c : {pair.first, pair.second}) {
            if (c < 0) continue;
            const bool getsDisparity = stereo && c == pair.first;
            Undistorter *undistorter = undistorters[j++].get();
            if (!undistorter) {
                // Nothing is resampled for this camera, so its input frame itself serves as the
                // rectified one and carries the matrix.
                if (getsDisparity) util::at(frameSet.frames, static_cast<std::size_t>(c))->disparityToDepth = disparityToDepth;
                continue;
            }
            const Frame &source = sourceFrame(frameSet, c);
            const Undistorter::Result result = undistorter->undistort(*source.bitmap, source.camera);
            Frame &target = *frameSet.frames[next++];
            // The target lies at or beyond originalFrameCount and the source below it, so clearing
            // cannot wipe the source. It has to come first, because it also resets the settings
            // made next.
            target.clear();
            // Being primary and naming its source makes the configuration track this frame in
            // place of the source. Both values must be the same for every set, since the
            // configuration compares them with the record made at first sight.
            target.setPrimary(true);
            target.setPartnerIndex(c);
            target.bitmap = result.image;
            target.camera = result.camera;
            // Without a matrix of its own, the configuration would look one up under the appended
            // frame's index instead of the source's.
            target.setCameraMatrix(util::at(imuToCameras, static_cast<std::size_t>(c)));
            if (getsDisparity) target.disparityToDepth = disparityToDepth;
        }
    }

private:
    // Shared record, not owned.
    const odometry::Parameters *parameters;
    // At most one pair: the first two frames with an image, or the only one.
    std::vector<CameraPairIndices> pairs;
    // All zero unless a stereo rectifier was built.
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
    // One per camera of the pair, in pair order; null where nothing is resampled.
    std::vector<std::unique_ptr<Undistorter>> undistorters;
    // The frames that had an image when the rectifier was built.
    std::vector<std::int32_t> imageFrameIndices;
    // Frames of the first frame set.
    std::uint64_t originalFrameCount = 0;
    // originalFrameCount plus the appended frames.
    std::uint64_t totalFrameCount = 0;
};

} // namespace

FrameRectifier::~FrameRectifier() = default;

std::unique_ptr<FrameRectifier> FrameRectifier::build(const FrameSet &first,
    const std::vector<Eigen::Matrix4d> &imuToCameras, const odometry::Parameters &parameters) {
    return std::make_unique<FrameRectifierImpl>(first, imuToCameras, parameters);
}

} // namespace tracker
