#include "odometry/duplicate_frame_check.hpp"

#include "tracker/ensure_image_pyramid.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/image.hpp"
#include "tracker/image_utilities.hpp"
#include "util/parameters.hpp"

#include <algorithm>
#include <vector>

namespace odometry {

DuplicateFrameCheck::~DuplicateFrameCheck() = default;

namespace {

// Repeats are rejected for at most this long, seconds, so a stream that keeps
// repeating one image still advances about ten times a second.
constexpr double MAX_REJECTED_INTERVAL = 0.1;

// The set's tracking frames in the order of its configuration's list, with a null
// entry where the set has no frame at a listed index.
void trackingFramesOf(const tracker::FrameSet &set, std::vector<const tracker::Frame *> &out) {
    out.clear();
    if (!set.config) return;
    for (std::size_t index : set.config->getRoles().trackingFrames)
        out.push_back(index < set.frames.size() ? set.frames[index].get() : nullptr);
}

class DuplicateFrameCheckImplementation : public DuplicateFrameCheck {
public:
    explicit DuplicateFrameCheckImplementation(const Parameters &parameters)
        : parameters(parameters), pyramidFactory(tracker::ImagePyramid::Factory::build(parameters.tracker)) {}

    bool isNewFrame(std::shared_ptr<const tracker::FrameSet> frameSet) override {
        bool isNew = true;
        if (previousFrameSet) isNew = differsFromPrevious(*frameSet);
        previousFrameSet = frameSet;

        const double t = frameSet->time;
        if (isNew || t - lastAcceptedTime > MAX_REJECTED_INTERVAL) {
            lastAcceptedTime = t;
            return true;
        }
        return false;
    }

private:
    // Only what both sets hold is compared: a missing image, frame or bitmap on
    // either side is skipped rather than dereferenced.
    bool differsFromPrevious(const tracker::FrameSet &current) {
        const tracker::FrameSet &previous = *previousFrameSet;
        if (current.images[0]) {
            for (std::size_t slot = 0; slot < current.images.size(); ++slot) {
                if (!current.images[slot] || !previous.images[slot]) continue;
                if (!current.images[slot]->differsFrom(*previous.images[slot])) return false;
            }
            return true;
        }
        if (!current.config || !current.hasTrackingFrames()) return true;
        trackingFramesOf(previous, previousFrames);
        trackingFramesOf(current, currentFrames);
        const std::size_t count = std::min(previousFrames.size(), currentFrames.size());
        const double threshold = parameters.tracker.duplicateFrameThreshold;
        for (std::size_t i = 0; i < count; ++i) {
            const tracker::Frame *before = previousFrames[i], *now = currentFrames[i];
            if (!before || !now) continue;
            if (!tracker::ensureImagePyramid(*before, *pyramidFactory)) continue;
            if (!tracker::ensureImagePyramid(*now, *pyramidFactory)) continue;
            if (!tracker::pyramidsDiffer(before->pyramid->levels(), now->pyramid->levels(), threshold)) return false;
        }
        return true;
    }

    const Parameters &parameters;
    std::shared_ptr<const tracker::FrameSet> previousFrameSet;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    // Time of the last frame set answered true, seconds.
    double lastAcceptedTime = 0;
    // The tracking frames of the two sets, reused between calls.
    std::vector<const tracker::Frame *> previousFrames;
    std::vector<const tracker::Frame *> currentFrames;
};

} // namespace

std::unique_ptr<DuplicateFrameCheck> DuplicateFrameCheck::build(const Parameters &parameters) {
    return std::make_unique<DuplicateFrameCheckImplementation>(parameters);
}

} // namespace odometry
