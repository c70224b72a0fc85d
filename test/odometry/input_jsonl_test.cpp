/*
 * Checks the reader that turns a recording's data.jsonl into InputData records, one process() call
 * per line. Tests write their lines into a temporary folder through the fixture, build a reader on
 * it, and compare the filled records, the exception messages or the text printed to stderr with
 * exact expectations. The helpers share the fixture's folder and parameters, so lines written for
 * one reader replace those of the reader before. Where warnings matter, the capture of stderr has
 * to start before the reader runs and end after it. Messages quote line numbers, so the position
 * of a line in its list is part of what is tested.
 */
#include "odometry/input_jsonl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test/support/temporary_folder.hpp"

namespace {

using odometry::InputData;
using test_support::TemporaryFolder;
using testing::HasSubstr;

// A recording folder holding the given data.jsonl lines.
class RecordingTest : public ::testing::Test {
protected:
    // Each call writes data.jsonl anew under the same name, so a loop over cases can build one
    // reader per case and count lines from 1 every time.
    std::unique_ptr<odometry::InputI> reader(const std::vector<std::string> &lines) {
        folder.writeLines("data.jsonl", lines);
        return odometry::buildInputJSONL(folder.path(), parameters);
    }

    // Every record of the lines, each copied out of the reused record.
    std::vector<InputData> readAll(const std::vector<std::string> &lines) {
        // The reader is local and gone when this returns, so anything it prints, up to its closing
        // summary, falls inside a stderr capture placed around one call of readAll.
        auto input = reader(lines);
        std::vector<InputData> records;
        // One record is passed to every call, so a flag left standing from an earlier line would
        // show up in the later copies.
        InputData data;
        while (input->process(data)) records.push_back(data);
        return records;
    }

    // For input that must give exactly one record. EXPECT is used because the ASSERT macros return
    // without a value and do not compile in a function that returns one; an empty result therefore
    // falls back to a default record instead of indexing past the end.
    InputData readOne(const std::string &line) {
        std::vector<InputData> records = readAll({line});
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? InputData() : records[0];
    }

