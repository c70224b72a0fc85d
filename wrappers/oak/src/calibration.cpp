/*
 * Reads a device's calibration through Python objects and turns it into JSON text plus the
 * matrices, sizes and coefficients that go with it. buildCalibrationJson drives the work: it picks
 * the sockets, chains 4 by 4 transforms, then has readCameraIntrinsics write one object per
 * tracking camera. Products apply right to left, so a rectification is multiplied on the left of
 * the transform it follows. Device matrices pass through readMatrix, which refuses non-finite
 * numbers, while distortion coefficients are checked only when written. The code calls into
 * Python, so the GIL must be held.
 */
#include "wrappers/oak/src/calibration.hpp"

#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "wrappers/oak/python/sdk_error.hpp"

namespace vexolan::daiPlugin {

namespace py = pybind11;

namespace {

// Device numbers are single precision; a non-finite one is refused.
float deviceNumber(const py::handle &value) {
    // Narrowing comes before the check, so a finite double beyond float range, such as 1e39, turns
    // infinite in IEEE arithmetic and is refused too.
    const float number = static_cast<float>(value.cast<double>());
    if (!std::isfinite(number)) binding::throwSdkError("non-finite device calibration value");
    return number;
}

// n rows of n numbers into a 4 by 4 matrix (the rest of the identity), the
// translation column (n-1) of the first n-1 rows scaled by `scale`.
Eigen::Matrix4d readMatrix(const py::object &rows, int n, double scale) {
    // A 3 by 3 input thus becomes a homogeneous 4 by 4 that multiplies directly with rigid
    // transforms. Elements the device leaves out keep their identity value, and surplus rows or
    // values are ignored.
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    int i = 0;
    for (const py::handle row : rows) {
        if (i >= n) break;
        int j = 0;
        for (const py::handle value : row) {
            if (j >= n) break;
            matrix(i, j) = deviceNumber(value);
            // With n = 4 and scale 0.01, a reported 7.5 at (0,3) becomes 0.075, while the last row
            // is spared so that (3,3) stays 1. For n = 3 column 2 holds no translation, so callers
            // pass 1.0.
            if (j == n - 1 && i < n - 1) matrix(i, j) *= scale;
            ++j;
        }
        ++i;
    }
    return matrix;
}

// Extrinsics are reported in centimetres.
Eigen::Matrix4d readExtrinsics(const py::object &handler, const py::object &source, const py::object &destination) {
    return readMatrix(handler.attr("getCameraExtrinsics")(source, destination), 4, 0.01);
}

Eigen::Matrix4d toEigen(const Matrix4 &m) {
    Eigen::Matrix4d result;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) result(i, j) = m[i][j];
    return result;
}

Matrix4 toArray(const Eigen::Matrix4d &m) {
    Matrix4 result;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) result[i][j] = m(i, j);
    return result;
}

// Takes the upper three rows of a rigid transform and sets the fourth to 0, 0, 0, 1 itself. The
// index is not checked, so more than four rows would run past the array.
Matrix4 fromRows(std::initializer_list<std::array<double, 4>> rows) {
    Matrix4 m{};
    int i = 0;
    for (const auto &row : rows) m[i++] = row;
    m[3] = {0, 0, 0, 1};
    return m;
}

// Maps an IMU point (x, y, z) to (-y + 0.052, x + 0.013662, z + 0.0025), in metres.
const Matrix4 bwImuToCamera = fromRows({{0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025}});
// Same translation as the BW transform, with the signs of the IMU's y and z axes reversed.
const Matrix4 dmImuToCamera = fromRows({{0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025}});
const Matrix4 raeImuToCamera = fromRows(
    {{-0.026782301252137763, 0.9996169846558838, -0.006970819687709129, 0.021948639715667087},
     {0.49301449762079336, 0.01927471696901628, 0.8698075594184504, -0.024889825829214833},
     {0.8696087703532873, 0.019858732921390454, -0.4933418867797468, -0.049834371192552886}});

// rfind limited to position 0 can match only at the start. The test is case-sensitive.
bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

