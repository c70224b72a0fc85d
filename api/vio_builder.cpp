#include "api/vio_builder.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/calibration_loading.hpp"
#include "api/command_line_parameters.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/output_sharing.hpp"
#include "api/settings_checks.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recording_folder.hpp"
#include "util/error.hpp"
#include "util/error_scope.hpp"
#include "slam/map_exports.hpp"
#include "tracker/undistorter.hpp"
#include "util/file_output.hpp"
#include "util/format.hpp"
#include "util/given_descriptors.hpp"
#include "util/parameter_parser.hpp"
#include "util/system.hpp"

namespace vexolan {

Vio::Builder Vio::builder() { return Builder(std::make_shared<api::BuilderData>()); }

Vio::Builder Vio::Builder::setConfigurationYAML(const std::string &yaml) {
    api::builderData(*this).configurationYaml = yaml;
    return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string &json) {
    api::builderData(*this).configurationJson = json;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string &json) {
    api::builderData(*this).calibrationJson = json;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string &json, int width, int) {
    // The scale is taken from the width alone.
    api::BuilderData &settings = api::builderData(*this);
    settings.calibrationJson = json;
    settings.scaledImageWidth = width;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string &folder) {
    api::builderData(*this).recordingFolder = folder;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) {
    api::builderData(*this).recordingOnly = recordingOnly;
    return *this;
}

Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) {
    api::builderData(*this).frontend = std::move(frontend);
    return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(
    const std::function<void(std::shared_ptr<const mapping::MapperOutput>)> &callback) {
    api::builderData(*this).mapperCallback = callback;
    return *this;
}

std::unique_ptr<Vio> Vio::Builder::build() { return api::buildVio(*this); }

Vio::Builder Vio::Builder::setAutoExposureCallback(const std::function<void(const AutoExposureOutput &)> &callback) {
    api::builderData(*this).autoExposureCallback = callback;
    return *this;
}

} // namespace vexolan