    TemporaryFolder folder;
    odometry::Parameters parameters;
};

// True when the record carries anything besides its time. The trigger tag and the frame number
// have no flag of their own and count as absent at -1. A new group in InputData has to be added
// here too, or the tests that expect an empty record would not notice it.
bool anyGroup(const InputData &d) {
    return d.hasAcc || d.hasGyro || d.hasAltitude || d.hasVps || d.hasFrames || d.hasImages || d.hasGnss ||
           d.hasLidar || d.hasExternalPose || d.hasPoseLine || d.hasFeatures || d.triggerTag != -1 || d.number != -1;
}

// A line of no known kind is not an error: it still gives one record, with only the time filled
// when the line has one. That covers an unknown sensor type, a trigger without a tag and a line
// that is not an object.
TEST_F(RecordingTest, LinesWithoutAKnownKindFillNothing) {
    std::vector<InputData> records = readAll({
        R"({"version":"1.0.0"})",
        R"({"number":3})",
        R"({"time":1.5,"droppedFrame":true})",
        R"({"time":2.0,"depth":{"x":1}})",
        R"({"time":2.5,"sensor":{"type":"magnetometer","values":[1,2,3]}})",
        R"({"time":3.0,"trigger":{}})",
        "[1,2]",
    });
    ASSERT_EQ(records.size(), 7u);
    // The last entry is 0 and not 3.0: a line without a time resets the field instead of keeping
    // the time of the line before.
    const std::vector<double> times = {0, 0, 1.5, 2.0, 2.5, 3.0, 0};
    for (std::size_t i = 0; i < records.size(); ++i) {
        // This also shows that the lone number 3 on the second line is not stored, since anyGroup
        // wants the number to stay -1.
        EXPECT_FALSE(anyGroup(records[i])) << "line " << i;
        EXPECT_EQ(records[i].time, times[i]) << "line " << i;
    }
}

// The accelerometer line ends in a carriage return, so a file with CRLF line ends has to read the
// same as one without.
TEST_F(RecordingTest, SensorAndTriggerLinesFillTheirGroupsOnly) {
    std::vector<InputData> records = readAll({
        R"({"time":1,"sensor":{"type":"gyroscope","values":[0.1,0.2,3]}})",
        "{\"time\":2,\"sensor\":{\"type\":\"accelerometer\",\"values\":[1,2,9.81]}}\r",
        R"({"time":3,"sensor":{"type":"altitude","values":[123.25]}})",
        // The first kind in the list decides: this is a sensor line, not a frames line.
        R"({"time":4,"sensor":{"type":"gyroscope","values":[1,1,1]},"frames":[{"cameraInd":0}],"number":0})",
        R"({"time":5,"trigger":{"tag":7}})",
    });
    ASSERT_EQ(records.size(), 5u);
    EXPECT_TRUE(records[0].hasGyro);
    EXPECT_FALSE(records[0].hasAcc);
    EXPECT_EQ(records[0].gyro, (std::array<double, 3>{0.1, 0.2, 3}));
    EXPECT_TRUE(records[1].hasAcc);
    EXPECT_FALSE(records[1].hasGyro);
    EXPECT_EQ(records[1].acc, (std::array<double, 3>{1, 2, 9.81}));
    EXPECT_TRUE(records[2].hasAltitude);
    // The altitude is held as a float; 123.25 has an exact float value, so plain equality works.
    EXPECT_EQ(records[2].altitude, 123.25f);
    EXPECT_TRUE(records[3].hasGyro);
    EXPECT_FALSE(records[3].hasFrames);
    EXPECT_EQ(records[4].triggerTag, 7);
    EXPECT_EQ(records[4].time, 5);
}

// The line lists camera 2 first, then camera 1 twice, and never camera 0. Entries go to the place
// given by cameraInd, so the list has 3 places, the highest index plus one, whatever the order in
// the line.
TEST_F(RecordingTest, FramesLineFillsCameraEntriesByIndex) {
    const InputData d = readOne(R"({"time":10,"number":4,"frames":[)"
                                R"({"cameraInd":2,"time":10.01,"width":640,"height":480,"colorFormat":"gray",)"
                                R"("cameraParameters":{"focalLength":400,"principalPointX":320,"principalPointY":null},)"
                                R"("features":[{"id":5,"point":[1.5,2.5]},{"id":6,"point":[3,4]}],)"
                                R"("depthScale":1000,"aligned":false,"depthWidth":320,"descriptorPath":"freak3/x.bin"},)"
                                R"({"cameraInd":1,"missingBitmap":true,"colorFormat":"rgba"},)"
                                R"({"cameraInd":1,"width":8,"height":6,"cameraParameters":{"focalLengthX":5,"focalLengthY":6,"focalLength":9}}]})");
    ASSERT_TRUE(d.hasFrames);
    EXPECT_EQ(d.number, 4);
    ASSERT_EQ(d.frames.size(), 3u);

    const InputData::Frame &unnamed = d.frames[0];
    // The place of a camera the line does not name takes the time of the line and keeps the
    // defaults: -1 for sizes and focal lengths, BGR for the format.
    EXPECT_EQ(unnamed.time, 10);
    EXPECT_EQ(unnamed.width, -1);
    EXPECT_EQ(unnamed.height, -1);
    EXPECT_EQ(unnamed.colorFormat, vexolan::ColorFormat::BGR);
    EXPECT_EQ(unnamed.cameraParameters.focalLengthX, -1);

    // A later entry for the same camera replaces the earlier one whole.
    const InputData::Frame &second = d.frames[1];
    // The earlier entry for camera 1 set missingBitmap and rgba, and the later one gives neither.
    // Finding the defaults here shows that the two were not merged.
    EXPECT_FALSE(second.missingBitmap);
    EXPECT_EQ(second.colorFormat, vexolan::ColorFormat::BGR);
    EXPECT_EQ(second.width, 8);
    // Without a depth size of its own, the entry takes the image size, 8 by 6.
    EXPECT_EQ(second.depthWidth, 8);
    EXPECT_EQ(second.depthHeight, 6);
    // Both focal lengths given: the single focal length is not used.
    EXPECT_EQ(second.cameraParameters.focalLengthX, 5);
    EXPECT_EQ(second.cameraParameters.focalLengthY, 6);

    const InputData::Frame &third = d.frames[2];
    // The entry's own time wins over the line's time of 10.
    EXPECT_EQ(third.time, 10.01);
    EXPECT_EQ(third.colorFormat, vexolan::ColorFormat::GRAY);
    // A single focalLength of 400 fills both axes, as no per-axis values are given.
    EXPECT_EQ(third.cameraParameters.focalLengthX, 400);
    EXPECT_EQ(third.cameraParameters.focalLengthY, 400);
    EXPECT_EQ(third.cameraParameters.principalPointX, 320);
    // A null principal point reads as not given and leaves the default of -1.
    EXPECT_EQ(third.cameraParameters.principalPointY, -1);
    ASSERT_EQ(third.features.size(), 2u);
    EXPECT_EQ(third.features[0].id, 5);
    EXPECT_EQ(third.features[0].x, 1.5f);
    EXPECT_EQ(third.features[1].y, 4.0f);
    EXPECT_TRUE(third.hasDepth);
    EXPECT_EQ(third.depthScale, 1000);
    // The recorded field says aligned and the record says unaligned, so the value is turned round
    // on the way in.
    EXPECT_TRUE(third.unalignedDepth);
    EXPECT_EQ(third.depthWidth, 320);
    // Width and height of the depth image fall back separately: the width of 320 is given, the
    // height comes from the image's 480.
    EXPECT_EQ(third.depthHeight, 480);
    EXPECT_EQ(third.descriptorPath, "freak3/x.bin");
}

// Both the gps and the rtkgps kind fill the same gnss group. The covariance is a 3x3 matrix stored
// row by row, with squared accuracies on its diagonal and zeros elsewhere.
TEST_F(RecordingTest, GnssCovarianceUsesVerticalAccuracyWhenGiven) {
    std::vector<InputData> records = readAll({
        R"({"time":1,"gps":{"latitude":60.1,"longitude":24.9,"altitude":12,"accuracy":3}})",
        R"({"time":2,"rtkgps":{"latitude":1,"longitude":2,"altitude":3,"accuracy":0.5,"verticalAccuracy":2}})",
    });
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(records[0].hasGnss);
    EXPECT_EQ(records[0].gnss.latitude, 60.1);
    EXPECT_EQ(records[0].gnss.time, 1);
    // With no vertical accuracy the one accuracy serves all three axes: 3 squared is 9.
    EXPECT_EQ(records[0].gnss.covariance, (std::array<double, 9>{9, 0, 0, 0, 9, 0, 0, 0, 9}));
    ASSERT_TRUE(records[1].hasGnss);
    // Horizontal 0.5 squared is 0.25, vertical 2 squared is 4. These squares are exact in binary,
    // so the arrays can be compared with equality.
    EXPECT_EQ(records[1].gnss.covariance, (std::array<double, 9>{0.25, 0, 0, 0, 0.25, 0, 0, 0, 4}));
}

// A recorded matrix takes precedence over the accuracy: 1.5 would have put 2.25 on the diagonal,
// while 4 and 1 are expected. Its nested rows are flattened in order.
TEST_F(RecordingTest, GnssCovarianceIsTheRecordedOneWhenPresent) {
    std::vector<InputData> records = readAll({
        R"({"time":1,"gps":{"accuracy":1.5,"altitude":3.0,"enuPositionCovariance":[[4.0,0.5,0.0],[0.5,1.0,0.0],)"
        R"([0.0,0.0,null]],"latitude":1.0,"longitude":2.0}})",
    });
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].hasGnss);
    const std::array<double, 9> &covariance = records[0].gnss.covariance;
    // The last element is left out here and checked on its own below, because NaN is not equal to
    // itself and would fail the comparison of the whole vector.
    EXPECT_EQ((std::vector<double>(covariance.begin(), covariance.end() - 1)),
        (std::vector<double>{4, 0.5, 0, 0.5, 1, 0, 0, 0}));
    // A null inside the matrix becomes NaN; it neither turns into 0 nor refuses the line.
    EXPECT_TRUE(std::isnan(covariance[8]));
}

