#include <gtest/gtest.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "test/api/vio_room_run.hpp"

namespace {

using vio_room::VioRoomRun;

// An anchoring-only external pose 10 cm off anchors the odometry; VPS matches
// of the room, one sample a frame, then pull it onto the truth: three seconds
// on, while the rig walks, the outputs stay within 3 cm. A last VPS sample
// whose matches are all shifted 5 m is refused, which makes the anchor
// doubtful: the next pose, 0.5 m off, anchors the odometry again and the
// outputs jump onto it. After an accepted sample in its place that same pose
// is ignored.
TEST(VioVpsTest, MatchesCorrectAnAnchoredOdometryAndARefusedSampleLetsTheNextPoseAnchorAgain) {
    const Eigen::Vector3d firstOffset(0.06, -0.08, 0.0), secondOffset(0.3, 0.4, 0.0);
    const double firstPoseTime = 0.5, vpsStart = 1.0, settled = vpsStart + 3.0, vpsEnd = 5.0;
    const double secondPoseTime = 5.2, end = 6.0;
    struct Case {
        const char *name;
        // Metres along the first camera's x axis, across its view.
        double lastVpsShift;
        bool reanchors;
    };
    const Case cases[] = {
        {"refused VPS sample", 5.0, true},
        {"accepted VPS sample", 0.0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VioRoomRun run("useVps: true\nuseExternalPoses: true\nexternalPoseAlignOnly: true\n");
        run.run(end, [&](double t) {
            if (std::abs(t - firstPoseTime) < 1e-9) run.addPose(t, firstOffset);
            if (std::abs(t - secondPoseTime) < 1e-9) run.addPose(t, secondOffset);
            if (t < vpsStart - 1e-9 || t > vpsEnd + 1e-9) return;
            const double shift = t > vpsEnd - 1e-9 ? c.lastVpsShift : 0.0;
            run.vio->addVps(t, run.views->vpsMatches(t,
                run.views->trueCameraToWorld(t).topLeftCorner<3, 3>() * Eigen::Vector3d(shift, 0, 0)));
        });

        const std::vector<VioRoomRun::Delivered> &outputs = run.finish();
        // Outputs are delivered once tracking has begun, here after the first
        // VPS sample; the debug hook sees the outputs made before.
        int anchored = 0;
        double worstAnchored = 0;
        for (const auto &[t, position] : run.sink.poses) {
            if (t <= firstPoseTime + 0.1 || t >= vpsStart) continue;
            // At rest on the first pose.
            const Eigen::Vector3d truth = run.scene->trajectory().at(t).position;
            worstAnchored = std::max(worstAnchored, (position - truth - firstOffset).norm());
            ++anchored;
        }
        int corrected = 0, after = 0;
        double worstCorrected = 0, worstAfter = 0;
        for (const VioRoomRun::Delivered &output : outputs) {
            const double t = output.time;
            const Eigen::Vector3d truth = run.scene->trajectory().at(t).position;
            if (t >= settled && t < secondPoseTime) {
                worstCorrected = std::max(worstCorrected, (output.position - truth).norm());
                ++corrected;
            } else if (t > secondPoseTime + 0.1) {
                const Eigen::Vector3d expected = c.reanchors ? truth + secondOffset : truth;
                worstAfter = std::max(worstAfter, (output.position - expected).norm());
                ++after;
            }
        }
        EXPECT_GT(anchored, 2);
        EXPECT_GT(corrected, 8);
        EXPECT_GT(after, 5);
        EXPECT_LT(worstAnchored, 0.02);
        EXPECT_LT(worstCorrected, 0.03);
        EXPECT_LT(worstAfter, 0.05);
    }
}

} // namespace
