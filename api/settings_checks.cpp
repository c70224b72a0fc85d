#include "api/settings_checks.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "slam/orb.hpp"
#include "tracker/stereo_disparity.hpp"
#include "util/format.hpp"
#include "util/gnss_converter.hpp"
#include "util/system.hpp"

namespace api {
namespace {

[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(message); }

// The drop rule of the frame trail indexes the trail with these settings.
void checkTrailThinning(const odometry::OdometryParameters &odometry) {
    const int levels = odometry.trailThinningLevels;
    const int offset = odometry.trailThinningOffset;
    const std::int64_t used = static_cast<std::int64_t>(levels) + offset;
    if (used > odometry.cameraTrailLength - 2) {
        refuse(util::format("trailThinningLevels (%d) + trailThinningOffset (%d) is %lld; with cameraTrailLength %d "
                            "it takes at most cameraTrailLength - 2 = %d",
            levels, offset, static_cast<long long>(used), odometry.cameraTrailLength, odometry.cameraTrailLength - 2));
    }
    if (offset > 0 && odometry.trailThinningStride < 1) {
        refuse(util::format("trailThinningStride: %d is out of range with trailThinningOffset %d; it takes a whole "
                            "number of at least 1 while trailThinningOffset is above 0",
            odometry.trailThinningStride, offset));
    }
}

// A key frame's result must come back while its frame is still in the camera
// trail; the SLAM bridge waits for it at most this many frames.
void checkSlamDelays(const odometry::Parameters &parameters) {
    if (!parameters.slam.useSlam) return;
    const std::int64_t needed =
        static_cast<std::int64_t>(parameters.slam.delayFrames) + parameters.slam.waitForResultsFrames + 1;
    if (parameters.odometry.cameraTrailLength > needed) return;
    refuse(util::format("cameraTrailLength: %d is out of range with SLAM on; it takes a whole number above "
                        "delayFrames (%u) + waitForResultsFrames (%u) + 1 = %lld",
        parameters.odometry.cameraTrailLength, parameters.slam.delayFrames, parameters.slam.waitForResultsFrames,
        static_cast<long long>(needed)));
}

// Whether the text starts with a number the replay's pause filter can read.
bool readsAsTime(const std::string &text) {
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    std::strtod(begin, &end);
    return end != begin && errno != ERANGE;
}

// The pause filter reads "kind,start,end,start,end,..." groups separated by
// colons; a group with an even number of pieces it skips with a warning.
void checkPauseData(const std::string &text) {
    std::vector<std::string> groups;
    util::split(text, groups, ':');
    for (const std::string &group : groups) {
        std::vector<std::string> pieces;
        util::split(group, pieces, ',');
        if (pieces.size() % 2 == 0) continue;
        for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) {
            const bool startIsTime = readsAsTime(pieces[i]);
            if (startIsTime && (pieces[i + 1] == "end" || readsAsTime(pieces[i + 1]))) continue;
            refuse(util::format("replayPauseData: %s is out of range; it takes groups kind,start,end,... separated "
                                "by colons, each time a number of seconds (the end time may be end)",
                (startIsTime ? pieces[i + 1] : pieces[i]).c_str()));
        }
    }
}

// Point-to-plane minimisation and the angle filter of ICP read the normals of
// the key-frame clouds. Depth frames and lidar scans give their clouds normals
// with estimatePointNormals; the alignment estimates them itself with
// pointCloudNormalsEnabled or pointCloudSpectralDecomposition. Without any of
// these no cloud carries one, and the first alignment would stop the process.
void checkIcpNormals(const odometry::Parameters &parameters) {
    const odometry::SlamParameters &slam = parameters.slam;
    if (!slam.useSlam || !slam.icpEnabled) return;
    if (parameters.tracker.estimatePointNormals || slam.pointCloudNormalsEnabled || slam.pointCloudSpectralDecomposition)
        return;
    std::string needing;
    std::string without;
    if (slam.icpPointToPlane) {
        needing = "icpPointToPlane: true";
        without = "icpPointToPlane: false";
    }
    if (slam.icpMaxCorrespondenceAngle > 0) {
        const std::string angle =
            util::format("icpMaxCorrespondenceAngle: %g", static_cast<double>(slam.icpMaxCorrespondenceAngle));
        needing += (needing.empty() ? "" : " and ") + angle;
        without += (without.empty() ? "" : " and ") + std::string("icpMaxCorrespondenceAngle: 0");
    }
    if (needing.empty()) return;
    refuse(util::format("icpEnabled: ICP with %s needs point normals, and no key-frame cloud would carry any; set "
                        "estimatePointNormals: true (depth and lidar clouds) or pointCloudNormalsEnabled: true, "
                        "or %s",
        needing.c_str(), without.c_str()));
}

// Normals of lidar scans are computed for one model only; a scan of another
// would stop the process when it is turned into a point cloud.
void checkLidarNormals(const odometry::Parameters &parameters) {
    if (!parameters.odometry.useLidar || !parameters.tracker.estimatePointNormals) return;
    for (std::size_t i = 0; i < parameters.lidars.size(); ++i) {
        const auto model = static_cast<util::LidarModel>(parameters.lidars[i].model);
        if (model == util::LidarModel::HESAI_PANDAR_XT_32) continue;
        refuse(util::format("estimatePointNormals: normals of lidar scans are computed for the %s only, and lidar "
                            "%zu of the calibration is a %s; set estimatePointNormals: false or useLidar: false",
            util::lidarModelName(util::LidarModel::HESAI_PANDAR_XT_32).c_str(), i,
            util::lidarModelName(model).c_str()));
    }
}

// Without stereo the pictures come from one camera, and already rectified
// pictures of one camera have nothing to be undistorted into.
void checkSingleCameraRectification(const odometry::TrackerParameters &tracker) {
    if (tracker.useStereo || !tracker.undistortImages || !tracker.rectifiedInput) return;
    refuse("rectifiedInput: a single camera's rectified pictures cannot be undistorted as well; set "
           "undistortImages: false or rectifiedInput: false (with useStereo: false the input has one camera)");
}

// Back ends that are not part of this engine. They are told before the
// settings that would not fit them, so that a preset asking for one (next-gen,
// alt-optimizer-600, alt-optimizer-800) is refused for what it cannot have.
// The odometry control says the same of the next-generation back end.
void checkAvailableBackEnds(const odometry::SlamParameters &slam) {
    if (slam.useNextGenBackEnd) refuse("The next-generation back end is not available: set `useNextGenBackEnd: false`");
    if (slam.useSlam && slam.useAlternativeOptimizer) {
        refuse("useAlternativeOptimizer: the alternative map optimiser is not available; set "
               "useAlternativeOptimizer: false (the presets alt-optimizer-600 and alt-optimizer-800 set it true)");
    }
}

// The size of the tracked pictures, with the key that set it when it is not the input's.
std::string describePictures(const odometry::TrackerParameters &tracker, const PictureSize &pictures) {
    std::string text = util::format("%dx%d pictures", pictures.width, pictures.height);
    if (tracker.undistortImages && !tracker.rectifiedInput && tracker.undistortTargetWidth > 0)
        text += util::format(" (undistortTargetWidth: %d)", tracker.undistortTargetWidth);
    return text;
}

// Each level of the ORB pyramid is the picture scaled down once more; its
// smallest level must still hold a key point with its descriptor's patch.
void checkOrbPyramid(const odometry::Parameters &parameters, const std::optional<PictureSize> &pictures) {
    const odometry::SlamParameters &slam = parameters.slam;
    if (!slam.useSlam || slam.orbFeatures == 0 || !pictures) return;
    const std::vector<cv::Size> levels = slam::orbLevelSizes(pictures->width, pictures->height, slam);
    if (levels.empty()) return;
    const cv::Size smallest = levels.back();
    if (smallest.width >= slam::ORB_MIN_LEVEL_SIDE && smallest.height >= slam::ORB_MIN_LEVEL_SIDE) return;
    refuse(util::format("orbScaleFactor (%g) and orbPyramidLevels (%u): the smallest ORB pyramid level of the "
                        "%s would be %dx%d pixels; it must be at least %dx%d to hold a key point's descriptor "
                        "patch: lower orbPyramidLevels or orbScaleFactor",
        static_cast<double>(slam.orbScaleFactor), slam.orbPyramidLevels,
        describePictures(parameters.tracker, *pictures).c_str(), smallest.width, smallest.height,
        slam::ORB_MIN_LEVEL_SIDE, slam::ORB_MIN_LEVEL_SIDE));
}

// Stereo depth matches blocks of the rectified pair; a pair not larger than
// one block ended the run at the first pair it was asked to match.
void checkStereoBlocks(const odometry::Parameters &parameters, const std::optional<PictureSize> &pictures) {
    const odometry::TrackerParameters &tracker = parameters.tracker;
    if (!pictures || !tracker.useStereo || !(tracker.rectifiedInput || tracker.undistortImages)) return;
    const char *key = tracker.stereoDepthPointCloud ? "stereoDepthPointCloud"
                      : parameters.slam.useSlam && tracker.slamStereoDepth ? "slamStereoDepth"
                                                                             : nullptr;
    if (!key) return;
    if (pictures->width > tracker::STEREO_BLOCK_SIDE && pictures->height > tracker::STEREO_BLOCK_SIDE) return;
    refuse(util::format("%s: stereo depth matches blocks of %dx%d pixels and needs rectified pictures larger than "
                        "one block; the %s are not",
        key, tracker::STEREO_BLOCK_SIDE, tracker::STEREO_BLOCK_SIDE, describePictures(tracker, *pictures).c_str()));
}

} // namespace

void checkSettingCombinations(const odometry::Parameters &parameters, const std::optional<PictureSize> &trackedPictures) {
    checkAvailableBackEnds(parameters.slam);
    checkTrailThinning(parameters.odometry);
    checkSlamDelays(parameters);
    checkIcpNormals(parameters);
    checkLidarNormals(parameters);
    checkSingleCameraRectification(parameters.tracker);
    checkOrbPyramid(parameters, trackedPictures);
    checkStereoBlocks(parameters, trackedPictures);
    const std::string cores = util::coreListProblem(parameters.odometry.cpuAffinity);
    if (!cores.empty()) refuse("cpuAffinity: " + cores);
    checkPauseData(parameters.odometry.replayPauseData);
}

} // namespace api
