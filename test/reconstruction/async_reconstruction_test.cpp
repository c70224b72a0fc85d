#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/mesh.hpp"
#include "reconstruction/reconstruction.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "test/reconstruction/room_key_frames.hpp"
#include "test/support/temporary_folder.hpp"
#include "util/parameters.hpp"

namespace {

using reconstruction::Mesh;
using reconstruction::Reconstruction;
using reconstruction_test::RoomKeyFrames;

std::shared_ptr<vexolan::mapping::MapperOutput> outputOf(const std::vector<vexolan::mapping::KeyFrame> &keyFrames) {
    auto map = std::make_shared<vexolan::mapping::Map>();
    for (const auto &keyFrame : keyFrames) map->keyFrames[keyFrame.id] = std::make_shared<vexolan::mapping::KeyFrame>(keyFrame);
    auto output = std::make_shared<vexolan::mapping::MapperOutput>();
    output->map = map;
    return output;
}

// A key frame whose frame set has a colour frame with a 4x2 RGB image of one byte value.
vexolan::mapping::KeyFrame colouredKeyFrame(const RoomKeyFrames &room, std::int64_t id, std::uint8_t fill) {
    vexolan::mapping::KeyFrame keyFrame = room.keyFrame(id, RoomKeyFrames::cameraToWorld(0, 4), 10);
    keyFrame.pointCloud = nullptr;
    auto frameSet = std::make_shared<slam::FrameSetWrapper>(*std::static_pointer_cast<const slam::FrameSetWrapper>(keyFrame.frameSet));
    auto rgb = std::make_shared<vexolan::mapping::Frame>(*frameSet->primaryFrame);
    std::shared_ptr<vexolan::Bitmap> image = vexolan::Bitmap::create(4, 2, vexolan::ColorFormat::RGB);
    std::memset(image->getMutableData(), fill, 4 * 2 * 3);
    rgb->image = image;
    frameSet->rgbFrame = rgb;
    keyFrame.frameSet = frameSet;
    return keyFrame;
}

// A fresh frame set for the key frame, as the mapper gives every output its own.
vexolan::mapping::KeyFrame inNewOutput(const vexolan::mapping::KeyFrame &keyFrame) {
    vexolan::mapping::KeyFrame copy = keyFrame;
    copy.frameSet = std::make_shared<slam::FrameSetWrapper>(*std::static_pointer_cast<const slam::FrameSetWrapper>(keyFrame.frameSet));
    return copy;
}

std::uint8_t firstByteOfColourFrame(const vexolan::mapping::MapperOutput &output, std::int64_t id) {
    return output.map->keyFrames.at(id)->frameSet->rgbFrame->image->getData()[0];
}

class AsyncReconstructionTest : public ::testing::Test {
protected:
    AsyncReconstructionTest() { parameters.slam.meshEnabled = true; }
    odometry::Parameters parameters;
    RoomKeyFrames room;
};

TEST_F(AsyncReconstructionTest, NothingIsBuiltWhenOff) {
    parameters.slam.meshEnabled = false;
    EXPECT_EQ(Reconstruction::build(parameters.slam), nullptr);
}

TEST_F(AsyncReconstructionTest, BackToBackUpdatesPublishOneWholeList) {
    const auto first = room.keyFrames(4, 3000);
    const auto second = room.keyFrames(2, 3000);
    Mesh expected, expectedFirst;
    reconstruction::SyncReconstruction::build(parameters.slam)->reconstruct(second, expected);
    reconstruction::SyncReconstruction::build(parameters.slam)->reconstruct(first, expectedFirst);
    ASSERT_FALSE(expected.empty());
    ASSERT_NE(expected.positions, expectedFirst.positions);

    auto reconstruction = Reconstruction::build(parameters.slam);
    EXPECT_EQ(reconstruction->getMesh(), nullptr);
    reconstruction->update(outputOf(first));
    reconstruction->update(outputOf(second));
    EXPECT_TRUE(reconstruction->isBusy());
    reconstruction->waitUntilIdle();
    EXPECT_FALSE(reconstruction->isBusy());
    const std::shared_ptr<Mesh> mesh = reconstruction->getMesh();
    ASSERT_NE(mesh, nullptr);
    // The worker looks for work every 20 ms, so both lists nearly always arrive
    // between two looks and only the second is built. On a loaded machine it can
    // take the first list in between; the second then arrives during that
    // rebuild and is dropped with it. Either way one whole list is built.
    const Mesh &built = mesh->positions == expectedFirst.positions ? expectedFirst : expected;
    EXPECT_EQ(mesh->positions, built.positions);
    EXPECT_EQ(mesh->faces, built.faces);
}

TEST_F(AsyncReconstructionTest, FinishingRightAfterAnUpdateBuildsAndWritesTheMesh) {
    test_support::TemporaryFolder folder;
    parameters.slam.meshOutputPath = folder.at("room.obj");
    auto reconstruction = Reconstruction::build(parameters.slam);
    reconstruction->update(outputOf(room.keyFrames(2, 3000)));
    reconstruction->finish();
    std::ifstream file(folder.at("room.obj"));
    int vertices = 0, faces = 0;
    for (std::string line; std::getline(file, line);) {
        vertices += line.rfind("v ", 0) == 0;
        faces += line.rfind("f ", 0) == 0;
    }
    EXPECT_GT(vertices, 100);
    EXPECT_GT(faces, 100);
}

TEST_F(AsyncReconstructionTest, HoldingEveryPooledMeshWarnsOnceAndGoesOn) {
    auto reconstruction = Reconstruction::build(parameters.slam);
    const auto output = outputOf({room.keyFrame(1, RoomKeyFrames::cameraToWorld(0, 4), 300)});
    std::vector<std::shared_ptr<Mesh>> held;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 102; ++i) {
        reconstruction->update(output);
        reconstruction->waitUntilIdle();
        held.push_back(reconstruction->getMesh());
    }
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    const std::string warning = "Vexolan WARN: all 100 pooled meshes are held: building an unpooled mesh\n";
    EXPECT_EQ(warnings, warning);
    EXPECT_EQ(std::set<std::shared_ptr<Mesh>>(held.begin(), held.end()).size(), held.size());
    EXPECT_EQ(held.back()->positions, held.front()->positions);
}

