/*
 * Resets a reused record between lines; a presence flag missing here would stay set from the line
 * before.
 */
#include "odometry/input_data.hpp"

namespace odometry {

void InputData::resetForRefill() {
    time = 0.0;
    number = -1;
    triggerTag = -1;
    hasAcc = false;
    hasGyro = false;
    hasAltitude = false;
    hasVps = false;
    hasFrames = false;
    hasImages = false;
    hasGnss = false;
    hasLidar = false;
    hasExternalPose = false;
    hasPoseLine = false;
    hasFeatures = false;
}

} // namespace odometry
