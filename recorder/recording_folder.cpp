#include "recorder/recording_folder.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "odometry/recording_format.hpp"
#include "util/error.hpp"

namespace recorder {
namespace {

namespace fs = std::filesystem;

bool allDigits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<prefix><N>" with N >= 1 written without leading zeros: "freak1", "frames2".
bool isNumberedFolder(const std::string &name, const std::string &prefix) {
    if (name.rfind(prefix, 0) != 0) return false;
    const std::string number = name.substr(prefix.size());
    return allDigits(number) && number[0] != '0';
}

// A frame number of at least eight digits, then "." and the extension.
bool isNumberedFile(const std::string &name, const std::string &extension) {
    const std::string suffix = "." + extension;
    if (name.size() < 8 + suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    return allDigits(name.substr(0, name.size() - suffix.size()));
}

bool isVideoStream(const std::string &name, const std::string &videoExtension) {
    if (name.rfind("data", 0) != 0) return false;
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) return false;
    // Stream 0 is "data", stream i > 0 "data" followed by i + 1: never "data1" or a leading zero.
    const std::string number = name.substr(4, dot - 4);
    if (!number.empty() && (!allDigits(number) || number[0] == '0' || number == "1")) return false;
    const std::string extension = name.substr(dot + 1);
    for (const char *known : RECORDED_VIDEO_EXTENSIONS) {
        if (extension == known) return true;
    }
    return extension == "bin" || extension == "bin.json" || extension == videoExtension;
}

// The entries of a folder, listed before any is removed; none when it cannot be read.
std::vector<fs::path> entriesOf(const fs::path &folder) {
    std::error_code error;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    return entries;
}

void removeFile(const fs::path &path, const std::string &relativePath, std::vector<std::string> &removed) {
    std::error_code error;
    if (fs::remove(path, error)) {
        removed.push_back(relativePath);
    } else if (error) {
        util::warn("Could not remove %s, which an earlier recording left: %s. A replay of the folder may read it.",
            path.string().c_str(), error.message().c_str());
    }
}

// The numbered files of a descriptor or picture folder, then the folder when nothing else is left in it.
void removeNumberedFiles(const fs::path &folder, const std::string &name, const std::string &videoExtension,
    std::vector<std::string> &removed) {
    for (const fs::path &file : entriesOf(folder)) {
        std::error_code ignored;
        const std::string relativePath = name + "/" + file.filename().string();
        if (fs::is_directory(fs::symlink_status(file, ignored))) continue;
        if (recordingFileKind(relativePath, videoExtension) == RecordingFile::NONE) continue;
        removeFile(file, relativePath, removed);
    }
    std::error_code ignored;
    if (fs::is_empty(folder, ignored)) fs::remove(folder, ignored);
}

} // namespace

RecordingFile recordingFileKind(const std::string &relativePath, const std::string &videoExtension) {
    for (const char *name : {"data.jsonl", "calibration.json", "configuration.json", "vio_config.yaml"}) {
        if (relativePath == name) return RecordingFile::LINES_OR_SIDE_FILE;
    }
    const std::size_t slash = relativePath.find('/');
    if (slash == std::string::npos) {
        return isVideoStream(relativePath, videoExtension) ? RecordingFile::VIDEO_STREAM : RecordingFile::NONE;
    }
    const std::string folder = relativePath.substr(0, slash);
    const std::string file = relativePath.substr(slash + 1);
    if (file.find('/') != std::string::npos) return RecordingFile::NONE;
    if (isNumberedFolder(folder, "freak") && isNumberedFile(file, "bin")) return RecordingFile::DESCRIPTOR_FILE;
    if (isNumberedFolder(folder, "frames") && isNumberedFile(file, "png")) return RecordingFile::PICTURE_FILE;
    return RecordingFile::NONE;
}

std::vector<std::string> removeEarlierRecording(const std::string &folder, const odometry::Parameters &parameters) {
    const std::string &videoExtension = parameters.odometry.videoExtension;
    std::vector<std::string> removed;
    for (const fs::path &entry : entriesOf(folder)) {
        const std::string name = entry.filename().string();
        std::error_code ignored;
        // Not followed when it is a link: what it leads to is not the folder's own.
        if (fs::is_directory(fs::symlink_status(entry, ignored))) {
            if (isNumberedFolder(name, "freak") || isNumberedFolder(name, "frames")) {
                removeNumberedFiles(entry, name, videoExtension, removed);
            }
        } else if (recordingFileKind(name, videoExtension) == RecordingFile::VIDEO_STREAM) {
            removeFile(entry, name, removed);
        }
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}

} // namespace recorder
