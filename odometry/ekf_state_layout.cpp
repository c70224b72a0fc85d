#include "odometry/ekf_state_layout.hpp"

#include "util/error.hpp"
#include "util/parameters.hpp"

namespace odometry {

const std::unordered_map<EkfVariable, std::string> ekfVariableNames = {
    {EkfVariable::POS, "POS"},
    {EkfVariable::VEL, "VEL"},
    {EkfVariable::ORI, "ORI"},
    {EkfVariable::BGA, "BGA"},
    {EkfVariable::BAA, "BAA"},
    {EkfVariable::BAT, "BAT"},
    {EkfVariable::SFT, "SFT"},
    {EkfVariable::CAM, "CAM"},
};

EkfStateLayout::EkfStateLayout(const OdometryParameters &parameters)
    : trailLength(parameters.cameraTrailLength), pointCount(parameters.statePointCount) {
    // POS, VEL, ORI, BGA and BAA always lead; the optional blocks follow in order.
    int next = 16;
    startIndices = {0, 3, 6, 10, 13, -1, -1, -1};
    // A NaN standard deviation compares false and leaves the scale block out.
    if (parameters.initialAccTransformStd > 0) {
        startIndices[5] = next;
        next += 3;
    }
    if (parameters.estimateTimeShift) {
        startIndices[6] = next;
        next += 1;
    }
    startIndices[7] = next;
}

EkfStateLayout::EkfStateLayout(const Parameters &parameters) : EkfStateLayout(parameters.odometry) {}

int EkfStateLayout::invalidIndex() {
    util::printError("Vexolan ERROR: Invalid EkfVariable for index()\n");
    return -1;
}

} // namespace odometry
