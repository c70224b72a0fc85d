/*
 * Checks the binary map format from both sides: what the writer produces, and how the reader
 * treats good, damaged and contradictory files. Maps built through the map interface cover the
 * round trip, while a byte builder makes files the writer would not produce. Bad input has two
 * outcomes that the tests keep apart: a stream that ends early makes the reader return false,
 * whereas contradictory content is a fatal error naming the file. Loading from a path makes both
 * fatal, and a scope object can turn that into an exception.
 */
#include "slam/map_file.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "slam/map.hpp"
#include "test/slam/small_map.hpp"
#include "test/support/temporary_folder.hpp"
#include "util/error_scope.hpp"
#include "util/file_output.hpp"

namespace {

// A failed write is recorded but does not stop the test, so the caller still gets the bytes
// written so far.
std::string written(const slam::Map &map, bool includePointClouds = true) {
    std::ostringstream stream;
    EXPECT_TRUE(writeBinaryMap(map, stream, includePointClouds));
    return stream.str();
}

// Reads the bytes into a fresh map; null when the reader reports a failed stream.
std::unique_ptr<slam::Map> readBack(const std::string &bytes) {
    auto map = slam::Map::build();
    std::istringstream stream(bytes);
    // The name is only used in messages, which is why the expected errors below mention test.bin.
    if (!readBinaryMap(*map, stream, "test.bin")) return nullptr;
    return map;
}

// The small map with the parts it lacks: a second camera seen in a stereo key
// point, a loop closure, a coloured cloud with normals and an absolute pose prior.
std::unique_ptr<slam::Map> richMap() {
    slam_test::SmallMapOptions options;
    options.keyFrames = 4;
    options.pointsPerKeyFrame = 3;
    auto map = slam_test::buildSmallMap(options);
    const double pinhole[4] = {400.0, 410.0, 320.0, 240.0};
    slam::Camera &right = map->addCamera(1);
    right.pose = util::Pose(Eigen::Vector3d(-0.1, 0, 0), Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY())));
    right.model = slam::Camera::Model::build(1, pinhole, 4);
    // Camera 1 was added above, so this key point refers to a camera in the map, as the reader
    // demands.
    map->observation(2, map->observedMapPoints(2).front()).keyPoints.push_back({1, 330.5f, 250.25f});
    map->observation(2, map->observedMapPoints(2).front()).fixedDepth = true;

    slam::LoopClosure &closure = map->addLoopClosure(4, 1);
    // Normalized because the pose goes through a matrix, and only a unit quaternion comes back
    // from that as the same rotation.
    closure.relativePose = util::Pose(Eigen::Vector3d(1.5, 0.1, 0), Eigen::Quaterniond(0.9, 0.1, 0.2, 0.3).normalized());
    closure.uncertainty[3] = 0.25f;
    // Differs from 1.0 on purpose: the file has no place for the weight, and the round trip shows
    // what a loaded closure gets instead.
    closure.weight = 0.4;

    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = {Eigen::Vector3f(1, 2, 3), Eigen::Vector3f(-1, 0.5f, 4)};
    cloud->normals = {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0, 1, 0)};
    cloud->colors.addRgb(255, 0, 0);
    cloud->colors.addRgb(1, 2, 3);
    map->keyFrame(3, false).pointCloud = cloud;

    slam::PosePrior &prior = map->addPosePrior(3);
    // The kind is part of the lookup, so the prior is later found as key frame 3, kind 1.
    prior.kind = 1;
    prior.time = 12.5;
    prior.position = Eigen::Vector3d(1, 2, 3);
    // A single entry off the diagonal makes a swap of rows and columns visible.
    prior.positionCovariance(0, 1) = 0.5;
    prior.hasOrientation = true;
    prior.orientation = Eigen::Vector4d(0.1, 0.2, 0.3, 0.9);
    prior.orientationCovariance(2, 0) = 0.25;
    prior.matrix(0, 3) = 7.0f;
    return map;
}

