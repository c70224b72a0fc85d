#include "replay/input_protection.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "odometry/input_jsonl.hpp"
#include "odometry/recording_format.hpp"
#include "recorder/recorder.hpp"
#include "util/format.hpp"
#include "util/system.hpp"

namespace {

// Device and inode of the file a path leads to, following symbolic links; false when there is none.
bool identity(const std::string &path, std::pair<unsigned long long, unsigned long long> &id) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    id = {static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)};
    return true;
}

// The entries of a folder and, to `depth` levels, of its subfolders, as paths
// relative to it; a folder that cannot be read lists nothing.
void listTree(const std::filesystem::path &folder, const std::string &prefix, int depth,
    std::vector<std::string> &out) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    for (const std::filesystem::directory_entry &entry : entries) {
        const std::string name = prefix + entry.path().filename().string();
        std::error_code ignored;
        if (entry.is_directory(ignored)) {
            if (depth > 0) listTree(entry.path(), name + "/", depth - 1, out);
        } else {
            out.push_back(name);
        }
    }
}

// The text of a member, or empty when it is missing or no text.
std::string textMember(const nlohmann::json &object, const char *key) {
    if (!object.is_object()) return "";
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// Paths relative to the recording folder named by data.jsonl: lidar scans, and
// with `descriptorFiles` the frames' descriptor files. Only lines that mention
// the keys are parsed; names that leave the folder are not read by the replay.
std::vector<std::string> filesNamedIn(const std::string &dataPath, bool descriptorFiles) {
    std::vector<std::string> names;
    std::ifstream stream(dataPath);
    std::string line;
    while (std::getline(stream, line)) {
        const bool lidar = line.find("\"dataFile\"") != std::string::npos;
        const bool descriptors = descriptorFiles && line.find("\"descriptorPath\"") != std::string::npos;
        if (!lidar && !descriptors) continue;
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_object()) continue;
        if (lidar && parsed.contains("lidar")) names.push_back(textMember(parsed["lidar"], "dataFile"));
        if (descriptors && parsed.contains("frames") && parsed["frames"].is_array()) {
            for (const nlohmann::json &frame : parsed["frames"]) names.push_back(textMember(frame, "descriptorPath"));
        }
    }
    names.erase(std::remove_if(names.begin(), names.end(),
                    [](const std::string &name) { return !odometry::staysInsideFolder(name); }),
        names.end());
    return names;
}

} // namespace

ReplayInputFiles::ReplayInputFiles(std::string dataFolder) : dataFolder(std::move(dataFolder)) {}

void ReplayInputFiles::add(const std::string &path) {
    std::pair<unsigned long long, unsigned long long> id;
    if (!path.empty() && identity(path, id)) files.emplace(id, path);
}

void ReplayInputFiles::addPictureFolder(const std::string &folder) { pictureFolders.push_back(folder); }

void ReplayInputFiles::addFolderFiles(const std::string &folder) {
    std::vector<std::string> names;
    listTree(folder, "", 0, names);
    for (const std::string &name : names) add(util::joinPath(folder, name));
}

void ReplayInputFiles::addFilesNamedIn(const std::string &dataPath, bool descriptorFiles) {
    dataFiles.emplace_back(dataPath, descriptorFiles);
}

void ReplayInputFiles::resolve() {
    for (const std::string &folder : pictureFolders) {
        for (std::size_t index = 0;; ++index) {
            const std::string path = recordedPicturePath(folder, index);
            if (!util::fileExists(path)) break;
            add(path);
        }
    }
    pictureFolders.clear();
    for (const auto &[dataPath, descriptorFiles] : dataFiles) {
        const std::string folder = std::filesystem::path(dataPath).parent_path().string();
        for (const std::string &name : filesNamedIn(dataPath, descriptorFiles)) add(util::joinPath(folder, name));
    }
    dataFiles.clear();
}

std::string ReplayInputFiles::overwrittenBy(const std::string &path) {
    std::pair<unsigned long long, unsigned long long> id;
    if (path.empty() || !identity(path, id)) return "";
    // Only an output that exists can overwrite anything: the long lists are looked at only then.
    resolve();
    const auto found = files.find(id);
    return found == files.end() ? "" : found->second;
}

void ReplayInputFiles::checkRecordingFolder(const std::string &folder, const odometry::Parameters &parameters) {
    if (folder.empty()) return;
    // A folder that does not exist yet is made empty; only files already there can be overwritten.
    std::vector<std::string> names;
    listTree(folder, "", 1, names);
    // In name order, so that the message is the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (!recorder::writesFile(name, parameters)) continue;
        const std::string path = folder + "/" + name;
        const std::string input = overwrittenBy(path);
        if (input.empty()) continue;
        throw std::invalid_argument(util::format("Recording into %s would overwrite %s, which is %s of the "
                                                 "recording being replayed (%s); record into another folder.",
            folder.c_str(), path.c_str(), input.c_str(), dataFolder.c_str()));
    }
}

void ReplayInputFiles::checkOutputFile(const std::string &option, const std::string &path) {
    const std::string input = overwrittenBy(path);
    if (input.empty()) return;
    throw std::invalid_argument(util::format("%s: writing %s would overwrite %s, which the replay of %s reads; "
                                             "write it elsewhere.",
        option.c_str(), path.c_str(), input.c_str(), dataFolder.c_str()));
}
