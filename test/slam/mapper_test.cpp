/*
 * Checks how the mapper turns a SLAM map into outputs for a callback. Key frames are registered
 * with their camera frames, updateKeyFrames picks up what changed in the map, and triggerCallback
 * hands over an output, so the tests make these calls in that order. In the fixture the callback
 * runs on the output processor's thread and notes what it saw under a mutex; finish() sends the
 * final output and waits, after which the notes are compared. The last test uses a listener in
 * place of the mapper callback.
 */
#include "slam/mapper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "api/output_processor.hpp"
#include "slam/map.hpp"
#include "test/tracker/frame_fixtures.hpp"
#include "tracker/image.hpp"
#include "util/parameters.hpp"
#include "vexolan/mapping.hpp"

namespace {

using vexolan::mapping::MapperOutput;

// What the mapper callback saw of one output while it ran.
struct Seen {
    std::vector<std::int64_t> mapIds;
    std::vector<std::int64_t> updated;
    // Key-frame id -> whether its primary frame had an image.
    std::map<std::int64_t, bool> hadImage;
    std::map<std::int64_t, double> primaryX;
    bool finalMap = false;
};

// Configured frames with prepared grey images; the second camera sits 0.1 m
// to the right of the first.
struct Rig {
    explicit Rig(int count) : config(tracker::FrameSetConfig::build()) {
        frameSet.resize(count);
        tracker::Extrinsics imuToCameras;
        for (int i = 0; i < count; ++i) {
            tracker::Frame &frame = *frameSet.frames[i];
            frame.camera = test_fixtures::pinhole(300, 64, 48);
            frame.setWidth(64);
            frame.setHeight(48);
            frame.bitmap = test_fixtures::greyBitmap(64, 48, static_cast<std::uint8_t>(10 + 10 * i));
            Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
            // A point at x in the first camera is at x - 0.1 in the second, which puts the second
            // camera's centre at +0.1.
            imuToCamera(0, 3) = -0.1 * i;
            imuToCameras.push_back(imuToCamera);
        }
        // Has to be set before configure and Factory::build, since both are given these
        // parameters.
        parameters.tracker.stereoOverlapMode = 1;
        config->configure(frameSet, imuToCameras, {}, parameters);
        frameSet.config = config;
        factory = tracker::Image::Factory::build(parameters);
        // A second loop is needed because each createImage call takes the whole list of
        // extrinsics, which is complete only after the first loop, and the factory is built in
        // between.
        for (int i = 0; i < count; ++i) {
            frameSet.images[i] =
                factory->createImage(*frameSet.frames[i]->bitmap, frameSet.frames[i]->camera, 0, imuToCameras);
        }
    }

    odometry::Parameters parameters;
    std::shared_ptr<tracker::FrameSetConfig> config;
    tracker::FrameSet frameSet;
    std::unique_ptr<tracker::Image::Factory> factory;
};

// A stereo rig, a map and a mapper delivering through a real output processor
// on its own thread.
struct MapperFixture : ::testing::Test {
    MapperFixture() {
        processor = api::OutputProcessor::build(8, 8, false, true);
        processor->setMapperCallback([this](std::shared_ptr<const MapperOutput> output) {
            Seen s;
            s.finalMap = output->finalMap;
            s.updated = output->updatedKeyFrames;
            for (const auto &[id, keyFrame] : output->map->keyFrames) {
                s.mapIds.push_back(id);
                s.hadImage[id] = keyFrame->frameSet->primaryFrame->image != nullptr;
                s.primaryX[id] = keyFrame->frameSet->primaryFrame->cameraPose.pose.position.x;
            }
            // The lock is taken only now because the Seen record is local; seen and outputs are
            // shared with the test's thread.
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back(s);
            // Keeping the shared pointer lets a test look at an output again long after its
            // callback returned.
            outputs.push_back(output);
        });
        mapper = slam::Mapper::build(*processor, nullptr, rig.frameSet);
    }

