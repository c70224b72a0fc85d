/*
 * Turns JSON nodes into plain C++ values and tests the numbers of a camera calibration. The read
 * functions check the JSON type before they convert, since the library's own conversion error
 * would not say which entry of the document is wrong. The check functions take values already read
 * and return nothing: a value passes or ends in util::fatal with `where` at the front of the
 * message. The code after each failed test counts on util::fatal not returning. No state is kept
 * between calls, but checkCameraPlacement expects a transform that has passed checkRigidTransform.
 */
#include "api/calibration_values.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace api {

using nlohmann::json;

double readNumber(const json &value, const std::string &where) {
    if (!value.is_number()) util::fatal("%s must be a number, but is %s", where.c_str(), value.type_name());
    return value.get<double>();
}

int readInteger(const json &value, const std::string &where) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Tested before the conversion because casting a double outside int's range is undefined.
        // The bounds are exclusive and one beyond int, as truncation comes later: 2147483647.9
        // passes and becomes 2147483647, while 2147483648.0 is refused. The negated form also
        // refuses NaN.
        if (!(number > static_cast<double>(INT_MIN) - 1 && number < static_cast<double>(INT_MAX) + 1))
            util::fatal("%s is out of range: %g.", where.c_str(), number);
    } else if (value.is_number_integer()) {
        // An unsigned value above INT64_MAX is capped first, otherwise the cast would wrap:
        // 18446744073709551615 would turn into -1 and pass the range test.
        const std::int64_t number = value.is_number_unsigned()
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX))
            : value.get<std::int64_t>();
        if (number < INT_MIN || number > INT_MAX)
            util::fatal("%s is out of range: %lld.", where.c_str(), static_cast<long long>(number));
    } else if (!value.is_boolean()) {
        util::fatal("%s must be a number, but is %s", where.c_str(), value.type_name());
    }
    return value.get<int>();
}

bool readBoolean(const json &value, const std::string &where) {
    if (!value.is_boolean()) util::fatal("%s must be a boolean, but is %s", where.c_str(), value.type_name());
    return value.get<bool>();
}

std::string readString(const json &value, const std::string &where) {
    if (!value.is_string()) util::fatal("%s must be a string, but is %s", where.c_str(), value.type_name());
    return value.get<std::string>();
}

// An empty array gives an empty vector; null is not an array and is refused.
std::vector<double> readNumbers(const json &value, const std::string &where) {
    if (!value.is_array()) util::fatal("%s must be an array of numbers, but is %s", where.c_str(), value.type_name());
    std::vector<double> numbers;
    numbers.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
        numbers.push_back(readNumber(value[i], where + "[" + std::to_string(i) + "]"));
    return numbers;
}

void checkFocalLength(double value, const std::string &where) {
    if (!(std::isfinite(value) && value >= 1))
        util::fatal("%s is %g; a focal length must be a finite number of at least 1 pixel", where.c_str(), value);
    if (value > MAX_FOCAL_LENGTH_PIXELS)
        util::fatal("%s is %g; a focal length must be at most %g pixels", where.c_str(), value, MAX_FOCAL_LENGTH_PIXELS);
}

void checkPrincipalPoint(double value, int imageSize, const char *sizeKey, const std::string &where) {
    if (!(std::isfinite(value) && value >= 0))
        util::fatal("%s is %g; a principal point must be a finite number of at least 0", where.c_str(), value);
    // A size of 0 or less skips the upper bound. The bound itself is allowed: with a width of 640,
    // 640 passes and 640.5 does not.
    if (imageSize > 0 && value > imageSize)
        util::fatal("%s is %g, beyond the %s of %d; the principal point must lie on the image", where.c_str(), value,
            sizeKey, imageSize);
}

void checkDistortionCoefficients(
    const std::string &modelName, const std::vector<double> &coefficients, const std::string &where) {
    const std::size_t count = coefficients.size();
    // Stays null while the count is acceptable; otherwise it holds the end of the message, so it
    // serves as both flag and text. A model name not listed below gets no count check, only the
    // finiteness check.
    const char *takes = nullptr;
    if (modelName == "pinhole") {
        // Eight coefficients make the camera Brown-Conrady.
        if (!(count == 0 || count == 3 || count == 8 || (count == 1 && coefficients[0] == 0)))
            takes = "0, 3 or 8 (or a single 0)";
    } else if (modelName == "kannala-brandt4" || modelName == "kannala-brandt18") {
        // One coefficient or none is the ideal fisheye; from four on the first four are the polynomial.
        if (count == 2 || count == 3) takes = "4 (18 for the full kannala-brandt18 model)";
    } else if (modelName == "brown-conrady") {
        if (count != 8) takes = "8";
    } else if (modelName == "omnidir") {
        if (count != 6) takes = "6";
    }
    if (takes)
        util::fatal("%s has %zu coefficient%s; the %s model takes %s", where.c_str(), count, count == 1 ? "" : "s",
            modelName.c_str(), takes);
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(coefficients[i]))
            util::fatal("%s[%zu] is %g; a distortion coefficient must be finite", where.c_str(), i, coefficients[i]);
    }
    // Index 3 exists here only because the count check above has already refused an omnidir list
    // that is not 6 long.
    if (modelName == "omnidir" && !(coefficients[3] >= 0 && coefficients[3] <= 1))
        util::fatal("%s[3] is %g; the omnidir model needs its mirror parameter xi within [0, 1]", where.c_str(),
            coefficients[3]);
}

void checkRigidTransform(const Eigen::Matrix4d &transform, const std::string &where) {
    constexpr double tolerance = 1e-2;
    const Eigen::Matrix3d rotation = transform.topLeftCorner<3, 3>();
    const Eigen::RowVector4d lastRow(0, 0, 0, 1);
    const bool rigid = transform.allFinite() &&
        (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() <= tolerance &&
        rotation.determinant() > 0 && (transform.row(3) - lastRow).cwiseAbs().maxCoeff() <= tolerance;
    if (!rigid)
        util::fatal("%s is not a rigid transform: its upper-left 3x3 block must be a rotation and its last row "
                    "0 0 0 1",
            where.c_str());
}

void checkCameraPlacement(const Eigen::Matrix4d &imuToCamera, const std::string &where) {
    // The translation column is the IMU's origin in camera coordinates; a rotation keeps lengths,
    // so its norm is the distance without inverting the transform. stableNorm avoids overflow when
    // huge entries are squared.
    const double distance = imuToCamera.topRightCorner<3, 1>().stableNorm();
    if (!(distance <= MAX_CAMERA_DISTANCE_METRES))
        util::fatal("%s places the camera %g m from the IMU; a camera must lie within %g m of it", where.c_str(),
            distance, MAX_CAMERA_DISTANCE_METRES);
}

} // namespace api
