#ifndef VEXOLAN_ODOMETRY_EKF_STATE_LAYOUT_HPP
#define VEXOLAN_ODOMETRY_EKF_STATE_LAYOUT_HPP

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace odometry {

struct Parameters;
struct OdometryParameters;

// The blocks of the filter state, in the order they are laid out.
enum class EkfVariable : int {
    POS = 0, // current position, world frame, metres (3)
    VEL = 1, // current velocity, world frame, metres per second (3)
    ORI = 2, // current orientation quaternion w, x, y, z; R(q) maps world into IMU coordinates (4)
    BGA = 3, // gyroscope additive bias, radians per second (3)
    BAA = 4, // accelerometer additive bias, metres per second squared (3)
    BAT = 5, // per-axis accelerometer scale factors, optional (3)
    SFT = 6, // camera-IMU time offset, seconds, optional (1)
    CAM = 7, // first trail pose: position then quaternion, 7 entries per pose
};

// Three-letter name of each block, as the status text prints it.
extern const std::unordered_map<EkfVariable, std::string> ekfVariableNames;

// Start index of every block of the flat state vector: the inertial blocks,
// then trailLength camera poses of 7 entries, then pointCount points of 3.
// Fixed once built, so callers may copy it and index with it in tight loops.
struct EkfStateLayout {
    // Start index per EkfVariable, in enumeration order; -1 for an absent optional block.
    std::array<std::int32_t, 8> startIndices;
    // Number of camera poses in the trail.
    std::int64_t trailLength;
    // Number of 3-D points kept after the trail.
    std::int64_t pointCount;

    // Reads the accelerometer-scale prior, the time-offset switch, the trail length and
    // the point count of the odometry group.
    explicit EkfStateLayout(const OdometryParameters &parameters);
    explicit EkfStateLayout(const Parameters &parameters);

    // Start index of block v, -1 when the block is absent. A value outside the
    // enumeration prints an error line and gives -1 without stopping.
    int index(EkfVariable v) const {
        const int i = static_cast<int>(v);
        if (i < 0 || i > 7) return invalidIndex();
        return startIndices[i];
    }

    // Total number of state entries.
    std::int64_t size() const { return inertialSize() + 7 * trailLength + 3 * pointCount; }

    // Index of the position of trail pose `pose`; -1 is the current pose.
    int positionIndex(int pose) const {
        return pose == -1 ? startIndices[0] : inertialSize() + 7 * pose;
    }

    // Index of the orientation quaternion of trail pose `pose`; -1 is the current pose.
    int orientationIndex(int pose) const {
        return pose == -1 ? startIndices[2] : inertialSize() + 7 * pose + 3;
    }

private:
    int inertialSize() const { return startIndices[7]; }
    static int invalidIndex();
};

} // namespace odometry

#endif