// A quaternion and its negative are the same rotation, and one rebuilt from a stored matrix may
// have either sign. The absolute dot product is 1 in both cases.
void expectPosesNear(const util::Pose &a, const util::Pose &b) {
    EXPECT_LT((a.position - b.position).norm(), 1e-12);
    EXPECT_NEAR(std::abs(a.orientation.normalized().dot(b.orientation.normalized())), 1.0, 1e-12);
}

TEST(BinaryMapFile, AnEmptyMapIsTheVersionAndFourZeroCounts) {
    auto map = slam::Map::build();
    const std::string bytes = written(*map);
    // Eleven words of 4 bytes: the version length, its six characters and the counts of
    // descriptors, map points, cameras and key frames.
    ASSERT_EQ(bytes.size(), 44u);
    std::int32_t words[11];
    std::memcpy(words, bytes.data(), sizeof(words));
    EXPECT_EQ(words[0], 6);
    const char *version = "1.23.1";
    // Characters are stored as whole 32-bit words, not as single bytes.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(words[1 + i], version[i]);
    for (int i = 7; i < 11; ++i) EXPECT_EQ(words[i], 0);
    auto read = readBack(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->keyFrameCount() + read->mapPointCount() + read->cameraCount(), 0u);
}

TEST(BinaryMapFile, ARoundTripKeepsTheRecordsAndMovesLiveCameraIds) {
    auto map = richMap();
    auto read = readBack(written(*map));
    ASSERT_TRUE(read);

    ASSERT_EQ(read->cameraCount(), 2u);
    // Loading adds 1000000 to the camera ids 0 and 1 of a live map, so that stored cameras do not
    // collide with those of the running session.
    ASSERT_TRUE(read->hasCamera(1000000));
    ASSERT_TRUE(read->hasCamera(1000001));
    const slam::Camera &right = read->camera(1000001);
    expectPosesNear(right.pose, map->camera(1).pose);
    // The types must agree before the four parameters are read, as their number depends on the
    // model.
    ASSERT_EQ(right.model->type(), 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(right.model->parameters()[i], map->camera(1).model->parameters()[i]);

    ASSERT_EQ(read->mapPointCount(), map->mapPointCount());
    for (const auto &entry : map->mapPoints()) {
        const int id = entry.first;
        ASSERT_TRUE(read->hasMapPoint(id, false));
        EXPECT_EQ(read->mapPoint(id, false).position, entry.second.position);
        auto original = map->descriptors(id);
        auto loaded = read->descriptors(id);
        // Equal sizes are required first; after that the first descriptor of each point is
        // compared.
        ASSERT_EQ(loaded.size(), original.size());
        const auto &a = *original.begin();
        const auto &b = *loaded.begin();
        EXPECT_EQ(std::memcmp(a.getDescriptor(), b.getDescriptor(), 32), 0);
        // The viewing direction and distance are not on the descriptor interface, so the base
        // class that holds them is needed. A cast of a reference throws if the type does not fit.
        const auto &fieldsA = dynamic_cast<const slam::DescriptorObservationBase &>(a);
        const auto &fieldsB = dynamic_cast<const slam::DescriptorObservationBase &>(b);
        EXPECT_EQ(fieldsB.viewingDirection, fieldsA.viewingDirection);
        EXPECT_EQ(fieldsB.logDistance, fieldsA.logDistance);
    }

    ASSERT_EQ(read->keyFrameCount(), map->keyFrameCount());
    for (const auto &entry : map->keyFrames()) {
        const slam::KeyFrame &original = entry.second;
        const slam::KeyFrame &loaded = read->keyFrame(entry.first, false);
        EXPECT_EQ(loaded.time, original.time);
        expectPosesNear(loaded.pose, original.pose);
        expectPosesNear(loaded.vioPose, original.vioPose);
        EXPECT_EQ(loaded.vioPrior, original.vioPrior);
        // Links are compared by id because the pointers lead into different maps. 0 can stand for
        // no previous key frame, as ids are positive.
        EXPECT_EQ(loaded.previous ? loaded.previous->id : 0, original.previous ? original.previous->id : 0);
        if (original.previous) {
            const slam::PoseLink &link = read->odometryLink(original.previous->id, entry.first);
            EXPECT_EQ(link.kind, 1);
            EXPECT_EQ(link.uncertainty, map->odometryLink(original.previous->id, entry.first).uncertainty);
        }
        EXPECT_EQ(read->observedMapPoints(entry.first), map->observedMapPoints(entry.first));
        for (int pointId : map->observedMapPoints(entry.first)) {
            const slam::MapPointObservation &a = map->observation(entry.first, pointId);
            const slam::MapPointObservation &b = read->observation(entry.first, pointId);
            EXPECT_EQ(b.depth, a.depth);
            EXPECT_EQ(b.fixedDepth, a.fixedDepth);
            ASSERT_EQ(b.keyPoints.size(), a.keyPoints.size());
            for (std::size_t k = 0; k < a.keyPoints.size(); ++k) {
                // Key points must follow the shift of their cameras, or they would refer to ids
                // that are not in the map.
                EXPECT_EQ(b.keyPoints[k].cameraId, a.keyPoints[k].cameraId + 1000000);
                EXPECT_EQ(b.keyPoints[k].x, a.keyPoints[k].x);
                EXPECT_EQ(b.keyPoints[k].y, a.keyPoints[k].y);
            }
        }
    }
    EXPECT_FALSE(read->keyFrame(1, false).previous);

    ASSERT_TRUE(read->hasLoopClosure(4, 1));
    const slam::LoopClosure &closure = read->loopClosure(4, 1);
    expectPosesNear(closure.relativePose, map->loopClosure(4, 1).relativePose);
    EXPECT_EQ(closure.uncertainty, map->loopClosure(4, 1).uncertainty);
    // The original weight was 0.4. It is not stored, so a loaded closure has full weight.
    EXPECT_EQ(closure.weight, 1.0);

    const auto &cloud = read->keyFrame(3, false).pointCloud;
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->positions, map->keyFrame(3, false).pointCloud->positions);
    EXPECT_EQ(cloud->normals, map->keyFrame(3, false).pointCloud->normals);
    ASSERT_EQ(cloud->colors.size(), 2u);
    std::uint8_t rgb[3];
    cloud->colors.getRgb(1, rgb);
    EXPECT_EQ(std::vector<int>(rgb, rgb + 3), (std::vector<int>{1, 2, 3}));
    // A key frame saved without a cloud has a null pointer after loading, not an empty cloud.
    EXPECT_FALSE(read->keyFrame(2, false).pointCloud);

    const slam::PosePrior *prior = read->findPosePrior(3, 1);
    ASSERT_TRUE(prior);
    const slam::PosePrior &stored = *map->findPosePrior(3, 1);
    EXPECT_EQ(prior->time, stored.time);
    EXPECT_EQ(prior->position, stored.position);
    EXPECT_EQ(prior->positionCovariance, stored.positionCovariance);
    EXPECT_EQ(prior->hasOrientation, stored.hasOrientation);
    EXPECT_EQ(prior->orientation, stored.orientation);
    EXPECT_EQ(prior->orientationCovariance, stored.orientationCovariance);
    EXPECT_EQ(prior->matrix, stored.matrix);
    EXPECT_FALSE(read->findPosePrior(2, 1));

    // A loaded map keeps its camera ids through another save and load.
    const std::string again = written(*read);
    // The shift applies only to ids below 1000000. Camera 1000001 therefore stays as it is and
    // does not become 2000001 after a second round.
    auto twice = readBack(again);
    ASSERT_TRUE(twice);
    EXPECT_TRUE(twice->hasCamera(1000001));
    EXPECT_FALSE(twice->hasCamera(2000001));
    EXPECT_EQ(written(*twice).size(), again.size());
}