namespace api {
namespace {

// Applies one configuration text and rejects keys that nothing read.
template <class Add>
void applyConfiguration(odometry::Parameters &parameters, const std::string &text, Add add) {
    ParameterParser parser;
    std::istringstream stream(text);
    (parser.*add)(stream);
    parameters.parse(parser);
    parser.checkAllUsed();
}

// The record an engine is configured from: the preset one, or a fresh one with
// the configuration text applied.
std::shared_ptr<CommandLineParameters> configuredParameters(const BuilderData &settings) {
    if (settings.presetParameters) return settings.presetParameters;
    auto record = std::make_shared<CommandLineParameters>();
    if (!settings.configurationYaml.empty()) {
        applyConfiguration(record->parameters, settings.configurationYaml, &ParameterParser::addYaml);
        if (!settings.configurationJson.empty()) util::fatal("must have either calibration YAML or JSON");
    } else if (!settings.configurationJson.empty()) {
        applyConfiguration(record->parameters, settings.configurationJson, &ParameterParser::addJson);
    }
    return record;
}

// A mapper callback asks for the map, so it runs SLAM whatever the configuration
// says. A back end reset on lost tracking would start a new map under the one
// the caller is reading, so it is switched off.
void adjustForMapping(odometry::Parameters &parameters) {
    parameters.slam.useSlam = true;
    parameters.odometry.resetWhenLost = false;
}

// The folder a path's file goes into: "." for a bare name.
std::string folderOf(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    const std::size_t end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// Why no new file can be made in the existing folder, or empty: a probe file is
// made and removed at once, relative to the opened folder, so that a folder
// whose path is near the system's limit is tried as the save will use it.
std::string fileCreationProblem(const std::string &folder) {
    const auto cannot = [&folder](int error) {
        return util::format("no file can be made in the folder %s (%s)", folder.c_str(), std::strerror(error));
    };
    const int directory = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return cannot(errno);
    std::string problem;
    for (unsigned count = 0;; ++count) {
        const std::string probe = util::format(".vexolan-write-probe-%ld-%u", static_cast<long>(getpid()), count);
        const int descriptor = openat(directory, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            close(descriptor);
            unlinkat(directory, probe.c_str(), 0);
            break;
        }
        // A probe left by an ended process with the same pid is passed over.
        if (errno != EEXIST || count == 100) {
            problem = cannot(errno);
            break;
        }
    }
    close(directory);
    return problem;
}

// Why the missing folders between `existing` and `folder` cannot be made, or
// empty: they are made and removed again, deepest first.
std::string folderCreationProblem(const std::string &existing, const std::string &folder) {
    std::vector<std::string> missing;
    for (std::string path = folder; path != existing && path != folderOf(path); path = folderOf(path)) {
        missing.push_back(path);
    }
    std::vector<std::string> made;
    std::string problem;
    for (auto path = missing.rbegin(); path != missing.rend(); ++path) {
        if (mkdir(path->c_str(), 0777) != 0) {
            problem = util::format("the folder %s cannot be made (%s)", path->c_str(), std::strerror(errno));
            break;
        }
        made.push_back(*path);
    }
    for (auto path = made.rbegin(); path != made.rend(); ++path) rmdir(path->c_str());
    return problem;
}

// Why no file can be made in `folder`, or empty when one can. With `create` a
// missing folder is fine when the nearest folder that exists above it is writable.
std::string folderProblem(const std::string &folder, bool create) {
    std::string existing = folder;
    struct stat info {};
    while (stat(existing.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            return util::format("the folder %s cannot be reached (%s)", existing.c_str(), std::strerror(errno));
        }
        const std::string parent = folderOf(existing);
        // The working folder and the root exist: a path made only of missing parts ends there.
        if (parent == existing) break;
        existing = parent;
    }
    if (!S_ISDIR(info.st_mode)) return util::format("%s is not a folder", existing.c_str());
    if (existing != folder && !create) return util::format("the folder %s does not exist", folder.c_str());
    // Permission bits as the process sees them; as root they allow anything but a read-only mount.
    if (access(existing.c_str(), W_OK | X_OK) != 0) {
        return util::format("the folder %s is not writable (%s)", existing.c_str(), std::strerror(errno));
    }
    // What the bits allow, a file system may still refuse (a kernel one, a
    // read-only mount, a full disk): only trying tells.
    return existing == folder ? fileCreationProblem(folder) : folderCreationProblem(existing, folder);
}

// Why the existing file at `path` cannot be written, or empty. A plain file is
// opened in place without truncating it; a device or a pipe (standard output)
// may block an open, so only its permission bits are read.
std::string existingFileProblem(const std::string &path, const struct stat &info) {
    bool writable = false;
    if (S_ISREG(info.st_mode)) {
        const int descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        writable = descriptor >= 0;
        if (writable) close(descriptor);
    } else {
        writable = access(path.c_str(), W_OK) == 0;
    }
    return writable ? "" : util::format("the file is not writable (%s)", std::strerror(errno));
}

// Why the system could not take a file at `path`, or empty: the path, or its
// file name, is longer than the system or the folder takes.
std::string lengthProblem(const std::string &path) {
    if (path.size() >= PATH_MAX) {
        return util::format("the path is %zu bytes long, and the system takes at most %d", path.size(), PATH_MAX - 1);
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    long longest = pathconf(folderOf(path).c_str(), _PC_NAME_MAX);
    if (longest <= 0) longest = NAME_MAX;
    if (name.size() <= static_cast<std::size_t>(longest)) return "";
    return util::format("its file name is %zu bytes long, and the folder takes at most %ld", name.size(), longest);
}

[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(message); }

// A reason about the file a link leads to, which the message names beside the link.
std::string leadsTo(const std::string &target, const std::string &reason) {
    return util::format("it leads to %s, and %s", target.c_str(), reason.c_str());
}

// Refuses "<name>: cannot write <path>: <reason>" through the returned call,
// and at once when the path names a folder.
std::function<void(const std::string &)> fileRefusal(const std::string &name, const std::string &path) {
    auto cannot = [name, path](const std::string &reason) {
        refuse(util::format("%s: cannot write %s: %s", name.c_str(), path.c_str(), reason.c_str()));
    };
    if (path.back() == '/' || util::isDirectory(path)) cannot("it names a folder, not a file");
    return cannot;
}

// The file that writing `path` makes or replaces, its links followed
// (util::resolvedTarget); refused through `cannot` when the links go round in a
// loop, when the path or the file it leads to is longer than the system takes,
// and when it leads to a folder.
std::string fileToWrite(const std::string &path, const std::function<void(const std::string &)> &cannot) {
    const std::optional<std::string> target = util::resolvedTarget(path);
    if (!target) cannot(util::linkLoopReason());
    std::string problem = lengthProblem(path);
    if (!problem.empty()) cannot(problem);
    if (*target == path) return path;
    problem = target->back() == '/' ? "it names a folder, not a file" : lengthProblem(*target);
    if (!problem.empty()) cannot(leadsTo(*target, problem));
    return *target;
}

// The SLAM outputs that need a cloud per key frame, and how the input gives them.
bool keyFramesHaveClouds(const odometry::Parameters &parameters, const BuilderData::KnownInput &input) {
    const odometry::TrackerParameters &tracker = parameters.tracker;
    const bool stereoDepth =
        tracker.useStereo && tracker.slamStereoDepth && (tracker.rectifiedInput || tracker.undistortImages);
    return stereoDepth || parameters.odometry.useLidar || input.depthImages;
}

// The size of the first camera's pictures as the engine tracks them, when the
// calibration gives it: as they arrive (a replay may scale them), then as
// undistortion or rectification resamples them; pictures that arrive
// rectified are taken as they are.
std::optional<PictureSize> trackedPictureSize(
    const CommandLineParameters &record, const BuilderData &settings, const odometry::Parameters &parameters) {
    if (record.cameras.empty()) return std::nullopt;
    const CameraCalibration &camera = record.cameras[0];
    if (camera.imageWidth < 1 || camera.imageHeight < 1) return std::nullopt;
    PictureSize size{camera.imageWidth, camera.imageHeight};
    int arriving = settings.cameraImageWidths.empty() ? 0 : settings.cameraImageWidths[0];
    if (arriving < 1 && settings.scaledImageWidth > 0) arriving = settings.scaledImageWidth;
    if (arriving > 0 && arriving != size.width) {
        const double height = static_cast<double>(size.height) * arriving / size.width;
        size = {arriving, static_cast<int>(std::min(height + 0.5, static_cast<double>(INT_MAX)))};
    }
    if (parameters.tracker.undistortImages && !parameters.tracker.rectifiedInput) {
        const tracker::TargetSize target =
            tracker::targetSizeFor(size.width, size.height, parameters.tracker.undistortTargetWidth);
        size = {target.width, target.height};
    }
    return size;
}

} // namespace

void checkSavedDescriptor(const std::string &name, const std::string &path) {
    const std::optional<int> descriptor = util::namedDescriptor(path);
    if (!descriptor) return;
    const std::string problem = util::givenDescriptorProblem(*descriptor, true);
    if (!problem.empty()) refuse(util::format("%s: cannot write %s: %s", name.c_str(), path.c_str(), problem.c_str()));
}

void checkOutputFile(const std::string &name, const std::string &path, bool createsFolders) {
    if (path.empty()) return;
    checkSavedDescriptor(name, path);
    const auto cannot = fileRefusal(name, path);
    const std::string target = fileToWrite(path, cannot);
    const auto refuseAbout = [&](const std::string &reason) {
        cannot(target == path ? reason : leadsTo(target, reason));
    };
    struct stat info {};
    const bool exists = stat(target.c_str(), &info) == 0;
    if (exists) {
        const std::string fileProblem = existingFileProblem(target, info);
        if (!fileProblem.empty()) refuseAbout(fileProblem);
        // A device, a pipe and a file held by a descriptor are written in place: no file is made beside them.
        if (!S_ISREG(info.st_mode) || util::isProcessLink(target)) return;
    }
    // The new file is made in the folder of the file a link leads to, which nothing makes.
    const std::string problem = folderProblem(folderOf(target), createsFolders && target == path);
    if (!problem.empty()) refuseAbout(problem);
}

void checkWritableFile(const std::string &name, const std::string &path) {
    if (path.empty()) return;
    const auto cannot = fileRefusal(name, path);
    struct stat info {};
    // An existing file is written in place, so only a new one needs its folder to take a file.
    if (stat(path.c_str(), &info) == 0) {
        const std::string problem = existingFileProblem(path, info);
        if (!problem.empty()) cannot(problem);
        return;
    }
    // The system makes the file that a dangling link names.
    const std::string target = fileToWrite(path, cannot);
    const std::string problem = folderProblem(folderOf(target), false);
    if (!problem.empty()) cannot(target == path ? problem : leadsTo(target, problem));
}

void checkRecordingFolder(const std::string &name, const std::string &folder) {
    if (folder.empty()) return;
    const std::string problem = folderProblem(folder, true);
    if (!problem.empty()) {
        refuse(util::format("%s: cannot record into %s: %s", name.c_str(), folder.c_str(), problem.c_str()));
    }
}

void checkRecordingFiles(const std::string &name, const std::string &folder, const odometry::Parameters &parameters,
    const std::vector<std::string> &sideFiles) {
    if (folder.empty()) return;
    const std::vector<std::string> files = recorder::unreplaceableFiles(folder, parameters, sideFiles);
    if (files.empty()) return;
    std::string list;
    for (const std::string &file : files) list += (list.empty() ? "" : ", ") + file;
    refuse(util::format("%s: cannot record into %s: %s of an earlier recording cannot be replaced: %s", name.c_str(),
        folder.c_str(), files.size() == 1 ? "this file" : "these files", list.c_str()));
}

void checkOutputFolder(const std::string &name, const std::string &folder) {
    if (folder.empty()) return;
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        refuse(util::format("%s: the folder %s does not exist", name.c_str(), folder.c_str()));
    }
    const std::string problem = folderProblem(folder, false);
    if (!problem.empty()) refuse(util::format("%s: cannot write into %s: %s", name.c_str(), folder.c_str(),
                                     problem.c_str()));
}

void checkSettings(const odometry::Parameters &parameters, const std::optional<BuilderData::KnownInput> &input) {
    const odometry::SlamParameters &slam = parameters.slam;
    if (!slam.useSlam) {
        // Without SLAM there is no map, no key frame and no mesh: these would be ignored.
        const std::pair<const char *, bool> needSlam[] = {
            {"meshEnabled", slam.meshEnabled},
            {"mapLoadPath", !slam.mapLoadPath.empty()},
            {"mapSavePath", !slam.mapSavePath.empty()},
            {"keyFrameOutputPath", !slam.keyFrameOutputPath.empty()},
        };
        for (const auto &[key, set] : needSlam) {
            if (set) refuse(util::format("%s needs useSlam: true; without SLAM it would be ignored", key));
        }
        return;
    }
    if (!slam.mapLoadPath.empty() && !slam.fixedMap) {
        refuse("mapLoadPath needs fixedMap: true; a loaded map is used as it is, not extended");
    }
    const std::string mapProblem = util::inputFileProblem(slam.mapLoadPath);
    if (!mapProblem.empty()) {
        refuse(util::format("mapLoadPath: cannot read %s: %s", slam.mapLoadPath.c_str(), mapProblem.c_str()));
    }
    if (!slam.meshOutputPath.empty() && !slam.meshEnabled) {
        refuse("meshOutputPath needs meshEnabled: true; without the mesh nothing would be written");
    }
    const bool correctsFilter = (slam.fixedMap || slam.vioUpdatesFromLiveMap) && slam.vioUpdateMode != 0;
    if (correctsFilter && slam.maxVioMapPointUpdates < 1) {
        refuse(util::format("maxVioMapPointUpdates is %d; it must be at least 1 while SLAM results correct the "
                            "filter (%s)",
            static_cast<int>(slam.maxVioMapPointUpdates), slam.fixedMap ? "fixedMap" : "vioUpdatesFromLiveMap"));
    }
    // At shut-down a file that cannot be written would end the run after everything was computed.
    // "<base>._" saves two files, each under a name longer than the one given.
    for (const std::string &file : ::slam::mapSaveFiles(slam.mapSavePath)) checkOutputFile("mapSavePath", file, false);
    checkOutputFile("keyFrameOutputPath", slam.keyFrameOutputPath, false);
    // The mesh writer makes the folders it needs.
    checkOutputFile("meshOutputPath", slam.meshOutputPath, true);
    if (slam.meshTextures && util::isProcessLink(slam.meshOutputPath)) {
        refuse(util::format("meshOutputPath: cannot write %s: a textured mesh's material and texture pages go "
                            "beside it, and a descriptor's name has no folder for them",
            slam.meshOutputPath.c_str()));
    }
    // Two saves into one file would leave only the one made last.
    checkDistinctOutputs(slamOutputFiles(slam), "", parameters);
    if (!slam.meshEnabled || !input) return;
    if (!keyFramesHaveClouds(parameters, *input)) {
        refuse("meshEnabled: the key frames would carry no point clouds to build the mesh from; set "
               "slamStereoDepth: true with undistortImages: true (or rectifiedInput: true) on a stereo recording, "
               "or useLidar: true on a recording with lidar");
    }
    if (slam.meshTextures && !input->colourImages) {
        refuse("meshTextures: the recording's first camera has no colour pictures to texture the mesh with; "
               "set meshTextures: false");
    }
}

BuilderData &builderData(const vexolan::Vio::Builder &builder) {
    auto *settings = dynamic_cast<BuilderData *>(builder.data.get());
    if (!settings) throw std::logic_error("Vio builder without settings");
    return *settings;
}

std::unique_ptr<InternalAPI> buildVio(vexolan::Vio::Builder &builder, const BackEndFactoryMaker &backEnds) {
    // Configuration and calibration are the caller's: their errors are exceptions here.
    util::FatalErrorsThrow refusalsThrow;
    BuilderData &settings = builderData(builder);
    std::unique_ptr<vexolan::Frontend> frontend = std::move(settings.frontend);

    const std::shared_ptr<CommandLineParameters> record = configuredParameters(settings);
    if (frontend) {
        if (!settings.configurationYaml.empty()) {
            frontend->configure(settings.configurationYaml);
        } else if (!settings.configurationJson.empty()) {
            util::fatal("must use YAML config with frontend");
        }
    }

    loadCalibration(*record, settings.calibrationJson, settings.calibrationName);
    odometry::Parameters engineParameters = record->parameters;
    if (settings.mapperCallback) adjustForMapping(engineParameters);
    // Checked before anything is written or started: a recording-only engine runs none of it.
    if (!settings.recordingOnly) checkSettings(engineParameters, settings.knownInput);
    if (!settings.recordingOnly) {
        checkSettingCombinations(engineParameters, trackedPictureSize(*record, settings, engineParameters));
    }
    // A recording that cannot be written would be lost in silence.
    checkRecordingFolder("recording folder", settings.recordingFolder);
    if (!settings.recordingFolder.empty()) {
        // Nothing of an earlier recording is removed unless all of it can be replaced.
        std::vector<std::string> sideFileNames = {"calibration.json"};
        if (!settings.configurationYaml.empty()) sideFileNames.push_back("vio_config.yaml");
        if (!settings.configurationJson.empty()) sideFileNames.push_back("configuration.json");
        checkRecordingFiles("recording folder", settings.recordingFolder, record->parameters, sideFileNames);
        // The side files are written now; the engine's own recorder clears what an
        // earlier recording left and writes the data stream, so that a file it
        // cannot write is reported once.
        const std::string &folder = settings.recordingFolder;
        recorder::writeSideFile(folder, "calibration.json", settings.calibrationJson);
        if (!settings.configurationYaml.empty()) {
            recorder::writeSideFile(folder, "vio_config.yaml", settings.configurationYaml);
        }
        if (!settings.configurationJson.empty()) {
            recorder::writeSideFile(folder, "configuration.json", settings.configurationJson);
        }
    }

    InternalAPI::DebugParameters debugParameters;
    debugParameters.parameters = engineParameters;
    debugParameters.cameraScales = cameraScaleFactors(
        record->cameras, settings.scaledImageWidth, settings.cameraScales, settings.cameraImageWidths);
    debugParameters.autoExposureCallback = settings.autoExposureCallback;
    debugParameters.recordingOnly = settings.recordingOnly;
    debugParameters.recordingFolder = settings.recordingFolder;
    debugParameters.mapperCallback = settings.mapperCallback;
    return std::make_unique<InternalAPIImplementation>(
        debugParameters, std::move(frontend), record->cameras, backEnds);
}

odometry::Control::BackEndFactory filterSessionBackEnds(const odometry::Parameters &parameters,
    OutputProcessor &outputProcessor) {
    // The engine destroys its control, and with it the last back end, before
    // its parameter record and output processor.
    odometry::Control::BackEndFactory factory;
    factory.build = [&parameters, &outputProcessor] { return odometry::BackEnd::build(parameters, &outputProcessor); };
    factory.rebuild = [&parameters](std::unique_ptr<odometry::BackEnd> old) {
        return odometry::BackEnd::rebuild(parameters, std::move(old));
    };
    return factory;
}

std::unique_ptr<InternalAPI> buildVio(vexolan::Vio::Builder &builder) {
    return buildVio(builder, filterSessionBackEnds);
}

} // namespace api
