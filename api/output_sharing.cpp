#include "api/output_sharing.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include "reconstruction/mesh_export.hpp"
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

// The texture pages of a textured mesh: any "<base>_<digits>.png" beside its
// OBJ, since how many there are is known only once the mesh is written.
struct TexturePages {
    reconstruction::MeshFileNames names;
    // The folder as the page paths name it, and the place it leads to.
    std::string folder;
    std::string folderPlace;

    // The page path that the output's place takes, or empty when it takes none.
    std::string pageAt(const Output &output) const {
        if (output.place.empty()) return "";
        const fs::path place(output.place);
        const std::string name = place.filename().string();
        if (place.parent_path().string() != folderPlace || !reconstruction::isTexturePageName(names, name)) return "";
        return names.directory + name;
    }

    // The names of the pages in the folder now, links among them.
    std::vector<std::string> existing() const {
        std::vector<std::string> found;
        std::error_code error;
        for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
             entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (reconstruction::isTexturePageName(names, name)) found.push_back(name);
        }
        return found;
    }
};

std::optional<TexturePages> texturePagesOf(const odometry::SlamParameters &slam) {
    if (!slam.useSlam || !slam.meshEnabled || !slam.meshTextures || slam.meshOutputPath.empty()) return std::nullopt;
    TexturePages pages{reconstruction::meshFileNames(slam.meshOutputPath), "", ""};
    const std::string &directory = pages.names.directory;
    // Without its last '/', as parent_path names the folders of the other places.
    pages.folder = directory.empty() ? "." : directory == "/" ? "/" : directory.substr(0, directory.size() - 1);
    pages.folderPlace = placeOf(pages.folder);
    return pages;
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
    if (!slam.meshEnabled || slam.meshOutputPath.empty()) return files;
    files.emplace_back("meshOutputPath", slam.meshOutputPath);
    // The texture pages beside it are many, and named by texturePagesOf.
    if (slam.meshTextures) {
        const reconstruction::MeshFileNames names = reconstruction::meshFileNames(slam.meshOutputPath);
        files.emplace_back("meshOutputPath", names.directory + reconstruction::materialName(names));
    }
    return files;
}

void checkDistinctOutputs(const std::vector<std::pair<std::string, std::string>> &outputs,
    const std::string &recordingFolder, const odometry::Parameters &parameters) {
    std::vector<Output> known;
    const auto add = [&known](const std::string &key, const std::string &path) {
        const Output output = outputOf(key, path);
        for (const Output &earlier : known) {
            if (!output.identity.empty() && earlier.identity == output.identity) refuseShared(earlier, key, path);
        }
        known.push_back(output);
    };
    for (const auto &[key, path] : outputs) {
        if (!path.empty()) add(key, path);
    }
    if (const std::optional<TexturePages> pages = texturePagesOf(parameters.slam)) {
        // A page still to be made takes any such name that another output leads to.
        for (const Output &output : known) {
            const std::string page = pages->pageAt(output);
            if (!page.empty()) refuseShared(output, "meshOutputPath", page);
        }
        // The pages there already are replaced where their links lead, which may be another output's file.
        for (const std::string &name : pages->existing()) add("meshOutputPath", pages->names.directory + name);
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