const char *const goodGyro = R"({"time":9,"sensor":{"type":"gyroscope","values":[0.1,0.2,0.3]}})";

// The first group compares the whole message, including the x:349 and x:272 prefixes, so any
// change to the thrown text has to be repeated here. Malformed JSON has a form of its own, with
// the line quoted before its number; the other messages end in the line number followed by the
// quoted line.
TEST_F(RecordingTest, BadContentThrowsWithTheLineAndItsNumber) {
    struct Case {
        std::string line;
        std::string message;
    };
    // The indices 5 and -1 lie just outside either end of the accepted range of 0 to 4.
    const std::vector<Case> cases = {
        {R"({"time":1,"number":0,"frames":[{"cameraInd":5}]})",
            R"(x:349: field `cameraInd` is 5, outside the camera indices 0 to 4 in line 2 of data.jsonl: )"
            R"({"time":1,"number":0,"frames":[{"cameraInd":5}]})"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":-1}]})",
            R"(x:349: field `cameraInd` is -1, outside the camera indices 0 to 4 in line 2 of data.jsonl: )"
            R"({"time":1,"number":0,"frames":[{"cameraInd":-1}]})"},
        {R"({"time":1,"frames":[{"cameraInd":0}]})",
            R"(x:272: a frames line without `number` in line 2 of data.jsonl: {"time":1,"frames":[{"cameraInd":0}]})"},
        {R"({"time":1,"sensor":)", R"(Malformed JSON line: {"time":1,"sensor": (line 2 of data.jsonl))"},
        {"", "Malformed JSON line:  (line 2 of data.jsonl)"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":0,"colorFormat":"bgr"}]})",
            R"(Unsupported recorder color format bgr in line 2 of data.jsonl: )"
            R"({"time":1,"number":0,"frames":[{"cameraInd":0,"colorFormat":"bgr"}]})"},
    };
    for (const Case &c : cases) {
        // Not the last line: a cut-off last line only ends the data.
        // A good line first, so that the number counts lines, not records.
        auto input = reader({goodGyro, c.line, R"({"time":2})"});
        InputData data;
        ASSERT_TRUE(input->process(data));
        EXPECT_THAT([&] { input->process(data); }, testing::ThrowsMessage<std::runtime_error>(c.message)) << c.line;
    }
    // Wrong types and missing required members name the line.
    const std::vector<std::string> wrong = {
        R"({"time":"soon","sensor":{"type":"gyroscope","values":[1,2,3]}})",
        R"({"time":1,"sensor":{"type":3,"values":[1,2,3]}})",
        R"({"time":1,"sensor":{"type":"gyroscope","values":[1,2]}})",
        R"({"time":1,"number":0,"frames":[{"width":3}]})",
        R"({"time":1,"gps":{"latitude":1,"longitude":2,"altitude":3}})",
        R"({"time":1,"externalPose":{"position":{"x":1,"y":2,"z":3}}})",
    };
    // Here the bad line is the last one and must still throw: it is complete JSON with wrong
    // content, and only a last line that does not parse ends the data quietly.
    for (const std::string &line : wrong) {
        auto input = reader({goodGyro, line});
        InputData data;
        ASSERT_TRUE(input->process(data));
        // Only the line number and the quoted line are checked; the text in front of them is left
        // open.
        EXPECT_THAT([&] { input->process(data); },
            testing::ThrowsMessage<std::runtime_error>(HasSubstr("in line 2 of data.jsonl: " + line)))
            << line;
    }
}

