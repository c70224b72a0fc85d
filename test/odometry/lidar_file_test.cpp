/*
 * Checks how lidar lines of data.jsonl are turned into points. Such a line names a scanner model
 * and a binary file of fixed-size records, and each model has its own record size, field offsets
 * and meaning of time. The tests build these files byte by byte, read them through the JSONL
 * reader, and check which points are kept and how their times relate to the line. The sizes and
 * offsets written here have to agree with the layouts the reader expects.
 */
#include "odometry/input_jsonl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test/support/temporary_folder.hpp"

namespace {

using odometry::InputData;
using test_support::TemporaryFolder;
using testing::HasSubstr;

// Builds one fixed-size little-endian record field by field.
class Record {
public:
    // The bytes start as zeros, so a field that a test does not set reads as 0.
    explicit Record(std::size_t size) : bytes(size, '\0') {}
    // Copies the raw bytes of the value, which gives little-endian fields only on a little-endian
    // machine. T sets how many bytes are written, so callers spell it out where a literal has
    // another type: a plain 9 would be stored as an int, not a float. Offset plus size must stay
    // within the record.
    template <class T>
    Record &put(std::size_t offset, T value) {
        std::memcpy(&bytes[offset], &value, sizeof(T));
        return *this;
    }
    // The layouts used here all begin with three floats, at offsets 0, 4 and 8.
    Record &xyz(float x, float y, float z) { return put(0, x).put(4, y).put(8, z); }
    std::string bytes;
};

// Records follow each other without header or separator, so the reader can find them only by the
// record size of the model.
std::string join(const std::vector<Record> &records) {
    std::string all;
    for (const Record &record : records) all += record.bytes;
    return all;
}

class LidarTest : public ::testing::Test {
protected:
    // Writes a one-line recording with its scan file and returns the record read from it. The
    // reader is built anew on each call, so a change to parameters applies from the next call on.
    InputData readScan(const std::string &model, const std::string &file, double lineTime) {
        folder.writeLines("data.jsonl", {R"({"time":)" + std::to_string(lineTime) + R"(,"lidar":{"model":")" + model +
                                         R"(","dataFile":"lidar/scan.bin"}})"});
        folder.write("lidar/scan.bin", file);
        auto input = odometry::buildInputJSONL(folder.path(), parameters);
        InputData data;
        EXPECT_TRUE(input->process(data));
        EXPECT_TRUE(data.hasLidar);
        return data;
    }

    TemporaryFolder folder;
    odometry::Parameters parameters;
};

// The time is a 32-bit count of nanoseconds at offset 12, added to the line's time: 500000000
// gives 10.0 + 0.5 = 10.5.
TEST_F(LidarTest, LivoxTimesAreOffsetsFromTheLine) {
    std::string file = join({
        Record(19).xyz(1, 2, 3).put<std::uint32_t>(12, 500000000).put<std::uint8_t>(16, 77),
        Record(19).xyz(4, 5, 6).put<std::uint32_t>(12, 250000000),
    });
    // A cut-off last record is dropped.
    file += std::string(7, '\0');
    const InputData d = readScan("Livox MID-70", file, 10.0);
    EXPECT_EQ(d.lidar.model, 0u);
    EXPECT_EQ(d.lidar.time, 10.0);
    ASSERT_EQ(d.lidar.points.size(), 2u);
    EXPECT_EQ(d.lidar.points[0].x, 1.0f);
    EXPECT_EQ(d.lidar.points[0].z, 3.0f);
    EXPECT_DOUBLE_EQ(d.lidar.points[0].time, 10.5);
    EXPECT_EQ(d.lidar.points[0].reflectivity, 77.0f);
    EXPECT_TRUE(d.lidar.points[0].valid);
    EXPECT_DOUBLE_EQ(d.lidar.points[1].time, 10.25);
    // This is the latest time and not that of the last record in the file, which is 10.25.
    EXPECT_DOUBLE_EQ(d.lidar.lastPointTime, 10.5);
}

// A point at exactly (0, 0, 0) stands for no return. The kept point is 2000000 ns after the line:
// 1.0 + 0.002 = 1.002.
TEST_F(LidarTest, OusterDropsReturnsAtTheOrigin) {
    const InputData d = readScan("Ouster OS0-64",
        join({
            Record(48).xyz(0, 0, 0).put<float>(16, 9).put<std::uint32_t>(20, 1000),
            Record(48).xyz(0, 0, 2).put<float>(16, 8).put<std::uint32_t>(20, 2000000).put<std::uint16_t>(24, 300),
        }),
        1.0);
    ASSERT_EQ(d.lidar.points.size(), 1u);
    EXPECT_EQ(d.lidar.model, 1u);
    EXPECT_EQ(d.lidar.points[0].intensity, 8.0f);
    EXPECT_EQ(d.lidar.points[0].reflectivity, 300.0f);
    EXPECT_DOUBLE_EQ(d.lidar.points[0].time, 1.002);
}

