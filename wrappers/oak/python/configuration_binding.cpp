// The device plugin's configuration record in Python: one read/write property per
// field, set through pybind11's own conversions, and keyword construction and
// update by plain attribute assignment, so that every value passes a setter.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "wrappers/oak/python/registration.hpp"
#include "wrappers/oak/src/configuration.hpp"

namespace binding {

namespace py = pybind11;
using vexolan::daiPlugin::Configuration;

namespace {

// Sets each keyword as an attribute, in the order given. Instances have no
// attribute dictionary, so a name that is no property raises AttributeError.
void applyKeywords(const py::object &self, const py::kwargs &kwargs) {
    for (const auto &item : kwargs) py::setattr(self, item.first, item.second);
}

// Registers the fields as properties and remembers their names for asDict.
class Fields {
public:
    explicit Fields(py::class_<Configuration> &configuration) : configuration(configuration) {}

    template <class T>
    Fields &add(const char *name, T Configuration::*field, const char *doc = "") {
        configuration.def_readwrite(name, field, doc);
        names.emplace_back(name);
        return *this;
    }

    template <class Getter, class Setter>
    Fields &add(const char *name, Getter getter, Setter setter, const char *doc) {
        configuration.def_property(name, getter, setter, doc);
        names.emplace_back(name);
        return *this;
    }

    std::vector<std::string> names;

private:
    py::class_<Configuration> &configuration;
};

// Keys must be text (str, or bytes taken byte for byte); values are stored as
// Python prints them. The map is cleared first, so a failing item leaves the
// items before it stored.
void setInternalParameters(Configuration &configuration, const py::dict &parameters) {
    configuration.internalParameters.clear();
    for (const auto &item : parameters) {
        const std::string key = item.first.cast<std::string>();
        configuration.internalParameters[key] = py::str(item.second).cast<std::string>();
    }
}

} // namespace

void registerConfiguration(py::module_ &module) {
    py::class_<Configuration> configuration(
        module, "Configuration", "Plugin and Vexolan VIO SDK configuration variables.");
    configuration.def(py::init<>());

    Fields fields(configuration);
    fields
        .add("useStereo", &Configuration::useStereo,
            "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).")
        .add("useSlam", &Configuration::useSlam, "Enable the SLAM module")
        .add("useGrayDepth", &Configuration::useGrayDepth, "Use one gray frame and depth for tracking")
        .add("mapSavePath", &Configuration::mapSavePath,
            "Output filename. Supported outputs types: .ply, .csv and .pcd (point cloud), and .bin (Vexolan SLAM "
            "map).")
        .add("mapLoadPath", &Configuration::mapLoadPath, "Load existing SLAM map (.bin format required)")
        .add("useVioAutoExposure", &Configuration::useVioAutoExposure,
            "Enable Vexolan auto exposure which optimizes exposure parameters for VIO performance (BETA)")
        .add("aprilTagPath", &Configuration::aprilTagPath,
            "Path to .json file with AprilTag information. AprilTag detection is enabled when not empty. For the "
            "file format see: docs/april-tags.md. Note: sets useSlam=true")
        .add("useFeatureTracker", &Configuration::useFeatureTracker, "Use Movidius VPU-accelelerated feature tracking")
        .add("fastVio", &Configuration::fastVio, "Use more light-weight VIO settings")
        .add("forceRectified", &Configuration::forceRectified)
        .add("forceUnrectified", &Configuration::forceUnrectified)
        .add("useColor", &Configuration::useColor,
            "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.")
        .add("meshRectification", &Configuration::meshRectification, "DEPRECATED")
        .add("depthScaleCorrection", &Configuration::depthScaleCorrection, "DEPRECATED")
        .add("extendedDisparity", &Configuration::extendedDisparity, "Use DepthAI extended disparity mode")
        .add("fastImu", &Configuration::fastImu)
        .add("useReaderThread", &Configuration::useReaderThread, "DEPRECATED")
        .add("imuFrequencyHz", &Configuration::imuFrequencyHz,
            "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead")
        .add("accFrequencyHz", &Configuration::accFrequencyHz)
        .add("gyroFrequencyHz", &Configuration::gyroFrequencyHz)
        .add("keyframeCandidateEveryNthFrame", &Configuration::keyframeCandidateEveryNthFrame,
            "When ``useSlam = True``, ``useFeatureTracker = True`` and ``keyframeCandidateEveryNthFrame > 0``, a "
            "mono gray image is captured every N frames for SLAM.")
        .add("ensureSufficientUsbSpeed", &Configuration::ensureSufficientUsbSpeed)
        .add("silenceUsbWarnings", &Configuration::silenceUsbWarnings)
        .add("monoQueueSize", &Configuration::monoQueueSize)
        .add("depthQueueSize", &Configuration::depthQueueSize)
        .add("imuQueueSize", &Configuration::imuQueueSize)
        .add("inputResolution", &Configuration::inputResolution)
        .add("recordingFolder", &Configuration::recordingFolder)
        .add("recordingOnly", &Configuration::recordingOnly,
            "Disables VIO and only records session when recordingFolder is set.")
        .add("disableCameras", &Configuration::disableCameras, "Disables cameras + VIO, only useful for recording.")
        // A Vector3d assigned here is shared, not copied; None clears it.
        .add("imuToGnss", &Configuration::imuToGnss)
        // Read as a new dict: changing it changes nothing until it is assigned back.
        .add(
            "internalParameters",
            [](const Configuration &self) { return std::map<std::string, std::string>(self.internalParameters); },
            &setInternalParameters,
            "Internal SDK parameters (key-value pairs converted to string-string). Not safe for unsanitized user "
            "input");

    const auto names = std::make_shared<const std::vector<std::string>>(std::move(fields.names));
    configuration
        .def("update", &applyKeywords,
            "Update the contents of this object with kwargs corresponding to a subset of the member names")
        .def(py::init([](const py::kwargs &kwargs) {
            // The keywords go through the setters of a Python object, which is
            // handed out only when every one of them was accepted.
            py::object made = py::cast(Configuration());
            applyKeywords(made, kwargs);
            return made.cast<Configuration>();
        }))
        .def(
            "asDict",
            [names](const py::object &self) {
                py::dict result;
                for (const std::string &name : *names) result[py::str(name)] = py::getattr(self, name.c_str());
                return result;
            },
            "Dictionary representation of this configuration.");
}

} // namespace binding