// A recorder stopped in the middle of a write leaves such a line. The records before it stay
// usable, and process() reports the end of the data instead of throwing.
TEST_F(RecordingTest, ACutOffLastLineEndsTheDataWithAWarning) {
    testing::internal::CaptureStderr();
    const std::vector<InputData> records = readAll({goodGyro, R"({"time":9.1,"sensor":{"type":"gyrosc)"});
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].hasGyro);
    // The warning gives the full path of the file, unlike the exception messages, which name just
    // data.jsonl.
    EXPECT_EQ(printed, "Vexolan WARN: The last line (2) of " + folder.path() +
                           "/data.jsonl is cut off; the replay ends before it.\n");
}

// The values fail in different ways: null, the bare words NaN and -Infinity, which are not JSON,
// 1e999, which overflows a double, and 1e300, which fits a double but not the float altitude. A
// bad time counts as much as a bad value.
TEST_F(RecordingTest, SensorLinesWithoutFiniteNumbersAreSkippedWithTheirLineNumber) {
    const std::vector<std::string> bad = {
        R"({"time":1,"sensor":{"type":"gyroscope","values":[null,0,0]}})",
        R"({"time":1,"sensor":{"type":"accelerometer","values":[NaN,0,9.8]}})",
        R"({"time":1,"sensor":{"type":"gyroscope","values":[1e999,0,0]}})",
        R"({"time":1,"sensor":{"type":"gyroscope","values":[0,-Infinity,0]}})",
        R"({"time":null,"sensor":{"type":"gyroscope","values":[0,0,0]}})",
        R"({"time":1,"sensor":{"type":"altitude","values":[1e300]}})",
        R"({"time":1e999,"sensor":{"type":"accelerometer","values":[0,0,9.8]}})",
    };
    for (const std::string &line : bad) {
        testing::internal::CaptureStderr();
        const std::vector<InputData> records =
            readAll({goodGyro, line, R"({"time":10,"sensor":{"type":"gyroscope","values":[0.1,0.2,0.3]}})"});
        const std::string printed = testing::internal::GetCapturedStderr();
        ASSERT_EQ(records.size(), 3u) << line;
        // The skipped line still gives a record, an empty one, so records and lines stay in step.
        EXPECT_FALSE(anyGroup(records[1])) << line;
        EXPECT_TRUE(records[2].hasGyro) << line;
        // The bad gyroscope lines at time 1 also lie before goodGyro's time of 9, yet no warning
        // about time is expected: the check for finite numbers comes before the check of the
        // order.
        EXPECT_EQ(printed, "Vexolan WARN: Skipping line 2 of data.jsonl: sensor values that are not finite numbers.\n")
            << line;
    }
    // Only sensor lines are skipped: other lines of the same kind still end the data.
    auto input = reader({R"({"time":1,"gps":{"latitude":NaN}})", goodGyro});
    InputData data;
    // A line follows the gps line, so it cannot pass for a cut-off last line, and its NaN makes it
    // malformed.
    EXPECT_THAT([&] { input->process(data); }, testing::ThrowsMessage<std::runtime_error>(HasSubstr("Malformed")));
}