    ~MapperFixture() override {
        // Members are destroyed in reverse order of declaration, which would take outputs, seen
        // and seenMutex away before the processor whose thread runs the callback that uses them.
        // Resetting the mapper and then the processor here destroys both while those members still
        // exist.
        mapper.reset();
        processor.reset();
    }

    // Puts the key frame into the map and registers it with the mapper. Time and pose are set
    // before the mapper sees it, and the time equals the id, which is why key frame 4 later shows
    // time 4.0.
    slam::KeyFrame &addKeyFrame(int id, double x = 0) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = id;
        keyFrame.pose.position = Eigen::Vector3d(x, 0, 0);
        mapper->addKeyFrame(keyFrame, rig.frameSet);
        return keyFrame;
    }

    // One regular output, then the final one; returns what the callback saw.
    std::vector<Seen> finish() {
        mapper->updateKeyFrames(*map);
        // This adds one output to those the test has triggered itself, so a single trigger before
        // finish() gives two records.
        mapper->triggerCallback(true);
        mapper->waitForCallback();
        // The result is copied while the lock is held, so the caller can read it without the
        // mutex.
        std::lock_guard<std::mutex> lock(seenMutex);
        return seen;
    }

    Rig rig{2};
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::unique_ptr<api::OutputProcessor> processor;
    std::unique_ptr<slam::Mapper> mapper;
    std::mutex seenMutex;
    std::vector<Seen> seen;
    std::vector<std::shared_ptr<const MapperOutput>> outputs;
};

TEST_F(MapperFixture, UpdatedIdsComeInIncreasingOrder) {
    // Added out of order on purpose, so that 3, 7, 12 can only come from sorting by id.
    for (int id : {7, 3, 12}) addKeyFrame(id);
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(false);
    const std::vector<Seen> s = finish();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].updated, (std::vector<std::int64_t>{3, 7, 12}));
    EXPECT_EQ(s[0].mapIds, (std::vector<std::int64_t>{3, 7, 12}));
    // Nothing changed since: the final output lists nothing.
    EXPECT_TRUE(s[1].updated.empty());
    EXPECT_TRUE(s[1].finalMap);
    EXPECT_FALSE(s[0].finalMap);
}

