#include "recorder/recording_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "odometry/recording_format.hpp"
#include "util/error.hpp"
#include "util/file_output.hpp"
#include "util/format.hpp"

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

// Why the file cannot be written over, or empty. Opened without truncating and
// without waiting (a pipe without a reader fails at once), so nothing changes.
std::string openProblem(const fs::path &path) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return util::systemErrorText(errno);
    ::close(descriptor);
    return "";
}

// Why a file to be removed cannot go, or empty; a link goes without being followed.
std::string removalProblem(const fs::path &path) {
    std::error_code ignored;
    return fs::is_symlink(fs::symlink_status(path, ignored)) ? "" : openProblem(path);
}

// Why the folder takes no new file, or empty: a file is made and removed at
// once, which the permission bits alone would not tell of an immutable folder.
std::string folderChangeProblem(const fs::path &folder) {
    std::string probe = (folder / ".vexolan-write-probe-XXXXXX").string();
    const int descriptor = ::mkostemp(probe.data(), O_CLOEXEC);
    if (descriptor < 0) return util::systemErrorText(errno);
    ::close(descriptor);
    ::unlink(probe.c_str());
    return "";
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

std::vector<std::string> unreplaceableFiles(const std::string &folder, const odometry::Parameters &parameters,
    const std::vector<std::string> &sideFiles) {
    const std::string &videoExtension = parameters.odometry.videoExtension;
    std::vector<std::string> problems;
    auto note = [&problems](const fs::path &path, const std::string &problem) {
        if (!problem.empty()) problems.push_back(util::format("%s (%s)", path.c_str(), problem.c_str()));
    };
    std::vector<fs::path> entries = entriesOf(folder);
    std::sort(entries.begin(), entries.end());
    for (const fs::path &entry : entries) {
        const std::string name = entry.filename().string();
        std::error_code ignored;
        const bool isFolder = fs::is_directory(fs::symlink_status(entry, ignored));
        if (name == "data.jsonl" || std::find(sideFiles.begin(), sideFiles.end(), name) != sideFiles.end()) {
            // Written through a link, as the recorder writes it.
            note(entry, openProblem(entry));
        } else if (recordingFileKind(name, videoExtension) == RecordingFile::VIDEO_STREAM) {
            note(entry, removalProblem(entry));
        } else if (isNumberedFolder(name, "freak") || isNumberedFolder(name, "frames")) {
            const bool descriptors = isNumberedFolder(name, "freak");
            if (!isFolder) {
                // No descriptor file could be made in it; a link to a folder is written through.
                if (descriptors && !fs::is_directory(entry, ignored)) note(entry, "not a folder");
                continue;
            }
            bool holdsFiles = false;
            std::vector<fs::path> files = entriesOf(entry);
            std::sort(files.begin(), files.end());
            for (const fs::path &file : files) {
                if (recordingFileKind(name + "/" + file.filename().string(), videoExtension) == RecordingFile::NONE) {
                    continue;
                }
                holdsFiles = true;
                note(file, removalProblem(file));
            }
            // Descriptor files are made in their folder, and any file removed from it.
            if (holdsFiles || descriptors) note(entry, folderChangeProblem(entry));
        }
    }
    return problems;
}

} // namespace recorder
