#ifndef VEXOLAN_API_SETTINGS_CHECKS_HPP
#define VEXOLAN_API_SETTINGS_CHECKS_HPP

#include "util/parameters.hpp"

namespace api {

// Refuses, with std::invalid_argument naming the keys and their values, what
// the applier cannot see key by key: values that each lie in their range but
// do not work together (the camera trail against its thinning rule and the
// SLAM delays), and numbers inside text settings (cpuAffinity,
// replayPauseData), which would otherwise fail on the thread that first uses
// them, after the engine was built.
void checkSettingCombinations(const odometry::Parameters &parameters);

} // namespace api

#endif
