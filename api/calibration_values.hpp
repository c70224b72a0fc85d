#ifndef VEXOLAN_API_CALIBRATION_VALUES_HPP
#define VEXOLAN_API_CALIBRATION_VALUES_HPP

#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

namespace api {

// Readers of the values of a calibration document. `where` names the value in
// messages, as "calibration.json: camera 0: focalLengthX". A value of the wrong
// JSON type is the fatal error "<where> must be a number, but is string" (the
// JSON library's type names), so that a mistake in the file says where it is.
double readNumber(const nlohmann::json &value, const std::string &where);
// A number or a boolean (0 or 1) as an int: a fraction is truncated, a number beyond int is refused.
int readInteger(const nlohmann::json &value, const std::string &where);
bool readBoolean(const nlohmann::json &value, const std::string &where);
std::string readString(const nlohmann::json &value, const std::string &where);
// An array of numbers; an element of another type is named by its index ("<where>[2]").
std::vector<double> readNumbers(const nlohmann::json &value, const std::string &where);

// Rules on the values of a camera that the frames and the camera models would
// otherwise fail on, at the first frame or later, or silently read wrongly.
// Each one that is broken is a fatal error "<where> is <value>; <rule>".

// Longest focal length a camera may have, pixels: beyond any lens and sensor
// (a telescope's reaches a few million), and far enough below the range of
// single precision that the rectifier's and undistorter's projections through
// it stay finite.
constexpr double MAX_FOCAL_LENGTH_PIXELS = 1e7;
// Farthest a camera may lie from the IMU, metres: beyond any rig, and small
// enough that a stereo pair's baseline and the rectification built on it stay
// finite.
constexpr double MAX_CAMERA_DISTANCE_METRES = 1000;

// A focal length, pixels: a finite number of at least 1 and at most
// MAX_FOCAL_LENGTH_PIXELS. No lens images its picture with a shorter one, and
// below it the rays of the image's pixels, or their inverse, leave the range of
// double arithmetic.
void checkFocalLength(double value, const std::string &where);
// A principal point coordinate, pixels: finite, not negative, and on the image
// along its axis when the calibration gives that size (`imageSize` > 0, named
// by `sizeKey`). A negative value would be taken for the missing one.
void checkPrincipalPoint(double value, int imageSize, const char *sizeKey, const std::string &where);
// The coefficient list of a camera of the given model name ("pinhole",
// "kannala-brandt4", ...): a count the model takes, and for "omnidir" a mirror
// parameter xi within [0, 1].
void checkDistortionCoefficients(
    const std::string &modelName, const std::vector<double> &coefficients, const std::string &where);
// The pose of a sensor or an output point: the upper-left 3x3 block a rotation
// and the last row 0 0 0 1, to within 0.01 per entry so that rounded values
// pass. The engine inverts these transforms and reads their rotations as
// quaternions; anything else gives no pose or a wrong one.
void checkRigidTransform(const Eigen::Matrix4d &transform, const std::string &where);
// A camera's imuToCamera (checked rigid) puts it within MAX_CAMERA_DISTANCE_METRES of the IMU.
void checkCameraPlacement(const Eigen::Matrix4d &imuToCamera, const std::string &where);

} // namespace api

#endif