// A sample is kept when it is later than the last kept sample of the same sensor and within range.
// Dropped samples do not move that time: after 2 and the dropped 1.5, a second 2 counts as
// repeated, and after the dropped sample of 60 at time 3, the sample of 49 at time 3 is kept.
TEST_F(RecordingTest, ImuSamplesBackInTimeRepeatedOrOutOfRangeAreDropped) {
    // std::to_string writes six decimals, so 1.5 appears in the line as 1.500000; the times and
    // values used here survive that unchanged.
    const auto gyro = [](double t, double x) {
        return R"({"time":)" + std::to_string(t) + R"(,"sensor":{"type":"gyroscope","values":[)" +
               std::to_string(x) + ",0,0]}}";
    };
    const auto acc = [](double t, double z) {
        return R"({"time":)" + std::to_string(t) + R"(,"sensor":{"type":"accelerometer","values":[0,0,)" +
               std::to_string(z) + "]}}";
    };
    testing::internal::CaptureStderr();
    const std::vector<InputData> records = readAll({
        gyro(1, 0.1), gyro(2, 0.2),
        gyro(1.5, 0.3),  // back in time
        gyro(2, 0.4),    // repeated
        acc(1.5, 9.8),   // each sensor keeps its own order
        gyro(1.9, 0.5),  // back in time again: one warning, counted
        gyro(3, 60),     // beyond any gyroscope
        acc(2, -600),    // beyond any accelerometer
        gyro(3, 49), acc(3, 499),
    });
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(records.size(), 10u);
    const std::vector<bool> kept = {true, true, false, false, true, false, false, false, true, true};
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].hasGyro || records[i].hasAcc, kept[i]) << "line " << i + 1;
    EXPECT_EQ(records[8].gyro[0], 49);
    EXPECT_EQ(printed,
        "Vexolan WARN: IMU timestamp went backwards at line 3 of data.jsonl; such samples are dropped.\n"
        "Vexolan WARN: IMU timestamp repeated at line 4 of data.jsonl; such samples are dropped.\n"
        "Vexolan WARN: Dropping IMU samples beyond any IMU's range (angular rate above 50 rad/s or acceleration "
        "above 500 m/s^2), the first at line 7 of data.jsonl.\n"
        "Vexolan WARN: Dropped 2 IMU samples whose timestamp went backwards.\n"
        "Vexolan WARN: Dropped 1 IMU samples whose timestamp repeated.\n"
        "Vexolan WARN: Dropped 2 IMU samples beyond any IMU's range.\n");
}