void writeMatrix(std::ostream &out, const Eigen::Matrix4d &m) {
    out << '[';
    for (int i = 0; i < 4; ++i) {
        out << (i ? ",[" : "[");
        for (int j = 0; j < 4; ++j) out << (j ? "," : "") << m(i, j);
        out << ']';
    }
    out << ']';
}

// Writes members without the surrounding braces or a trailing comma, so that callers can add more
// members to the same object.
void writeIntrinsics(std::ostream &out, const Eigen::Matrix4d &k, int width, int height) {
    out << "\"focalLengthX\":" << k(0, 0) << ",\"focalLengthY\":" << k(1, 1) << ",\"principalPointX\":" << k(0, 2)
        << ",\"principalPointY\":" << k(1, 2) << ",\"imageWidth\":" << width << ",\"imageHeight\":" << height;
}

// Values are passed on unchecked and in whatever number the device gives; checkDistortionModel
// handles both when it writes them.
std::vector<float> readCoefficients(const py::object &handler, const py::object &socket) {
    std::vector<float> coefficients;
    for (const py::handle value : handler.attr("getDistortionCoefficients")(socket)) {
        coefficients.push_back(static_cast<float>(value.cast<double>()));
    }
    return coefficients;
}

// Rigid inverse: rotation transposed, translation -R^T t.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &m) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = m.topLeftCorner<3, 3>().transpose();
    // Holds only while the upper-left block is a pure rotation, whose transpose is its inverse.
    // With no rotation, a translation of 0.075 along x becomes -0.075.
    inverse.topRightCorner<3, 1>() = -m.topLeftCorner<3, 3>().transpose() * m.topRightCorner<3, 1>();
    return inverse;
}

} // namespace

Matrix4 imuToCameraForBoard(const std::string &boardName, const Matrix4 &imuToCameraLeft) {
    // Element (3,3) serves as the "is set" flag: a homogeneous transform has 1 there, a
    // zero-filled matrix does not.
    if (imuToCameraLeft[3][3] != 0.0) return imuToCameraLeft;
    if (startsWith(boardName, "BW")) return bwImuToCamera;
    if (startsWith(boardName, "DM") || startsWith(boardName, "OAK-D-S2")) return dmImuToCamera;
    if (startsWith(boardName, "RAE")) return raeImuToCamera;
    std::fprintf(stderr,
                 "Vexolan SDK: WARN: unrecoginzed OAK board name '%s'\nyou may need to manually set IMU-to-camera "
                 "extrinsics (configuration.imuToCameraLeft)\n",
                 boardName.c_str());
    // An empty name also ends here, which is what buildCalibrationJson passes when the EEPROM data
    // has no "boardName".
    return bwImuToCamera;
}

void checkDistortionModel(std::ostream &out, const std::vector<float> &coefficients) {
    std::vector<float> written = coefficients;
    if (written.size() < 8) {
        std::fprintf(stderr, "Vexolan SDK: WARN: Expected 8 distortion coefficients, but got %ld. Appending 0s...\n",
                     static_cast<long>(written.size()));
        // Five coefficients, for example, are kept and followed by three zeros.
        written.resize(8, 0.0f);
    } else if (written.size() > 8) {
        bool unsupported = false;
        // A NaN counts as non-zero.
        for (std::size_t i = 8; i < written.size(); ++i) unsupported = unsupported || !(written[i] == 0.0f);
        if (unsupported) {
            std::fprintf(stderr,
                         "Vexolan SDK: WARN: Unsupported number of distortion coefficients (%ld), tracking quality "
                         "is impaired!\n",
                         static_cast<long>(written.size()));
        }
        // Fourteen coefficients whose last six are zero are cut to eight without a warning, since
        // nothing is lost.
        written.resize(8);
    }
    out << "\"model\":\"brown-conrady\",\"distortionCoefficients\":[";
    for (std::size_t i = 0; i < written.size(); ++i) {
        // The check runs after the cut, so a NaN beyond the eighth place only warns, while one
        // among the first eight throws. By then part of the text is in the stream, so a caller
        // must drop it on an exception.
        if (!std::isfinite(written[i])) binding::throwSdkError("non-finite device calibration value");
        out << (i ? "," : "") << written[i];
    }
    out << ']';
}

