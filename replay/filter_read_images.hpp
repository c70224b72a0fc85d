#ifndef VEXOLAN_REPLAY_FILTER_READ_IMAGES_HPP
#define VEXOLAN_REPLAY_FILTER_READ_IMAGES_HPP

#include <memory>
#include <vector>

#include "odometry/input_filter.hpp"
#include "replay/replay_video_inputs.hpp"

namespace odometry {

// The input filter that attaches decoded pictures to framed records. With
// decoding on it reads each camera of `cameraIndices` into the record's images,
// scales the frames' intrinsics with their camera and takes the colour format
// the input reports; a missing or broken picture blanks the frames of that
// record, with one warning that names the picture's file and why when its
// input can tell. With decoding off, or when no camera has a video, it only
// fills in the frame sizes. A new pass (frame number 0 again) restarts every
// input; a recording of pre-tracked features has none to restart. Filling in
// sizes throws std::runtime_error naming the frame when a line lacks a camera that
// the replay reads. `cameraIndices` belongs to the replay and must outlive the filter.
std::unique_ptr<InputFilter> buildFilterReadImages(std::shared_ptr<InputFilter> source,
    std::vector<int> *cameraIndices, std::unique_ptr<ReplayVideoInputs> videoInputs, bool decodeImages,
    bool rotateSecondCamera);

} // namespace odometry

#endif