TEST(BinaryMapFile, WithoutPointCloudsNoKeyFrameGetsACloud) {
    auto map = richMap();
    const std::string withClouds = written(*map, true);
    // The three count words of a cloud are written either way, as zeros here, so the difference in
    // size is the point data alone.
    const std::string withoutClouds = written(*map, false);
    // Two points with normals and colours: 2 x 12 + 2 x 12 + 2 x 3 bytes fewer.
    EXPECT_EQ(withClouds.size() - withoutClouds.size(), 54u);
    auto read = readBack(withoutClouds);
    ASSERT_TRUE(read);
    for (const auto &entry : read->keyFrames()) EXPECT_FALSE(entry.second.pointCloud);
}

// A descriptor entry has a fixed 32 bytes and no length field, so the file could not express a
// longer one. The writer stops the process instead of cutting it short.
TEST(BinaryMapFile, WritingAMapOf64ByteDescriptorsIsRefused) {
    slam_test::SmallMapOptions options;
    options.descriptorLength = 64;
    auto map = slam_test::buildSmallMap(options);
    std::ostringstream stream;
    EXPECT_DEATH(writeBinaryMap(*map, stream, true), "Vexolan ERROR: binary map files hold 32-byte descriptors only");
}

// Little-endian bytes of a hand-made map file.
struct Bytes {
    std::string data;
    // Each writer returns the builder itself, so a record can be written as one chain in file
    // order. The type picks the width: 4, 4, 8 or 1 bytes.
    Bytes &i32(std::int32_t value) { return raw(value); }
    Bytes &f32(float value) { return raw(value); }
    Bytes &f64(double value) { return raw(value); }
    Bytes &u8(std::uint8_t value) { return raw(value); }
    // A length word, then one word per character. "1.23.1" takes 4 + 6 * 4 = 28 bytes, on which
    // the offsets further down depend.
    Bytes &version(const std::string &text) {
        i32(static_cast<std::int32_t>(text.size()));
        for (char c : text) i32(c);
        return *this;
    }
    Bytes &identityPose() {
        // In a 4 x 4 matrix of 16 values the diagonal is at 0, 5, 10 and 15, the multiples of 5.
        // The identity reads the same by rows or by columns.
        for (int i = 0; i < 16; ++i) f64(i % 5 == 0 ? 1.0 : 0.0);
        return *this;
    }
    template <class T>
    Bytes &raw(const T &value) {
        // Copies the value as it lies in memory, without padding, so the byte order is that of the
        // machine running the test.
        data.append(reinterpret_cast<const char *>(&value), sizeof(T));
        return *this;
    }
};