std::string readCameraIntrinsics(const Matrix4 &imuToCamera, const py::object &handler, const py::object &socket,
                                 int width, int height, const std::string &model) {
    const Eigen::Matrix4d k = readMatrix(handler.attr("getCameraIntrinsics")(socket, width, height), 3, 1.0);
    std::ostringstream out;
    // Under a global locale with decimal commas, 0.052 could come out as 0,052 and break the JSON.
    out.imbue(std::locale::classic());
    out << '{';
    writeIntrinsics(out, k, width, height);
    out << ",\"imuToCamera\":";
    writeMatrix(out, toEigen(imuToCamera));
    out << ',';
    if (model == "brown-conrady") {
        checkDistortionModel(out, readCoefficients(handler, socket));
    } else {
        // The name is written without escaping, so it must hold no quotes or backslashes. No
        // coefficients are read or written for such a model.
        out << "\"model\":\"" << model << '"';
    }
    out << '}';
    return out.str();
}

DeviceCalibration buildCalibrationJson(const Configuration &c, const Matrix4 &imuToCameraLeft, py::object device) {
    const py::object sockets = py::module_::import("depthai").attr("CameraBoardSocket");
    const bool rae = c.isRae();
    const bool backCameras = rae && c.useRaeBackCameras();
    const py::object socketA = sockets.attr(backCameras ? "CAM_D" : "CAM_B");
    const py::object socketB = sockets.attr(backCameras ? "CAM_E" : "CAM_C");
    const py::object colorSocket = sockets.attr("CAM_A");
    // An RAE board takes the stereo socket order even without useStereo, but rectification below
    // looks at useStereo itself.
    const bool stereo = rae || c.useStereo;
    const char *colorResolutionName = rae ? "720p" : "1080p";

    const py::object handler = device.attr("readCalibration")();
    const Eigen::Matrix4d aToB = readExtrinsics(handler, socketA, socketB);

    py::object eeprom = handler.attr("eepromToJson")();
    // Other mapping types are converted to a dict because get with a default is called on the
    // result.
    if (!py::isinstance<py::dict>(eeprom)) eeprom = py::dict(eeprom);
    const std::string boardName = py::str(eeprom.attr("get")("boardName", ""));
    Eigen::Matrix4d imuToA = toEigen(imuToCameraForBoard(boardName, imuToCameraLeft));
    // Goes from IMU to camera A, then from A to B. This must come before rectification, because
    // aToB relates the unrectified cameras.
    Eigen::Matrix4d imuToB = aToB * imuToA;

    const bool rectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
    Eigen::Matrix4d leftRectification = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d rightRectification = Eigen::Matrix4d::Identity();
    if (rectified) {
        leftRectification = readMatrix(handler.attr("getStereoLeftRectificationRotation")(), 3, 1.0);
        rightRectification = readMatrix(handler.attr("getStereoRightRectificationRotation")(), 3, 1.0);
        // Each rectification turns its own camera's axes, so it applies after the IMU-to-camera
        // step. Without rectification both transforms stay as they are.
        imuToA = leftRectification * imuToA;
        imuToB = rightRectification * imuToB;
    }

    // Monocular, the right camera (socket B) tracks.
    const py::object primarySocket = stereo ? socketA : socketB;
    const py::object secondarySocket = stereo ? socketB : socketA;
    const Eigen::Matrix4d imuToPrimary = stereo ? imuToA : imuToB;
    const Eigen::Matrix4d imuToSecondary = stereo ? imuToB : imuToA;
    const Eigen::Matrix4d &primaryRectification = stereo ? leftRectification : rightRectification;

    Eigen::Matrix4d colorToPrimary = Eigen::Matrix4d::Identity();
    if (rae) {
        std::fprintf(stderr, "Vexolan SDK: WARN: Setting color->primary calibration to identity matrix!\n");
    } else {
        colorToPrimary = readExtrinsics(handler, colorSocket, primarySocket);
    }
    // imuToPrimary already ends in the rectified primary frame, so the colour transform has to end
    // there too for the two to be combined below.
    if (rectified) colorToPrimary = primaryRectification * colorToPrimary;

    // Rectified images share socket B's rectified camera matrix.
    const std::string monoModel = rectified ? "pinhole" : "brown-conrady";
    const py::object primaryIntrinsicsSocket = rectified ? socketB : primarySocket;
    const py::object secondaryIntrinsicsSocket = rectified ? socketB : secondarySocket;

    DeviceCalibration calibration;
    calibration.rgbToPrimary = toArray(colorToPrimary);
    calibration.monoResolution = monoResolution(c.inputResolution);
    const int monoWidth = calibration.monoResolution.width;
    const int monoHeight = calibration.monoResolution.height;
    calibration.colorResolution = colorResolution(colorResolutionName, monoHeight);
    ColorResolution &color = calibration.colorResolution;
    calibration.colorDistortionCoefficients = readCoefficients(handler, colorSocket);
    // Must precede the colour intrinsics read below, which asks the device for the matrix at this
    // image size.
    if (!c.useColor) {
        color.imageWidth = color.sensorWidth;
        color.imageHeight = color.sensorHeight;
    }
    calibration.depthScale = 0.001;

    Eigen::Matrix4d colorIntrinsics = Eigen::Matrix4d::Identity();
    if (rae) {
        std::fprintf(stderr, "Vexolan SDK: WARN: Setting color camera intrinsics to identity matrix!\n");
    } else {
        colorIntrinsics =
            readMatrix(handler.attr("getCameraIntrinsics")(colorSocket, color.imageWidth, color.imageHeight), 3, 1.0);
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) calibration.colorIntrinsics[i][j] = colorIntrinsics(i, j);

    std::ostringstream json;
    json.imbue(std::locale::classic());
    json << "{\"cameras\":[";
    if (c.useColor) {
        // Chains IMU to primary, then primary to colour through the inverse. The colour camera is
        // listed first and takes the primary's place, with the mono primary second.
        json << readCameraIntrinsics(toArray(rigidInverse(colorToPrimary) * imuToPrimary), handler, colorSocket,
                                     color.imageWidth, color.imageHeight, "brown-conrady")
             << ','
             << readCameraIntrinsics(toArray(imuToPrimary), handler, primaryIntrinsicsSocket, monoWidth, monoHeight,
                                     monoModel);
        // Replaces the value stored earlier, since the colour camera is now itself the primary.
        calibration.rgbToPrimary = toArray(Eigen::Matrix4d::Identity());
    } else {
        json << readCameraIntrinsics(toArray(imuToPrimary), handler, primaryIntrinsicsSocket, monoWidth, monoHeight,
                                     monoModel)
             << ','
             << readCameraIntrinsics(toArray(imuToSecondary), handler, secondaryIntrinsicsSocket, monoWidth,
                                     monoHeight, monoModel);
    }
    json << ']';
    // Without useColor the colour camera is no tracking camera, so it is described apart, related
    // to the primary camera instead of the IMU.
    if (!c.useColor) {
        json << ",\"auxiliary\":[{";
        writeIntrinsics(json, colorIntrinsics, color.imageWidth, color.imageHeight);
        json << ",\"rgbToPrimary\":";
        writeMatrix(json, colorToPrimary);
        json << ',';
        checkDistortionModel(json, calibration.colorDistortionCoefficients);
        json << "}]";
    }
    // A null pointer means no translation was configured, and the key is then left out.
    if (c.imuToGnss) {
        json << ",\"imuToGnss\":[" << c.imuToGnss->x << ',' << c.imuToGnss->y << ',' << c.imuToGnss->z << ']';
    }
    json << '}';
    calibration.calibrationJson = json.str();
    return calibration;
}

} // namespace vexolan::daiPlugin