// These fields end up in 32-bit integers, which hold -2147483648 to 2147483647. Converting a
// double beyond that range to int is undefined in C++, so the check has to come before the
// conversion, and the message names the field.
TEST_F(RecordingTest, IntegerFieldsBeyondTheirRangeAreRefusedByName) {
    struct Case {
        std::string line;
        std::string field;
    };
    const std::vector<Case> cases = {
        {R"({"time":1,"number":1e10,"frames":[{"cameraInd":0}]})", "number"},
        {R"({"time":1,"number":3000000000,"frames":[{"cameraInd":0}]})", "number"},
        {R"({"time":1,"number":-3000000000,"frames":[{"cameraInd":0}]})", "number"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":1e10}]})", "cameraInd"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":0,"width":4e10}]})", "width"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":0,"height":-1e10}]})", "height"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":0,"depthWidth":3e9}]})", "depthWidth"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":0,"depthHeight":1e300}]})", "depthHeight"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":0,"features":[{"id":1e12,"point":[1,2]}]}]})", "id"},
        {R"({"time":1,"trigger":{"tag":1e10}})", "tag"},
    };
    for (const Case &c : cases) {
        auto input = reader({c.line});
        InputData data;
        // A cameraInd of 1e10 gets this message and not the one about indices 0 to 4, so the
        // integer range is checked first.
        EXPECT_THAT([&] { input->process(data); },
            testing::ThrowsMessage<std::runtime_error>(
                "Field `" + c.field + "` is out of range in line 1 of data.jsonl: " + c.line));
    }
    // Fractions within range are still truncated.
    const InputData d = readOne(R"({"time":1,"number":7.9,"frames":[{"cameraInd":0,"width":640.5}]})");
    // Truncation goes towards zero: 7.9 gives 7 and 640.5 gives 640.
    EXPECT_EQ(d.number, 7);
    EXPECT_EQ(d.frames.at(0).width, 640);
}

// The folder exists but holds no data.jsonl, as reader() was not called. The refusal comes from
// building the reader, before any process() call.
TEST_F(RecordingTest, MissingDataFileIsRefused) {
    odometry::Parameters parameters;
    const std::string path = folder.path() + "/data.jsonl";
    EXPECT_THAT([&] { odometry::buildInputJSONL(folder.path(), parameters); },
        testing::ThrowsMessage<std::runtime_error>("Could not open " + path + "."));
}

