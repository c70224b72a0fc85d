#include "api/output_sharing.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include "recorder/recorder.hpp"
#include "slam/map_exports.hpp"
#include "util/file_output.hpp"
#include "util/format.hpp"
#include "util/system.hpp"

namespace api {
namespace {

namespace fs = std::filesystem;

// One output, known by what it writes.
struct Output {
    std::string key;
    std::string path;
    // The absolute path the content ends up at: the links of the path and of its folders followed, ".." resolved.
    std::string place;
    // Equal for two outputs into one file; empty for a file that outputs may share.
    std::string identity;
};

// Where writing `path` puts the content; empty when its links go round in a
// loop, which the output checks refuse.
std::string placeOf(const std::string &path) {
    const std::optional<std::string> target = util::resolvedTarget(path);
    if (!target) return "";
    std::error_code error;
    const fs::path absolute = fs::absolute(*target, error);
    if (error) return *target;
    const fs::path place = fs::weakly_canonical(absolute, error);
    return (error ? absolute.lexically_normal() : place).string();
}

Output outputOf(const std::string &key, const std::string &path) {
    Output output{key, path, placeOf(path), ""};
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        // Writes to a device such as /dev/null or a terminal do not overwrite one another.
        if (S_ISCHR(info.st_mode) || S_ISDIR(info.st_mode)) return output;
        output.identity = util::format("file %llu:%llu", static_cast<unsigned long long>(info.st_dev),
            static_cast<unsigned long long>(info.st_ino));
    } else if (!output.place.empty()) {
        output.identity = "new " + output.place;
    }
    return output;
}

[[noreturn]] void refuseShared(const Output &output, const std::string &writer, const std::string &writerPath) {
    const std::string as = writerPath == output.path ? "" : ", as " + writerPath;
    throw std::invalid_argument(util::format("%s: cannot write %s: %s writes that file too%s", output.key.c_str(),
        output.path.c_str(), writer.c_str(), as.c_str()));
}

// The path inside the folder at `folderPlace` that `place` names, or empty when it lies outside.
std::string insideFolder(const std::string &place, const std::string &folderPlace) {
    if (place.empty() || folderPlace.empty()) return "";
    const std::string relative = fs::path(place).lexically_relative(folderPlace).string();
    if (relative.empty() || relative == "." || relative.rfind("..", 0) == 0) return "";
    return relative;
}

} // namespace

std::vector<std::pair<std::string, std::string>> slamOutputFiles(const odometry::SlamParameters &slam) {
    std::vector<std::pair<std::string, std::string>> files;
    if (!slam.useSlam) return files;
    if (!slam.mapSavePath.empty()) {
        for (const std::string &file : ::slam::mapSaveFiles(slam.mapSavePath)) files.emplace_back("mapSavePath", file);
    }
    if (!slam.keyFrameOutputPath.empty()) files.emplace_back("keyFrameOutputPath", slam.keyFrameOutputPath);
    if (slam.meshEnabled && !slam.meshOutputPath.empty()) files.emplace_back("meshOutputPath", slam.meshOutputPath);
    return files;
}

void checkDistinctOutputs(const std::vector<std::pair<std::string, std::string>> &outputs,
    const std::string &recordingFolder, const odometry::Parameters &parameters) {
    std::vector<Output> known;
    for (const auto &[key, path] : outputs) {
        if (path.empty()) continue;
        const Output output = outputOf(key, path);
        for (const Output &earlier : known) {
            if (!output.identity.empty() && earlier.identity == output.identity) refuseShared(earlier, key, path);
        }
        known.push_back(output);
    }
    if (recordingFolder.empty()) return;
    const std::string recording = util::format("the recording into %s", recordingFolder.c_str());
    // data.jsonl is written through a link and in place; the other files are made anew under their names.
    const std::string dataPath = util::joinPath(recordingFolder, "data.jsonl");
    const Output data = outputOf(recording, dataPath);
    const std::string folderPlace = placeOf(recordingFolder);
    for (const Output &output : known) {
        if (!data.identity.empty() && output.identity == data.identity) refuseShared(output, recording, dataPath);
        const std::string name = insideFolder(output.place, folderPlace);
        if (!name.empty() && recorder::writesFile(name, parameters)) {
            refuseShared(output, recording, util::joinPath(recordingFolder, name));
        }
    }
}

} // namespace api