TEST_F(AsyncReconstructionTest, StoredColourFramesAreAttachedOnceAndDiscardedWhenTheMapDroppedThem) {
    auto reconstruction = Reconstruction::build(parameters.slam);
    const auto two = colouredKeyFrame(room, 2, 20);
    const auto five = colouredKeyFrame(room, 5, 50);
    const auto nine = colouredKeyFrame(room, 9, 90);
    reconstruction->addKeyFrame(two);
    reconstruction->addKeyFrame(five);
    // A second copy of the same key frame keeps the first.
    reconstruction->addKeyFrame(colouredKeyFrame(room, 5, 55));
    reconstruction->addKeyFrame(nine);

    // The source images change afterwards: the reconstruction holds copies.
    std::memset(const_cast<vexolan::Bitmap &>(*five.frameSet->rgbFrame->image).getMutableData(), 0, 24);
    auto output = outputOf({inNewOutput(five)});
    reconstruction->update(output);
    EXPECT_EQ(firstByteOfColourFrame(*output, 5), 50);

    // Key frame 2 is below the last map's newest id and was not in it: its copy is gone; 9 waits.
    auto later = outputOf({inNewOutput(two), inNewOutput(five), inNewOutput(nine)});
    reconstruction->update(later);
    EXPECT_EQ(firstByteOfColourFrame(*later, 2), 20);
    EXPECT_EQ(later->map->keyFrames.at(2)->frameSet->rgbFrame, two.frameSet->rgbFrame);
    EXPECT_NE(later->map->keyFrames.at(9)->frameSet->rgbFrame, nine.frameSet->rgbFrame);
    EXPECT_EQ(firstByteOfColourFrame(*later, 9), 90);
    // Attached once: the next output keeps the frame it came with.
    auto third = outputOf({inNewOutput(five)});
    reconstruction->update(third);
    EXPECT_EQ(third->map->keyFrames.at(5)->frameSet->rgbFrame, five.frameSet->rgbFrame);
}

TEST_F(AsyncReconstructionTest, AKeyFrameWithoutColourFrameIsFatal) {
    auto reconstruction = Reconstruction::build(parameters.slam);
    const auto keyFrame = room.keyFrame(1, RoomKeyFrames::cameraToWorld(0, 4), 10);
    EXPECT_DEATH(reconstruction->addKeyFrame(keyFrame), "Vexolan ERROR: x:93");
}

} // namespace
