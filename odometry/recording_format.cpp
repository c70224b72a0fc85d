/*
 * Maps between recordings on disk and the program's own terms: colour format names in one
 * direction or the other, and file locations by camera. findRecordedVideo builds on the two path
 * helpers, trying video files first and a folder of numbered pictures second.
 */
#include "odometry/recording_format.hpp"

#include <stdexcept>

#include "util/error.hpp"
#include "util/format.hpp"
#include "util/system.hpp"

std::string colorFormatToJsonl(vexolan::ColorFormat colorFormat) {
    // Value 4, unnamed in the enumeration, is what recordings call "rgba".
    switch (static_cast<int>(colorFormat)) {
    case static_cast<int>(vexolan::ColorFormat::NONE):
        return "none";
    case static_cast<int>(vexolan::ColorFormat::GRAY):
        return "gray";
    case static_cast<int>(vexolan::ColorFormat::RGB):
        return "rgb";
    case 4:
        return "rgba";
    case static_cast<int>(vexolan::ColorFormat::GRAY16):
        return "gray16";
    default:
        util::fatal("Unsupported recorder color format %d", static_cast<int>(colorFormat));
    }
}

// Not a full inverse of colorFormatToJsonl: "rgba" comes back as RGB, which would be written as
// "rgb". An unknown name throws, so the caller can catch it.
vexolan::ColorFormat colorFormatFromJsonl(const std::string &name) {
    if (name == "gray") return vexolan::ColorFormat::GRAY;
    if (name == "rgb") return vexolan::ColorFormat::RGB;
    // Four-channel recordings are replayed without their alpha channel.
    if (name == "rgba") return vexolan::ColorFormat::RGB;
    if (name == "gray16") return vexolan::ColorFormat::GRAY16;
    if (name == "none") return vexolan::ColorFormat::NONE;
    throw std::runtime_error("Unsupported recorder color format " + name);
}

std::vector<std::string> recordedVideoFiles(const std::string &folder, int cameraIndex) {
    std::string base = util::joinPath(folder, "data");
    // Camera 0 uses plain "data" and camera 1 uses "data2"; there is no "data1".
    if (cameraIndex > 0) base += std::to_string(cameraIndex + 1);
    std::vector<std::string> videos;
    // The order of the extension list is kept in the result, so it decides which file
    // findRecordedVideo picks when several exist.
    for (const char *extension : RECORDED_VIDEO_EXTENSIONS) {
        const std::string path = base + "." + extension;
        if (util::fileExists(path)) videos.push_back(path);
    }
    return videos;
}

std::string recordedPicturePath(const std::string &folder, std::size_t index) {
    // Index 12 gives "00000012.png"; the padding is a minimum width, so longer numbers are not
    // cut.
    return util::format("%s/%08zu.png", folder.c_str(), index);
}

std::string findRecordedVideo(const std::string &folder, int cameraIndex, bool &isImageFolder) {
    isImageFolder = false;
    const std::vector<std::string> videos = recordedVideoFiles(folder, cameraIndex);
    if (!videos.empty()) return videos.front();
    // Picture folders count from 1 for every camera, so camera 0 uses "frames1". A folder counts
    // only if picture 0 exists.
    const std::string imageFolder = util::format("%s/frames%d", folder.c_str(), cameraIndex + 1);
    if (util::fileExists(recordedPicturePath(imageFolder, 0))) {
        isImageFolder = true;
        return imageFolder;
    }
    // An empty result means neither form was found, and isImageFolder is then false.
    return "";
}
