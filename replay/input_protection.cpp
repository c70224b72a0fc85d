#include "replay/input_protection.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "recorder/recorder.hpp"
#include "util/format.hpp"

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

} // namespace

ReplayInputFiles::ReplayInputFiles(const std::string &dataFolder) : dataFolder(dataFolder) {
    // Recordings keep their picture sequences and descriptor files one folder down.
    std::vector<std::string> names;
    listTree(dataFolder, "", 1, names);
    for (const std::string &name : names) add(dataFolder + "/" + name);
}

void ReplayInputFiles::add(const std::string &path) {
    std::pair<unsigned long long, unsigned long long> id;
    if (!path.empty() && identity(path, id)) files.emplace(id, path);
}

std::string ReplayInputFiles::overwrittenBy(const std::string &path) const {
    std::pair<unsigned long long, unsigned long long> id;
    if (path.empty() || !identity(path, id)) return "";
    const auto found = files.find(id);
    return found == files.end() ? "" : found->second;
}

void ReplayInputFiles::checkRecordingFolder(const std::string &folder, const odometry::Parameters &parameters) const {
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

void ReplayInputFiles::checkOutputFile(const std::string &option, const std::string &path) const {
    const std::string input = overwrittenBy(path);
    if (input.empty()) return;
    throw std::invalid_argument(util::format("%s: writing %s would overwrite %s, which the replay of %s reads; "
                                             "write it elsewhere.",
        option.c_str(), path.c_str(), input.c_str(), dataFolder.c_str()));
}
