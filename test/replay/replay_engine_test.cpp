/*
 * Runs the whole replay engine over a synthetic stereo recording written to disk and checks what
 * its callbacks deliver. One test replays the recording twice, without and with an output
 * transform in the calibration, and compares the two output lists index by index. The other sets a
 * mapper callback and walks through the maps it received. The callbacks append to vectors under a
 * mutex, and the tests read these vectors after runReplay has returned and the replay object has
 * been destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "test/support/run_folder.hpp"
#include "test/support/temporary_folder.hpp"
#include "tools/synthetic/recording_writer.hpp"
#include "vexolan/frame.hpp"
#include "vexolan/mapping.hpp"
#include "vexolan/output.hpp"
#include "vexolan/replay.hpp"

namespace {

// Replays a generated stereo recording through the engine itself.
class ReplayEngineTest : public testing::Test {
protected:
    // Runs before each test. The calibration stays parsed so that a test can change a copy of it
    // and hand that to replayWith.
    void SetUp() override {
        synthetic::RecordingOptions options;
        options.durationSeconds = 4.0;
        options.threads = 2;
        synthetic::writeRecording(options, recording.path());
        std::ifstream file(recording.at("calibration.json"));
        std::stringstream text;
        text << file.rdbuf();
        calibration = nlohmann::json::parse(text.str());
    }

    // Every output of an unpaced replay whose engine takes the calibration given.
    std::vector<std::shared_ptr<const vexolan::VioOutput>> replayWith(const nlohmann::json &calibrationJson) {
        std::vector<std::shared_ptr<const vexolan::VioOutput>> outputs;
        std::mutex mutex;
        vexolan::Vio::Builder vioBuilder = vexolan::Vio::builder().setCalibrationJSON(calibrationJson.dump());
        std::unique_ptr<vexolan::Replay> replay = vexolan::Replay::builder(recording.path(), vioBuilder).build();
        replay->setPlaybackSpeed(0);
        replay->setOutputCallback([&](std::shared_ptr<const vexolan::VioOutput> output) {
            std::lock_guard<std::mutex> lock(mutex);
            outputs.push_back(std::move(output));
        });
        // framesWithImages is a member and is not cleared here, so it adds up over calls: two
        // replays of n outputs leave 2n entries. An output that comes without frames still adds an
        // empty list.
        replay->setExtendedOutputCallback([&](std::shared_ptr<const vexolan::VioOutput>,
                                              const std::vector<std::shared_ptr<const vexolan::Frame>> &frames) {
            std::vector<int> indices;
            for (const auto &frame : frames) {
                if (frame->image) indices.push_back(frame->index);
            }
            std::lock_guard<std::mutex> lock(mutex);
            framesWithImages.push_back(indices);
        });
        replay->runReplay();
        // The callbacks hold outputs and mutex by reference, so the replay has to be gone before
        // this function returns and ends their lifetime.
        replay.reset();
        return outputs;
    }

    test_support::RunFolder run{"vexolan_replay_engine"};
    test_support::TemporaryFolder recording{"vexolan_engine_recording"};
    nlohmann::json calibration;
    // Per extended output, the indices of its frames that carry an image.
    std::vector<std::vector<int>> framesWithImages;
};

Eigen::Vector3d vector(const vexolan::Vector3d &v) { return {v.x, v.y, v.z}; }
Eigen::Quaterniond quaternion(const vexolan::Quaternion &q) { return {q.w, q.x, q.y, q.z}; }

TEST_F(ReplayEngineTest, OutputsAreTheOdometryPosesConjugatedAndMovedToTheOutputPointWithBothCameraImages) {
    const std::vector<std::shared_ptr<const vexolan::VioOutput>> atImu = replayWith(calibration);

    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    // A turn of 0.4 rad about a tilted axis has no symmetry that would hide a transposed rotation
    // or swapped axes. AngleAxis needs a unit axis, hence the normalisation.
    imuToOutput.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, -2, 0.5).normalized()).matrix();
    imuToOutput.topRightCorner<3, 1>() = Eigen::Vector3d(0.3, -0.1, 0.2);
    nlohmann::json moved = calibration;
    for (int r = 0; r < 4; ++r) {
        // The first push_back turns the missing member, a JSON null, into an array. This relies on
        // the calibration having no imuToOutput yet: rows already there would come first, and the
        // new values would land in the wrong row.
        moved["imuToOutput"].push_back(nlohmann::json::array());
        for (int c = 0; c < 4; ++c) moved["imuToOutput"][r].push_back(imuToOutput(r, c));
    }
    const std::vector<std::shared_ptr<const vexolan::VioOutput>> atOutputPoint = replayWith(moved);

    ASSERT_GT(atImu.size(), 20u);
    ASSERT_EQ(atImu.size(), atOutputPoint.size());
    // Both camera images of the stereo pair come with every extended output. The
    // replay keeps the last few frame sets only: an output delivered after its frame
    // set has been let go, as on a starved machine, comes without frames.
    ASSERT_EQ(framesWithImages.size(), 2 * atImu.size());
    std::size_t withImages = 0;
    for (const std::vector<int> &indices : framesWithImages) {
        if (indices.empty()) continue;
        withImages++;
        EXPECT_EQ(indices, (std::vector<int>{0, 1}));
    }
    // Without this, a run in which no output came with images would pass the loop above unchecked.
    EXPECT_GT(withImages, 0u);
    const Eigen::Matrix3d rotation = imuToOutput.topLeftCorner<3, 3>();
    // The output point in IMU coordinates: R x + t = 0 gives x = -Rᵀ t. A rotation keeps lengths,
    // so the point lies sqrt(0.09 + 0.01 + 0.04), about 0.374, from the IMU.
    const Eigen::Vector3d lever = -rotation.transpose() * imuToOutput.topRightCorner<3, 1>();
    for (std::size_t i = 0; i < atImu.size(); ++i) {
        const vexolan::VioOutput &a = *atImu[i];
        const vexolan::VioOutput &b = *atOutputPoint[i];
        ASSERT_EQ(a.pose.time, b.pose.time) << "output " << i;
        EXPECT_EQ(a.status, vexolan::TrackingStatus::TRACKING) << "output " << i;

        // The public orientation is the conjugate of the odometry's world-to-IMU
        // rotation: it turns IMU coordinates into world coordinates.
        const Eigen::Matrix3d imuToWorld = quaternion(a.pose.orientation).toRotationMatrix();
        Eigen::Matrix4d imuPose = Eigen::Matrix4d::Identity();
        imuPose.topLeftCorner<3, 3>() = imuToWorld;
        imuPose.topRightCorner<3, 1>() = vector(a.pose.position);
        const Eigen::Matrix4d expected = imuPose * imuToOutput.inverse();

        EXPECT_LT((vector(b.pose.position) - expected.topRightCorner<3, 1>()).norm(), 1e-9) << "output " << i;
        const Eigen::Quaterniond expectedOrientation(Eigen::Matrix3d(expected.topLeftCorner<3, 3>()));
        // q and -q are the same rotation, so the sign of the dot product is dropped. The dot
        // product is the cosine of half the angle between the two, so 1 - 1e-12 allows about
        // 2.8e-6 rad.
        EXPECT_GT(std::abs(quaternion(b.pose.orientation).dot(expectedOrientation)), 1 - 1e-12) << "output " << i;

        // The output point turns with the rig about the IMU.
        const Eigen::Vector3d arm = imuToWorld * lever;
        // Velocity of a point on a rigid body, v + ω × r. Both factors of the cross product must
        // be in world coordinates, which is why lever was turned by imuToWorld first.
        const Eigen::Vector3d expectedVelocity = vector(a.velocity) + vector(a.angularVelocity).cross(arm);
        EXPECT_LT((vector(b.velocity) - expectedVelocity).norm(), 1e-6) << "output " << i;
    }
}

// The map reaches the mapper callback of a replayed engine: with SLAM switched on
// by the configuration, and with it switched off, which the callback overrides.
TEST_F(ReplayEngineTest, MapperCallbackReceivesTheGrowingMapAndAFinalOneLast) {
    for (const std::string yaml : {"useSlam: true\n", "useSlam: false\n"}) {
        SCOPED_TRACE(yaml);
        std::vector<std::shared_ptr<const vexolan::mapping::MapperOutput>> mapperOutputs;
        int poseOutputs = 0;
        std::mutex mutex;
        vexolan::Vio::Builder vioBuilder =
            vexolan::Vio::builder().setConfigurationYAML(yaml).setMapperCallback(
                [&](std::shared_ptr<const vexolan::mapping::MapperOutput> output) {
                    std::lock_guard<std::mutex> lock(mutex);
                    mapperOutputs.push_back(std::move(output));
                });
        std::unique_ptr<vexolan::Replay> replay = vexolan::Replay::builder(recording.path(), vioBuilder).build();
        replay->setPlaybackSpeed(0);
        replay->setOutputCallback([&](std::shared_ptr<const vexolan::VioOutput>) {
            std::lock_guard<std::mutex> lock(mutex);
            poseOutputs++;
        });
        replay->runReplay();
        // The maps are inspected after the engine is destroyed, so one delivered as late as that
        // is still counted.
        replay.reset();

        EXPECT_GT(poseOutputs, 0);
        ASSERT_GE(mapperOutputs.size(), 2u);
        bool imageSeen = false;
        for (std::size_t i = 0; i < mapperOutputs.size(); ++i) {
            const vexolan::mapping::MapperOutput &output = *mapperOutputs[i];
            // Three outputs, for example, must carry the flags false, false, true.
            EXPECT_EQ(output.finalMap, i + 1 == mapperOutputs.size()) << "output " << i;
            ASSERT_TRUE(output.map) << "output " << i;
            for (const auto &entry : output.map->keyFrames) {
                ASSERT_TRUE(entry.second);
                EXPECT_EQ(entry.first, entry.second->id);
                ASSERT_TRUE(entry.second->frameSet);
                const auto &primary = entry.second->frameSet->primaryFrame;
                ASSERT_TRUE(primary);
                EXPECT_EQ(primary->depthScale, -1.0);
                if (primary->image) imageSeen = true;
            }
            const std::vector<std::int64_t> &updated = output.updatedKeyFrames;
            // adjacent_find stops at the first pair that does not rise, so reaching the end means
            // strictly increasing ids: {1, 4, 9} passes, {3, 5, 5} does not.
            EXPECT_TRUE(std::adjacent_find(updated.begin(), updated.end(),
                            [](std::int64_t a, std::int64_t b) { return a >= b; }) == updated.end())
                << "output " << i;
        }
        EXPECT_FALSE(mapperOutputs.back()->map->keyFrames.empty());
        EXPECT_TRUE(imageSeen);
    }
}

} // namespace