// The five lines go through one reader, and their order matters: the vps line changes how the
// external pose after it is treated.
TEST_F(RecordingTest, ExternalPosesAndVpsPoses) {
    testing::internal::CaptureStderr();
    std::vector<InputData> records = readAll({
        // No orientation: accepted with an all-zero orientation.
        R"({"time":1,"externalPose":{"position":{"x":1,"y":2,"z":3},"positionCovariance":[[1,0,0],[0,2,0],[0,0,3]]}})",
        R"({"time":2,"externalPose":{"position":{"x":1,"y":2,"z":3},"orientation":{"y":1},"orientationVariance":0.5,"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]}})",
        R"({"time":3,"externalPose":{"orientation":{"x":0,"y":0,"z":0,"w":1},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]}})",
        R"({"time":4,"vps":{"rays":[[1,0,0],[0,1,0],[0,0,1]],"points":[[4,5,6],[7,8,9]],"pose":{"position":{"x":9,"y":8,"z":7},"orientation":{"x":0,"y":0,"z":0,"w":1}}}})",
        // After a VPS pose, recorded external poses would duplicate it.
        R"({"time":5,"externalPose":{"position":{"x":1,"y":2,"z":3},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]}})",
    });
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(records.size(), 5u);

    ASSERT_TRUE(records[0].hasExternalPose);
    const InputData::ExternalPose &first = records[0].externalPose;
    EXPECT_EQ(first.pose.time, 1);
    EXPECT_EQ(first.pose.position, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(first.pose.orientation, (std::array<double, 4>{0, 0, 0, 0}));
    // -1 marks an orientation variance that the line does not give.
    EXPECT_EQ(first.orientationVariance, -1.0);
    // The rows are flattened in order, so the 2 in the middle of the matrix lands at index 4.
    EXPECT_EQ(first.positionCovariance, (std::array<double, 9>{1, 0, 0, 0, 2, 0, 0, 0, 3}));

    // An orientation with only some of its members costs the whole pose, although position and
    // covariance are complete; leaving the orientation out altogether is accepted, as the first
    // line shows.
    EXPECT_FALSE(records[1].hasExternalPose);
    EXPECT_THAT(warnings, HasSubstr("Vexolan WARN: Invalid orientation in `externalPose` pose."));
    // A missing position warns but still gives a pose at the origin.
    EXPECT_TRUE(records[2].hasExternalPose);
    EXPECT_THAT(warnings, HasSubstr("Vexolan WARN: Missing position in `externalPose` pose."));

    const InputData &vps = records[3];
    ASSERT_TRUE(vps.hasVps);
    // Rays and points are paired by index. With three rays and two points, the third ray has no
    // partner and is left out.
    ASSERT_EQ(vps.vpsRays.size(), 2u);
    EXPECT_EQ(vps.vpsRays[1].ray, (std::array<double, 3>{0, 1, 0}));
    EXPECT_EQ(vps.vpsRays[1].point, (std::array<double, 3>{7, 8, 9}));
    ASSERT_TRUE(vps.hasExternalPose);
    // The pose inside the vps group also fills the external pose, with the time of the line. The
    // line gives no uncertainty, so a variance of 1 and an identity covariance stand in.
    EXPECT_EQ(vps.externalPose.pose.time, 4);
    EXPECT_EQ(vps.externalPose.pose.position, (std::array<double, 3>{9, 8, 7}));
    EXPECT_EQ(vps.externalPose.orientationVariance, 1.0);
    EXPECT_EQ(vps.externalPose.positionCovariance, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

    // This line has the same form as the accepted first one; only the vps pose read before it
    // makes the reader leave it empty.
    EXPECT_FALSE(anyGroup(records[4]));
}

// The rest of the line is kept character for character, and only the key output changes, to
// outputPrevious, so results stored in a recording stay distinct from new ones. A track with an
// unknown name is not passed on.
TEST_F(RecordingTest, PoseTrackLinesKeepTheirTextAndRenameEarlierOutput) {
    const std::string output = R"({"time":2,"output":{"position":{"x":1}}})";
    const std::string truth = R"({"time":2,"groundTruth":{"position":{"x":1}}})";
    std::vector<InputData> records = readAll({output, truth, R"({"time":2,"unknownTrack":{}})"});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].hasPoseLine);
    EXPECT_EQ(records[0].poseLine, R"({"time":2,"outputPrevious":{"position":{"x":1}}})");
    EXPECT_TRUE(records[1].hasPoseLine);
    EXPECT_EQ(records[1].poseLine, truth);
    EXPECT_FALSE(records[2].hasPoseLine);
}