// The knobs of a small valid file: one descriptor, one map point, one camera and
// two key frames, the second linked to the first, seeing the point and closing a loop.
struct FileShape {
    // The index of each table entry. Indexes must be positive and unique, and the map point refers
    // to one of them.
    std::vector<std::int32_t> descriptorIndexes = {1};
    std::int32_t pointDescriptorIndex = 1;
    std::int32_t mapPointId = 5;
    // Ids as stored in the file, before the reader shifts them.
    std::vector<std::int32_t> cameraIds = {1};
    // Type 0 goes with no parameters; type 1 is a pinhole and cannot do without them.
    std::int32_t cameraModelType = 0;
    std::int32_t cameraParameterCount = 0;
    std::vector<std::int32_t> keyFrameIds = {1, 2};
    // Applies to the second key frame only. The first one is written with 0, meaning that it has
    // no predecessor.
    std::int32_t previousOfSecond = 1;
    // Has to equal the map-point id, so a case that changes that id changes this one as well.
    std::int32_t observedPoint = 5;
    std::int32_t keyPointCamera = 1;
    std::int32_t keyPointCount = 1;
    std::int32_t loopTarget = 1;
    // The cloud has one point, so 0 and 1 are the counts that fit. The same holds for the colours.
    std::int32_t normalCount = 0;
    std::int32_t colourCount = 0;
};