// Rings 0, 1 and 3 arrive, so one invalid point is put in for ring 2, which keeps the position of
// a point in its column equal to its ring. Three real points and one placeholder make 4.
TEST_F(LidarTest, HesaiFillsMissingRingsWithInvalidPlaceholders) {
    auto hesai = [](float x, double time, std::uint16_t ring) {
        return Record(48).xyz(x, 0, 0).put<float>(16, 5).put<double>(24, time).put<std::uint16_t>(32, ring);
    };
    const InputData d = readScan("Hesai PandarXT-32",
        join({hesai(1, 3.1, 0), hesai(2, 3.2, 1), hesai(4, 3.4, 3),
            // Outside the 32 rings of a column: skipped rather than filled up to.
            hesai(9, 3.5, 40)}),
        3.0);
    ASSERT_EQ(d.lidar.points.size(), 4u);
    EXPECT_TRUE(d.lidar.points[0].valid);
    EXPECT_TRUE(d.lidar.points[1].valid);
    EXPECT_FALSE(d.lidar.points[2].valid);
    EXPECT_EQ(d.lidar.points[2].x, 0.0f);
    // The placeholder takes the time of the point before it.
    EXPECT_EQ(d.lidar.points[2].time, 3.2);
    EXPECT_EQ(d.lidar.points[3].x, 4.0f);
    EXPECT_EQ(d.lidar.points[3].intensity, 5.0f);
    // The skipped point of ring 40 has the later time 3.5, which must not count.
    EXPECT_EQ(d.lidar.lastPointTime, 3.4);
}

// Points with zero intensity are dropped before the clock is looked at, so their times have no say
// in the shift.
TEST_F(LidarTest, RoboSenseClocksAreMovedToTheLine) {
    const InputData m1 = readScan("RoboSense M1",
        join({
            Record(32).xyz(1, 0, 0).put<float>(16, 0).put<double>(24, 99.0),
            Record(32).xyz(2, 0, 0).put<float>(16, 3).put<double>(24, 100.0),
            Record(32).xyz(3, 0, 0).put<float>(16, 3).put<double>(24, 100.5),
        }),
        5.0);
    ASSERT_EQ(m1.lidar.points.size(), 2u);
    EXPECT_EQ(m1.lidar.time, 5.0);
    // The first kept point, at 100.0 on the scanner's clock, is moved to the line's 5.0, and 100.5
    // follows to 5.5. Measured from the dropped point at 99.0, they would be 6.0 and 6.5.
    EXPECT_DOUBLE_EQ(m1.lidar.points[0].time, 5.0);
    EXPECT_DOUBLE_EQ(m1.lidar.points[1].time, 5.5);
    EXPECT_DOUBLE_EQ(m1.lidar.lastPointTime, 5.5);

    // Has to be set before the next readScan, which builds the reader that uses it.
    parameters.odometry.replayTimeOffset = 0.25;
    const InputData xyzirt = readScan("RoboSense M1 XYZIRT",
        join({
            Record(23).xyz(1, 0, 0).put<std::uint8_t>(12, 0).put<double>(15, 1.0),
            Record(23).xyz(2, 0, 0).put<std::uint8_t>(12, 9).put<double>(15, 20.5),
            Record(23).xyz(3, 0, 0).put<std::uint8_t>(12, 9).put<double>(15, 20.0),
        }),
        5.0);
    ASSERT_EQ(xyzirt.lidar.points.size(), 2u);
    EXPECT_EQ(xyzirt.lidar.model, 4u);
    // For this model the scan time comes from the points, not from the line's 5.0: the earliest
    // kept one, 20.0, plus the offset of 0.25. It is the third record in the file, so the order of
    // the records does not decide.
    EXPECT_DOUBLE_EQ(xyzirt.lidar.time, 20.25);
    EXPECT_DOUBLE_EQ(xyzirt.lidar.points[0].time, 20.75);
    EXPECT_DOUBLE_EQ(xyzirt.lidar.lastPointTime, 20.75);
    EXPECT_EQ(xyzirt.lidar.points[1].intensity, 9.0f);
}

// All three refused lines leave hasLidar unset without stopping the replay. The second names a
// file that exists, but in another folder; the third leads to an existing file inside the folder,
// but its path contains a step upwards and is refused as well.
TEST_F(LidarTest, FilesOutsideTheFolderCountAsMissingAndWarnOnce) {
    TemporaryFolder outside;
    outside.write("scan.bin", Record(19).xyz(1, 2, 3).bytes);
    folder.write("inside/scan.bin", Record(19).xyz(1, 2, 3).bytes);
    folder.writeLines("data.jsonl", {
        R"({"time":1,"lidar":{"model":"Livox MID-70","dataFile":"missing.bin"}})",
        R"({"time":2,"lidar":{"model":"Livox MID-70","dataFile":")" + outside.at("scan.bin") + R"("}})",
        R"({"time":3,"lidar":{"model":"Livox MID-70","dataFile":"inside/../inside/scan.bin"}})",
        R"({"time":4,"lidar":{"model":"Livox MID-70","dataFile":"inside/scan.bin"}})",
    });
    auto input = odometry::buildInputJSONL(folder.path(), parameters);
    InputData data;
    testing::internal::CaptureStderr();
    std::vector<bool> hasLidar;
    while (input->process(data)) hasLidar.push_back(data.hasLidar);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hasLidar, (std::vector<bool>{false, false, false, true}));
    // Only the first of the three is reported.
    EXPECT_EQ(warnings, "Vexolan WARN: Lidar data file(s) not found: " + folder.path() + "/missing.bin\n");
}

// An unknown model throws, unlike a missing file, because the record layout depends on it. The
// data file exists here, so the model alone is the cause.
TEST_F(LidarTest, UnknownModelIsRefused) {
    folder.write("scan.bin", Record(19).bytes);
    folder.writeLines("data.jsonl", {R"({"time":1,"lidar":{"model":"Velodyne","dataFile":"scan.bin"}})"});
    auto input = odometry::buildInputJSONL(folder.path(), parameters);
    InputData data;
    EXPECT_THAT([&] { input->process(data); },
        testing::ThrowsMessage<std::runtime_error>(R"(Unknown lidar model `Velodyne` in line 1 of data.jsonl: )"
                                                   R"({"time":1,"lidar":{"model":"Velodyne","dataFile":"scan.bin"}})"));
}

} // namespace