// The rate is the difference of the frame numbers divided by the difference of the times, from the
// second frame line to the last. In the first case that is (31 - 1) / (1.1 - 0.1) = 30; starting
// from the first line would give about 28.2.
TEST_F(RecordingTest, EstimatesFrameRateFromTheSecondAndLastFrameLines) {
    auto frameLine = [](int number, double time) {
        return R"({"time":)" + std::to_string(time) + R"(,"number":)" + std::to_string(number) +
               R"(,"frames":[{"cameraInd":0}]})";
    };
    struct Case {
        std::vector<std::string> lines;
        bool known;
        double fps;
    };
    // With two lines the second is also the last, so no interval remains. In the third case the
    // broken line is passed over and (21 - 1) / (1.1 - 0.1) gives 20.
    const std::vector<Case> cases = {
        {{frameLine(0, 0.0), frameLine(1, 0.1), frameLine(2, 0.2), frameLine(31, 1.1)}, true, 30},
        {{frameLine(0, 0.0), frameLine(1, 0.1)}, false, -1},
        // A second frame line that does not parse is not counted; the next one takes its place.
        {{frameLine(0, 0.0), R"({"frames" broken)", frameLine(1, 0.1), frameLine(2, 0.2), frameLine(21, 1.1)}, true,
            20},
        // No frames pass between the second and the last line.
        {{frameLine(0, 0.0), frameLine(5, 0.1), frameLine(5, 0.2)}, false, -1},
    };
    for (const Case &c : cases) {
        auto input = reader(c.lines);
        // Starting at 0 lets the check below show that an unknown rate is written as -1 and not
        // just left alone.
        double fps = 0;
        EXPECT_EQ(input->estimateFps(fps), c.known);
        EXPECT_EQ(fps, c.fps);
    }
    // The estimate reads a stream of its own: reading starts at the first line still.
    auto input = reader({frameLine(7, 0.0), frameLine(8, 0.1), frameLine(9, 0.2)});
    double fps = 0;
    input->estimateFps(fps);
    InputData data;
    ASSERT_TRUE(input->process(data));
    // Frame number 7 belongs to the first line, so the estimate did not move the reading position.
    EXPECT_EQ(data.number, 7);
}

TEST_F(RecordingTest, RewindStartsFromTheFirstLine) {
    auto input = reader({R"({"time":1,"trigger":{"tag":1}})", R"({"time":2,"trigger":{"tag":2}})"});
    InputData data;
    ASSERT_TRUE(input->process(data));
    ASSERT_TRUE(input->process(data));
    // Reading to the end first matters: rewind() then has to bring back a reader that has already
    // reported the end of its data, not just one stopped midway.
    EXPECT_FALSE(input->process(data));
    input->rewind();
    ASSERT_TRUE(input->process(data));
    EXPECT_EQ(data.triggerTag, 1);
    EXPECT_EQ(input->getPath(), folder.path() + "/data.jsonl");
}

// The same record takes a frames line and then a gyroscope line. Flags and number are reset for
// each line, while the vectors keep their contents so that their memory can be reused.
TEST_F(RecordingTest, RefillingClearsFlagsButKeepsStorage) {
    auto input = reader({
        R"({"time":1,"number":0,"frames":[{"cameraInd":0,"features":[{"id":1,"point":[1,2]}]}]})",
        R"({"time":2,"sensor":{"type":"gyroscope","values":[1,2,3]}})",
    });
    InputData data;
    ASSERT_TRUE(input->process(data));
    ASSERT_TRUE(input->process(data));
    EXPECT_FALSE(data.hasFrames);
    EXPECT_EQ(data.number, -1);
    EXPECT_TRUE(data.hasGyro);
    // The frame of the first line is still there although hasFrames is false, so code using a
    // record must check the flag before it looks at the frames.
    ASSERT_EQ(data.frames.size(), 1u);
    EXPECT_EQ(data.frames[0].features.size(), 1u);
}

} // namespace