// Writes the sections in the order the reader expects: version, descriptors, map points, cameras,
// key frames. Counts come from the shape and are followed by that many records, so the file stays
// well formed even when its values contradict each other. A negative count writes no records.
std::string fileOf(const FileShape &shape) {
    Bytes out;
    out.version("1.23.1");
    out.i32(static_cast<std::int32_t>(shape.descriptorIndexes.size()));
    for (std::int32_t index : shape.descriptorIndexes) {
        out.i32(index);
        for (int i = 0; i < 32; ++i) out.u8(static_cast<std::uint8_t>(i));
        // An entry is the index, 32 bytes and four floats: 4 + 32 + 16 = 52 bytes.
        out.f32(0).f32(0).f32(1).f32(0.5f);
    }
    // After the count of 1, the point takes an id, three doubles, a descriptor count and one
    // index: 4 + 24 + 4 + 4 = 36 bytes.
    out.i32(1).i32(shape.mapPointId).f64(0).f64(0).f64(3).i32(1).i32(shape.pointDescriptorIndex);
    out.i32(static_cast<std::int32_t>(shape.cameraIds.size()));
    for (std::int32_t id : shape.cameraIds) {
        out.i32(id).identityPose().i32(shape.cameraModelType).i32(shape.cameraParameterCount);
        for (int i = 0; i < shape.cameraParameterCount; ++i) out.f64(1.0);
    }
    out.i32(static_cast<std::int32_t>(shape.keyFrameIds.size()));
    for (std::size_t k = 0; k < shape.keyFrameIds.size(); ++k) {
        const bool second = k == 1;
        out.i32(shape.keyFrameIds[k]).f64(0.1 * k).identityPose().identityPose().u8(1);
        out.i32(second ? shape.previousOfSecond : 0);
        // The number of links to the previous key frame. For the second key frame one link
        // follows, a relative pose and 18 uncertainty floats.
        out.i32(second ? 1 : 0);
        if (second) {
            out.identityPose();
            for (int i = 0; i < 18; ++i) out.f32(0.01f);
            // One observation: its depth, the fixed-depth flag, the point id and the number of key
            // points, each of which is a camera id and two image coordinates.
            out.i32(1).f32(3.0f).u8(0).i32(shape.observedPoint).i32(shape.keyPointCount);
            for (int i = 0; i < shape.keyPointCount; ++i) out.i32(shape.keyPointCamera).f32(0.1f).f32(0.2f);
            // One loop closure, stored with both of its ends: this key frame, then the target.
            out.i32(1).i32(shape.keyFrameIds[k]).i32(shape.loopTarget).identityPose();
            for (int i = 0; i < 18; ++i) out.f32(0.02f);
            // A cloud of one point. Normals and colours carry counts of their own, which is what
            // lets a file disagree with itself.
            out.i32(1).f32(1).f32(2).f32(3).i32(shape.normalCount);
            for (int i = 0; i < shape.normalCount; ++i) out.f32(0).f32(0).f32(1);
            out.i32(shape.colourCount);
            for (int i = 0; i < shape.colourCount; ++i) out.u8(1).u8(2).u8(3);
        } else {
            // Zero counts for observations, loop closures, cloud points, normals and colours. A
            // count added to the other branch needs a zero here too, or everything after it is
            // read at the wrong place.
            out.i32(0).i32(0).i32(0).i32(0).i32(0);
        }
        out.u8(0);
    }
    return out.data;
}

// The unchanged shape must load, otherwise the malformed cases below could fail for a reason other
// than the one they name.
TEST(BinaryMapFile, AHandMadeFileReadsWithItsCamerasMoved) {
    auto map = readBack(fileOf(FileShape{}));
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->hasCamera(1000001));
    EXPECT_FALSE(map->hasCamera(1));
    EXPECT_EQ(map->observation(2, 5).keyPoints.at(0).cameraId, 1000001);
    EXPECT_EQ(map->keyFrame(2, false).previous->id, 1);
    EXPECT_TRUE(map->hasLoopClosure(2, 1));
    EXPECT_EQ(map->keyFrame(2, false).pointCloud->positions.size(), 1u);
}

