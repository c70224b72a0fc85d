/*
 * Checks which combinations of settings are refused and with what message. Each case starts from
 * default parameters with SLAM switched on, changes a few of them, and passes them with a picture
 * size to checkSettingCombinations. The refusal helper turns the outcome into text, so accepted
 * and refused cases share one comparison. Most tests pair a refused combination with close
 * neighbours that must pass, which pins down the condition and not just the message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/settings_checks.hpp"
#include "util/gnss_converter.hpp"
#include "util/parameters.hpp"

namespace {

// The size of the generated recordings' pictures.
const api::PictureSize PICTURES{752, 480};

// The refusal's message, or "accepted".
std::string refusal(const odometry::Parameters &parameters, const std::optional<api::PictureSize> &pictures) {
    // Only std::invalid_argument counts as a refusal. An exception of another type leaves the
    // helper and fails the test.
    try {
        api::checkSettingCombinations(parameters, pictures);
    } catch (const std::invalid_argument &error) {
        // The text is copied into the returned string before the exception object is destroyed.
        return error.what();
    }
    return "accepted";
}

// One row of a test table: set edits the parameters, and message is compared as a prefix, so long
// texts can be cut short. It must not be empty, because an empty prefix would match any outcome.
struct Case {
    const char *name;
    std::function<void(odometry::Parameters &)> set;
    // "accepted", or the start of the message.
    std::string message;
};

void expectCases(const std::vector<Case> &cases, const std::optional<api::PictureSize> &pictures = PICTURES) {
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        // SLAM is switched on before set runs, so a case can still switch it off. Fresh parameters
        // in each round keep one case from affecting the next.
        parameters.slam.useSlam = true;
        c.set(parameters);
        const std::string message = refusal(parameters, pictures);
        // If the actual message is shorter than the expected start, substr returns all of it and
        // the comparison fails instead of throwing.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name << ": " << message;
    }
}

const char *const ICP_REFUSAL = "icpEnabled: ICP with ";

// Normals are needed by point-to-plane matching and also by a correspondence angle above 0; either
// one is enough for a refusal. Any one of three settings that produce normals lifts it.
TEST(SettingsChecksTest, IcpIsRefusedOnlyWhereNoCloudWouldCarryNormals) {
    expectCases({
        {"point to plane and the angle, as the defaults are", [](odometry::Parameters &p) { p.slam.icpEnabled = true; },
            "icpEnabled: ICP with icpPointToPlane: true and icpMaxCorrespondenceAngle: 0.78 needs point normals, and "
            "no key-frame cloud would carry any; set estimatePointNormals: true (depth and lidar clouds) or "
            "pointCloudNormalsEnabled: true, or icpPointToPlane: false and icpMaxCorrespondenceAngle: 0"},
        {"the angle alone",
            [](odometry::Parameters &p) {
                // The message names just the settings that call for normals, with their current
                // values, so here the angle appears without icpPointToPlane.
                p.slam.icpEnabled = true;
                p.slam.icpPointToPlane = false;
                p.slam.icpMaxCorrespondenceAngle = 10;
            },
            "icpEnabled: ICP with icpMaxCorrespondenceAngle: 10 needs point normals"},
        {"point to plane alone",
            [](odometry::Parameters &p) {
                p.slam.icpEnabled = true;
                p.slam.icpMaxCorrespondenceAngle = 0;
            },
            "icpEnabled: ICP with icpPointToPlane: true needs point normals"},
        {"point to point without the angle",
            [](odometry::Parameters &p) {
                p.slam.icpEnabled = true;
                // With both reasons removed, ICP runs on bare points and no source of normals is
                // required.
                p.slam.icpPointToPlane = false;
                p.slam.icpMaxCorrespondenceAngle = 0;
            },
            "accepted"},
        {"normals of the depth and lidar clouds",
            [](odometry::Parameters &p) {
                p.slam.icpEnabled = true;
                p.tracker.estimatePointNormals = true;
            },
            "accepted"},
        {"normals estimated by the alignment",
            [](odometry::Parameters &p) {
                p.slam.icpEnabled = true;
                p.slam.pointCloudNormalsEnabled = true;
            },
            "accepted"},
        {"normals of the spectral decomposition",
            [](odometry::Parameters &p) {
                p.slam.icpEnabled = true;
                p.slam.pointCloudSpectralDecomposition = true;
            },
            "accepted"},
        {"ICP without SLAM aligns nothing",
            [](odometry::Parameters &p) {
                p.slam.icpEnabled = true;
                // This overrides the value set by expectCases. Without SLAM the ICP setting has no
                // effect, so the missing normals do not matter.
                p.slam.useSlam = false;
            },
            "accepted"},
    });
}

TEST(SettingsChecksTest, LidarNormalsAreRefusedForModelsWithoutThem) {
    // Each call appends a lidar, so calling it twice gives lidars 0 and 1 in calibration order. It
    // also switches on both the use of lidar and the normals, since the check needs the two
    // together.
    const auto withLidar = [](odometry::Parameters &p, util::LidarModel model) {
        odometry::LidarCalibration lidar;
        lidar.model = static_cast<std::uint32_t>(model);
        p.lidars.push_back(lidar);
        p.odometry.useLidar = true;
        p.tracker.estimatePointNormals = true;
    };
    expectCases({
        {"an Ouster lidar", [&](odometry::Parameters &p) { withLidar(p, util::LidarModel::OUSTER_OS0_64); },
            "estimatePointNormals: normals of lidar scans are computed for the Hesai PandarXT-32 only, and lidar 0 "
            "of the calibration is a Ouster OS0-64; set estimatePointNormals: false or useLidar: false"},
        {"a Hesai lidar beside a Livox one",
            [&](odometry::Parameters &p) {
                // The supported model comes first, so the refusal must look past it and name lidar
                // 1.
                withLidar(p, util::LidarModel::HESAI_PANDAR_XT_32);
                withLidar(p, util::LidarModel::LIVOX_MID_70);
            },
            "estimatePointNormals: normals of lidar scans are computed for the Hesai PandarXT-32 only, and lidar 1 "
            "of the calibration is a Livox MID-70"},
        {"a Hesai lidar", [&](odometry::Parameters &p) { withLidar(p, util::LidarModel::HESAI_PANDAR_XT_32); },
            "accepted"},
        {"scans not used",
            [&](odometry::Parameters &p) {
                withLidar(p, util::LidarModel::OUSTER_OS0_64);
                // This has to follow withLidar, which sets useLidar to true.
                p.odometry.useLidar = false;
            },
            "accepted"},
    });
}

// The same two flags are refused or accepted depending on the number of cameras alone, so
// useStereo is set explicitly in both cases.
TEST(SettingsChecksTest, OneCamerasRectifiedPicturesAreNotUndistorted) {
    const auto both = [](odometry::Parameters &p) {
        p.tracker.undistortImages = true;
        p.tracker.rectifiedInput = true;
    };
    expectCases({
        {"one camera",
            [&](odometry::Parameters &p) {
                both(p);
                p.tracker.useStereo = false;
            },
            "rectifiedInput: a single camera's rectified pictures cannot be undistorted as well; set "
            "undistortImages: false or rectifiedInput: false (with useStereo: false the input has one camera)"},
        {"a stereo pair",
            [&](odometry::Parameters &p) {
                both(p);
                p.tracker.useStereo = true;
            },
            "accepted"},
    });
}

TEST(SettingsChecksTest, StereoDepthNeedsPicturesLargerThanItsBlocks) {
    const auto stereoDepth = [](odometry::Parameters &p) {
        // SLAM is off to keep the ORB pyramid check out of the way: with it on, pictures of 34x22
        // would be refused for their smallest pyramid level, and the accepted case could not pass.
        p.slam.useSlam = false;
        p.tracker.useStereo = true;
        p.tracker.undistortImages = true;
        p.tracker.stereoDepthPointCloud = true;
    };
    // The height equals the block size of 21, and the pictures must be larger than a block, so
    // equality is refused. One more row, 22, is accepted below.
    expectCases({{"21 pixels down", stereoDepth,
                    "stereoDepthPointCloud: stereo depth matches blocks of 21x21 pixels and needs rectified pictures "
                    "larger than one block; the 33x21 pictures are not"}},
        api::PictureSize{33, 21});
    expectCases({{"22 pixels down", stereoDepth, "accepted"}}, api::PictureSize{34, 22});
    expectCases({
                    {"SLAM's stereo depth",
                        [](odometry::Parameters &p) {
                            p.tracker.useStereo = true;
                            // Rectified input serves as well as undistortion here: either one
                            // makes the pictures fit for stereo matching. In this table the width
                            // of 21 is the side that is too small.
                            p.tracker.rectifiedInput = true;
                            p.tracker.slamStereoDepth = true;
                            // SLAM stays on for this case, so the pyramid check is silenced by
                            // asking for no ORB features. Otherwise pictures 21 pixels wide would
                            // be too small for it too.
                            p.slam.orbFeatures = 0;
                        },
                        "slamStereoDepth: stereo depth matches blocks of 21x21 pixels"},
                    {"pictures that are neither rectified nor undistorted are not matched",
                        [](odometry::Parameters &p) {
                            p.tracker.useStereo = true;
                            // The same pictures and the same request, but without rectification or
                            // undistortion no matching takes place, so their size is not held
                            // against them.
                            p.tracker.slamStereoDepth = true;
                            p.slam.orbFeatures = 0;
                        },
                        "accepted"},
                },
        api::PictureSize{21, 480});
}

TEST(SettingsChecksTest, BackEndsTheEngineLacksAreRefused) {
    expectCases({
        {"alternative optimiser with SLAM", [](odometry::Parameters &p) { p.slam.useAlternativeOptimizer = true; },
            "useAlternativeOptimizer: the alternative map optimiser is not available; set useAlternativeOptimizer: "
            "false (the presets alt-optimizer-600 and alt-optimizer-800 set it true)"},
        {"alternative optimiser without SLAM builds no optimiser",
            [](odometry::Parameters &p) {
                p.slam.useAlternativeOptimizer = true;
                // The optimiser belongs to SLAM, so its setting is harmless once SLAM is off.
                p.slam.useSlam = false;
            },
            "accepted"},
        // Told before the camera trail that is too short for its delays, as the preset next-gen has it.
        {"next-generation back end",
            [](odometry::Parameters &p) {
                p.slam.useNextGenBackEnd = true;
                p.odometry.cameraTrailLength = 8;
            },
            "The next-generation back end is not available: set `useNextGenBackEnd: false`"},
    });
}

TEST(SettingsChecksTest, TheSmallestOrbLevelMustHoldADescriptorPatch) {
    // With 8 levels the smallest is level 7. At scale factor 3 it is 752 / 2187 by 480 / 2187,
    // which rounds to 0x0. With 40 levels at 1.2 the divisor is about 1225, so the width of 0.61
    // rounds up to 1 and the height of 0.39 down to 0. With 15 levels the width of 59 would do,
    // but the height of 37 is below 39; both sides must fit.
    expectCases({
        {"scale factor 3",
            [](odometry::Parameters &p) { p.slam.orbScaleFactor = 3; },
            "orbScaleFactor (3) and orbPyramidLevels (8): the smallest ORB pyramid level of the 752x480 pictures "
            "would be 0x0 pixels; it must be at least 39x39 to hold a key point's descriptor patch: lower "
            "orbPyramidLevels or orbScaleFactor"},
        {"40 levels", [](odometry::Parameters &p) { p.slam.orbPyramidLevels = 40; },
            "orbScaleFactor (1.2) and orbPyramidLevels (40): the smallest ORB pyramid level of the 752x480 pictures "
            "would be 1x0 pixels"},
        // Level 14 is 752x480 / 1.2^14, rounded: 59x37; level 13 is 71x45.
        {"15 levels", [](odometry::Parameters &p) { p.slam.orbPyramidLevels = 15; },
            "orbScaleFactor (1.2) and orbPyramidLevels (15): the smallest ORB pyramid level of the 752x480 pictures "
            "would be 59x37 pixels"},
        {"14 levels", [](odometry::Parameters &p) { p.slam.orbPyramidLevels = 14; }, "accepted"},
        {"no ORB features build no pyramid",
            [](odometry::Parameters &p) {
                p.slam.orbPyramidLevels = 40;
                // The level count is still far too high, which shows that the feature count alone
                // decides whether the pyramid is checked.
                p.slam.orbFeatures = 0;
            },
            "accepted"},
        {"without SLAM", [](odometry::Parameters &p) {
             // The scale factor that is refused in the first case passes here because SLAM is off.
             p.slam.orbScaleFactor = 3;
             p.slam.useSlam = false;
         },
            "accepted"},
    });
    // An explicit std::nullopt replaces the default picture size. Without a size no level can be
    // computed, so even scale factor 3 is let through.
    expectCases({{"pictures of unknown size", [](odometry::Parameters &p) { p.slam.orbScaleFactor = 3; }, "accepted"}},
        std::nullopt);
}

} // namespace
