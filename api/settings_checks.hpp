#ifndef VEXOLAN_API_SETTINGS_CHECKS_HPP
#define VEXOLAN_API_SETTINGS_CHECKS_HPP

#include <optional>

#include "util/parameters.hpp"

namespace api {

// Width and height of pictures, pixels.
struct PictureSize {
    int width = 0;
    int height = 0;
};

// Refuses, with std::invalid_argument naming the keys and their values, what
// the applier cannot see key by key: values that each lie in their range but
// do not work together (the camera trail against its thinning rule and the
// SLAM delays, ICP that needs normals no cloud carries, the ORB pyramid against
// the pictures it is built for), features this engine does not have, and
// numbers inside text settings (cpuAffinity, replayPauseData), which would
// otherwise fail on the thread that first uses them, after the engine was
// built. `trackedPictures` is the size of the first camera's pictures as the
// engine tracks them and SLAM detects its features in them (after undistortion
// or rectification), when it is known before any frame arrives.
void checkSettingCombinations(
    const odometry::Parameters &parameters, const std::optional<PictureSize> &trackedPictures = std::nullopt);

} // namespace api

#endif