TEST(BinaryMapFile, MalformedContentIsFatalAndNamesTheFile) {
    struct Case {
        const char *name;
        // Alters a default shape, so each case states only what differs from a valid file.
        std::function<void(FileShape &)> change;
        const char *message;
    };
    // Some cases change a second field to stay consistent: with map-point id 0 the observation
    // also names 0, so the id itself is what gets refused. An unknown camera is reported by its
    // shifted id, 2 becoming 1000002, but a negative one as it is stored. Cameras 1 and 1000001
    // collide because the first is shifted onto the second.
    const std::vector<Case> cases = {
        {"unknown descriptor index", [](FileShape &s) { s.pointDescriptorIndex = 9; },
            "malformed map file test.bin: unknown descriptor index 9"},
        {"descriptor index 0", [](FileShape &s) { s.pointDescriptorIndex = 0; },
            "malformed map file test.bin: descriptor index 0 in map point 5"},
        {"repeated descriptor index", [](FileShape &s) { s.descriptorIndexes = {1, 1}; },
            "malformed map file test.bin: descriptor index repeated in the table: 1"},
        {"negative descriptor index", [](FileShape &s) { s.descriptorIndexes = {1, -4}; },
            "malformed map file test.bin: descriptor index not positive: -4"},
        {"map-point id 0", [](FileShape &s) { s.mapPointId = 0; s.observedPoint = 0; },
            "malformed map file test.bin: map-point id not positive: 0"},
        {"negative map-point id", [](FileShape &s) { s.mapPointId = -5; s.observedPoint = -5; },
            "malformed map file test.bin: map-point id not positive: -5"},
        {"repeated key frame", [](FileShape &s) { s.keyFrameIds = {2, 2}; s.previousOfSecond = 1; },
            "malformed map file test.bin: repeated key frame id 2"},
        {"key frame id 0", [](FileShape &s) { s.keyFrameIds = {0, 2}; },
            "malformed map file test.bin: key-frame id not positive: 0"},
        {"negative key frame id", [](FileShape &s) { s.keyFrameIds = {-3, 2}; s.previousOfSecond = -3; },
            "malformed map file test.bin: key-frame id not positive: -3"},
        {"dangling previous", [](FileShape &s) { s.previousOfSecond = 7; },
            "malformed map file test.bin: previous key frame not in the file 7"},
        {"dangling map point", [](FileShape &s) { s.observedPoint = 6; },
            "malformed map file test.bin: observation of unknown map point 6"},
        {"dangling camera", [](FileShape &s) { s.keyPointCamera = 2; },
            "malformed map file test.bin: key point of unknown camera 1000002"},
        {"dangling loop closure", [](FileShape &s) { s.loopTarget = 8; },
            "malformed map file test.bin: loop closure to unknown key frame 8"},
        {"shifted camera meets a stored one", [](FileShape &s) { s.cameraIds = {1, 1000001}; },
            "malformed map file test.bin: repeated camera id 1000001"},
        // Shifted, these would land on the live cameras 0 and 1 and stand in for them.
        {"camera -1000000", [](FileShape &s) { s.cameraIds = {-1000000}; s.keyPointCamera = -1000000; },
            "malformed map file test.bin: negative camera id -1000000"},
        {"camera -999999", [](FileShape &s) { s.cameraIds = {1, -999999}; },
            "malformed map file test.bin: negative camera id -999999"},
        {"key point of camera -999999", [](FileShape &s) { s.keyPointCamera = -999999; },
            "malformed map file test.bin: negative camera id -999999"},
        {"observation without key points", [](FileShape &s) { s.keyPointCount = 0; },
            "malformed map file test.bin: observation without key points of map point 5"},
        {"too many camera parameters", [](FileShape &s) { s.cameraParameterCount = 100; },
            "malformed map file test.bin: camera parameter count 100"},
        {"negative camera parameter count", [](FileShape &s) { s.cameraParameterCount = -1; },
            "malformed map file test.bin: camera parameter count -1"},
        {"unknown camera model", [](FileShape &s) { s.cameraModelType = 7; },
            "malformed map file test.bin: unknown camera model type 7"},
        {"pinhole with no parameters", [](FileShape &s) { s.cameraModelType = 1; },
            "malformed map file test.bin: camera parameter count that its model type does not have: 0"},
        {"normals for part of a cloud", [](FileShape &s) { s.normalCount = 2; },
            "malformed map file test.bin: normal count other than the point count: 2"},
        {"colours for more than the cloud", [](FileShape &s) { s.colourCount = 3; },
            "malformed map file test.bin: colour count other than the point count: 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh shape per case, so one change cannot leak into the next.
        FileShape shape;
        c.change(shape);
        // The bytes are made outside the death check, so only the reader can cause the expected
        // exit.
        const std::string bytes = fileOf(shape);
        EXPECT_DEATH(readBack(bytes), c.message);
    }
}

TEST(BinaryMapFile, AChangedVersionIsRefusedNamingBothStrings) {
    // The version must match as a whole. "1.23.10" begins with the right text and still fails, and
    // "0" has another length.
    for (const std::string version : {"1.23.2", "1.23.10", "0"}) {
        Bytes bytes;
        // Four zero counts complete the file, which leaves the version as its only fault.
        bytes.version(version).i32(0).i32(0).i32(0).i32(0);
        EXPECT_DEATH(readBack(bytes.data),
            "Vexolan ERROR: Binary map version \\(" + version + "\\) must be the same as the SDK version \\(1.23.1\\)");
    }
}

TEST(BinaryMapFile, EveryTruncationAndHugeCountFailsTheRead) {
    const std::string whole = written(*richMap());
    // Stops one byte short of the whole file, so each prefix lacks something. A cut at a section
    // border must fail too, not pass as a smaller map.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        ASSERT_FALSE(readBack(whole.substr(0, length))) << "prefix of " << length << " bytes";
    }
    // Counts far beyond what the stream holds, each the last thing in its file.
    const std::vector<std::string> hugeCounts = {
        Bytes().i32(INT_MAX).data,
        Bytes().version("1.23.1").i32(INT_MAX).data,
        Bytes().version("1.23.1").i32(0).i32(1).i32(1).f64(0).f64(0).f64(1).i32(INT_MAX).data,
        Bytes().version("1.23.1").i32(0).i32(0).i32(0).i32(INT_MAX).data,
        Bytes().version("1.23.1").i32(0).i32(0).i32(0).i32(1).i32(1).f64(0).identityPose().identityPose().u8(0)
            .i32(0).i32(0).i32(INT_MAX).data,
    };
    // The counts in turn are the version length, the descriptors, the descriptor indexes of a map
    // point, the key frames and the observations of a key frame. The reader has to report a failed
    // stream in each case, and so must not trust a count by reserving memory for about two
    // thousand million records.
    for (const std::string &bytes : hugeCounts) EXPECT_FALSE(readBack(bytes));
}