TEST_F(MapperFixture, RemovedKeyFrameIsListedOnceAndLeavesTheMap) {
    addKeyFrame(1);
    addKeyFrame(2);
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(false);
    map->removeKeyFrame(1, false);
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(false);
    const std::vector<Seen> s = finish();
    ASSERT_EQ(s.size(), 3u);
    // Key frame 1 is listed as updated but is no longer in the output's map. That combination is
    // how a receiver learns of a removal, and it appears in one output only.
    EXPECT_EQ(s[1].updated, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(s[1].mapIds, (std::vector<std::int64_t>{2}));
    EXPECT_TRUE(s[2].updated.empty());
}

TEST_F(MapperFixture, MovedKeyFrameIsListedWithItsNewPose) {
    addKeyFrame(1, 0.5);
    addKeyFrame(2, 0.25);
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(false);
    // Unmoved: not listed.
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(false);
    // A change in the last bit of one quaternion component counts.
    slam::KeyFrame &second = map->keyFrame(2, false);
    // nextafter(1.0, 0.0) is the largest double below 1.0, so a comparison of poses with any
    // tolerance would miss this change.
    second.pose.orientation.w() = std::nextafter(1.0, 0.0);
    map->keyFrame(1, false).pose.position.x() = 1.5;
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(false);
    const std::vector<Seen> s = finish();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_TRUE(s[1].updated.empty());
    EXPECT_EQ(s[2].updated, (std::vector<std::int64_t>{1, 2}));
    // The second output still has the old position although the map was changed afterwards: an
    // output keeps the poses it was made with, even when its callback runs later on another
    // thread.
    EXPECT_DOUBLE_EQ(s[1].primaryX.at(1), 0.5);
    EXPECT_DOUBLE_EQ(s[2].primaryX.at(1), 1.5);
    EXPECT_DOUBLE_EQ(s[2].primaryX.at(2), 0.25);
}

TEST_F(MapperFixture, ImageIsInItsFirstCallbackOnly) {
    addKeyFrame(1);
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(false);
    addKeyFrame(2);
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(false);
    const std::vector<Seen> s = finish();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_TRUE(s[0].hadImage.at(1));
    // Key frame 1 is still in the second output and only its image is gone; at() would throw if
    // the key frame itself were absent.
    EXPECT_FALSE(s[1].hadImage.at(1));
    EXPECT_TRUE(s[1].hadImage.at(2));
    EXPECT_FALSE(s[2].hadImage.at(2));
    // An output handed out is never rewritten under its reader.
    EXPECT_NE(outputs[0]->map->keyFrames.at(1)->frameSet->primaryFrame->image, nullptr);
}

TEST_F(MapperFixture, FramesCarryTheRigCamerasAndPoses) {
    addKeyFrame(4, 2.0);
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(false);
    // Waits for the final callback, after which outputs can be read here without the mutex.
    finish();
    const auto &frames = *outputs[0]->map->keyFrames.at(4)->frameSet;
    ASSERT_NE(frames.primaryFrame, nullptr);
    ASSERT_NE(frames.secondaryFrame, nullptr);
    EXPECT_EQ(frames.primaryFrame->depthScale, -1.0);
    EXPECT_EQ(frames.primaryFrame->cameraPose.pose.time, 4.0);
    // The second camera sits 0.1 m to the right of the first (x_right = x_left - 0.1).
    EXPECT_NEAR(frames.secondaryFrame->cameraPose.pose.position.x, 2.1, 1e-12);
    EXPECT_NE(frames.primaryFrame->cameraPose.camera, frames.secondaryFrame->cameraPose.camera);
}

TEST_F(MapperFixture, ShutDownWaitsForTheFinalCallbackToReturn) {
    std::atomic<bool> finalReturned{false};
    // Replaces the fixture's callback, so seen and outputs stay empty in this test. The lambda
    // refers to the local finalReturned, so the final callback must be over before the test body
    // ends.
    processor->setMapperCallback([&](std::shared_ptr<const MapperOutput> output) {
        if (!output->finalMap) return;
        // Slow enough that a wait that does not wait would be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Set as the last step after the sleep, so a true value shows that the callback ran to its
        // end and had not merely started.
        finalReturned = true;
    });
    addKeyFrame(1);
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(false);
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(true);
    mapper->waitForCallback();
    EXPECT_TRUE(finalReturned);
}

TEST(MapperTest, WithoutMapperCallbackTheListenerGetsEveryOutputAndImagesGoAtOnce) {
    std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::build(4, 4, false, true);
    Rig rig(1);
    std::vector<std::shared_ptr<const MapperOutput>> heard;
    std::vector<bool> imageWhileHeard;
    auto mapper = slam::Mapper::build(*processor, [&](std::shared_ptr<const MapperOutput> output) {
        heard.push_back(output);
        for (const auto &entry : output->map->keyFrames) {
            // Noted while the listener runs, so it tells whether the image was there at delivery
            // and not what became of it later.
            imageWhileHeard.push_back(entry.second->frameSet->primaryFrame->image != nullptr);
        }
    }, rig.frameSet);
    auto map = slam::Map::build();
    mapper->addKeyFrame(map->addKeyFrame(1), rig.frameSet);
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(false);
    mapper->updateKeyFrames(*map);
    mapper->triggerCallback(true);
    // Without a mapper callback the final output completes at once.
    mapper->waitForCallback();
    ASSERT_EQ(heard.size(), 2u);
    // There is one entry for each key frame in each output: key frame 1 has its image in the first
    // output and has lost it in the final one.
    EXPECT_EQ(imageWhileHeard, (std::vector<bool>{true, false}));
    EXPECT_TRUE(heard[1]->finalMap);
    // One tracked camera: no secondary frame.
    EXPECT_EQ(heard[0]->map->keyFrames.at(1)->frameSet->secondaryFrame, nullptr);
}

} // namespace