// The word at the byte offset replaced by the value.
std::string withWord(std::string bytes, std::size_t offset, std::int32_t value) {
    // The string is a copy, so the caller's bytes stay intact. The offset must leave room for four
    // bytes.
    std::memcpy(&bytes[offset], &value, sizeof(value));
    return bytes;
}

// Every file that cannot be loaded is refused with its path and what is wrong
// with it; building a session turns the refusal into an exception, never an abort.
TEST(BinaryMapFile, LoadingRefusesEveryBadFileNamingIt) {
    test_support::TemporaryFolder folder;
    const std::string whole = written(*richMap());
    const std::string small = fileOf(FileShape{});
    // Offsets in the small file: the version takes 28 bytes, a descriptor entry 52, a map point 36.
    const std::size_t descriptorCount = 28;
    // The descriptor count is at 28, this one at 28 + 4 + 52 = 84, and the camera count at 84 + 4
    // + 36 = 124. The first camera id follows at 128.
    const std::size_t mapPointCount = descriptorCount + 4 + 52;
    const std::size_t cameraCount = mapPointCount + 4 + 36;
    struct Case {
        const char *name;
        // Creates the file when its case runs and returns its path. The cases share one folder, so
        // each uses its own names.
        std::function<std::string()> make;
        std::string message;
    };
    // The cuts are placed by section: 40 bytes end 8 bytes into the first descriptor entry, after
    // the version's 28 and the count's 4. Offset 4 is the first character of the version, so
    // writing '2' there gives 2.23.1.
    const std::vector<Case> cases = {
        {"missing", [&] { return folder.at("absent.bin"); }, "for reading: no such file"},
        {"folder", [&] { std::filesystem::create_directory(folder.at("maps")); return folder.at("maps"); },
            "for reading: it is a folder, and only a file can be read here"},
        // No missing file: what is there cannot be reached.
        {"link in a loop",
            [&] {
                // Two links that point at each other, so following them never reaches a file. The
                // first may be made before its target exists.
                std::filesystem::create_symlink(folder.at("loop-b.bin"), folder.at("loop-a.bin"));
                std::filesystem::create_symlink(folder.at("loop-a.bin"), folder.at("loop-b.bin"));
                return folder.at("loop-a.bin");
            },
            "for reading: " + util::linkLoopReason()},
        {"empty", [&] { return folder.write("empty.bin", ""); }, "ends inside its version"},
        {"cut in the key frames", [&] { return folder.write("cut.bin", whole.substr(0, whole.size() - 10)); },
            "ends inside its key frames"},
        {"cut in the descriptors", [&] { return folder.write("cut2.bin", small.substr(0, 40)); },
            "ends inside its descriptor table"},
        {"other version", [&] { return folder.write("v.bin", withWord(small, 4, '2')); },
            "Binary map version (2.23.1) must be the same as the SDK version (1.23.1)"},
        {"huge descriptor count", [&] { return folder.write("d.bin", withWord(small, descriptorCount, INT_MAX)); },
            ""},
        {"huge map-point count", [&] { return folder.write("m.bin", withWord(small, mapPointCount, INT_MAX)); }, ""},
        {"huge camera count", [&] { return folder.write("c.bin", withWord(small, cameraCount, INT_MAX)); }, ""},
        {"negative camera id", [&] { return folder.write("n.bin", withWord(small, cameraCount + 4, -1000000)); },
            "negative camera id -1000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        auto map = slam::Map::build();
        try {
            // While this object lives, a fatal error is thrown instead of ending the process. It
            // belongs inside the try block, so that the earlier behaviour is back once the block
            // is left.
            util::FatalErrorsThrow refusalsThrow;
            slam::loadMap(*map, path);
            // Reached only if a bad file was accepted. It records the failure and goes on with the
            // next case.
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument &error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(path), std::string::npos) << message;
            // A plain text search, so the brackets in the version message are not escaped here,
            // unlike in the death checks.
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
    // Outside a build the same refusal ends the process with the message.
    EXPECT_DEATH(slam::loadMap(*slam::Map::build(), folder.at("absent.bin")),
        "Vexolan ERROR: failed to open " + folder.at("absent.bin") + " for reading: no such file");
    // The bytes that were cut for one of the cases load when complete, with all four key frames.
    auto map = slam::Map::build();
    slam::loadMap(*map, folder.write("whole.bin", whole));
    EXPECT_EQ(map->keyFrameCount(), 4u);
}

} // namespace
