/*
 * Feeds small hand-made recordings through the input filters and compares what comes out with
 * expected records, warnings and errors. A test wraps a source in the filter that a build function
 * returns, then pulls records one at a time or drains the filter to its end. Most sources replay a
 * list from memory; a few tests read JSON lines from a temporary folder, so that numbers and ids
 * also pass through the parser. Warnings are checked by capturing stderr around the step that
 * prints them, which is building for some filters and pulling for others.
 */
#include "odometry/input_filters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "odometry/input_jsonl.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

using odometry::InputData;
using testing::HasSubstr;

// A source that hands out fixed records and starts again on rewind.
class ListSource : public odometry::InputFilter {
public:
    // The parameter hides the member of the same name, so std::move acts on the argument and the
    // member is built from it.
    explicit ListSource(std::vector<InputData> records) : records(std::move(records)) {}
    bool process(InputData &data) final {
        // At the end of the list data is left as it was, and further calls keep returning false
        // until rewind sets next back to 0.
        if (next >= records.size()) return false;
        // The record is copied, not moved out, because a repeating filter rewinds the source and
        // reads the same list again.
        data = records[next++];
        return true;
    }
    void rewind() final { next = 0; }

private:
    std::vector<InputData> records;
    std::size_t next = 0;
};

// Builds a record with one frame and one feature whose id equals the frame number. Tests that
// renumber features can therefore tell from the id which input record an output came from.
InputData frameRecord(int number, double time) {
    InputData d;
    d.time = time;
    d.number = number;
    d.hasFrames = true;
    d.frames.emplace_back(time);
    d.frames[0].features.push_back({number, 0, 0});
    return d;
}

InputData imuRecord(double time, bool acc, bool gyro) {
    InputData d;
    d.time = time;
    d.hasAcc = acc;
    d.hasGyro = gyro;
    return d;
}

// An empty list gives an input that ends at the first call, which is enough for tests that only
// look at how a filter is built.
std::shared_ptr<odometry::InputFilter> source(std::vector<InputData> records) {
    return std::make_shared<ListSource>(std::move(records));
}

// Pulls records until the filter first returns false. The same InputData is passed to each call,
// so a filter also meets whatever the previous record left in it.
std::vector<InputData> drain(odometry::InputFilter &filter) {
    std::vector<InputData> out;
    InputData data;
    while (filter.process(data)) out.push_back(data);
    return out;
}

TEST(InputFiltersTest, RepeatShiftsLaterPassesInTimeAndFeatureIds) {
    std::vector<InputData> records;
    for (int i = 0; i < 100; ++i) records.push_back(frameRecord(i, 10.0 + 0.1 * i));
    // One record gets a tag of its own, yet the loop below expects -1 on every output, so the
    // filter has to clear it in both passes.
    records[3].triggerTag = 9;
    // The count is the total number of passes, not the number of extra ones: 100 records and a
    // count of 2 give 200.
    auto repeat = odometry::buildFilterRepeatInput(source(records), 2);
    const std::vector<InputData> out = drain(*repeat);
    ASSERT_EQ(out.size(), 200u);
    for (const InputData &d : out) EXPECT_EQ(d.triggerTag, -1);
    // The first pass is unchanged.
    EXPECT_EQ(out[99].time, records[99].time);
    EXPECT_EQ(out[99].frames[0].features[0].id, 99);
    // The second follows 0.1 ms after it, with ids past the largest of the first.
    EXPECT_DOUBLE_EQ(out[100].time, records[99].time + 0.0001);
    EXPECT_DOUBLE_EQ(out[100].frames[0].time, out[100].time);
    // Frame numbers are not shifted: the second pass starts again at 0, while its times and
    // feature ids move on.
    EXPECT_EQ(out[100].number, 0);
    // The first pass uses ids 0 to 99, a span of 100, so in the second pass id 0 becomes 100 and
    // id 99 becomes 199.
    EXPECT_EQ(out[100].frames[0].features[0].id, 100);
    EXPECT_EQ(out[199].frames[0].features[0].id, 199);

    auto once = odometry::buildFilterRepeatInput(source(records), 1);
    EXPECT_EQ(drain(*once).size(), 100u);
}

TEST(InputFiltersTest, ConsecutiveCheckWarnsAboutTheNumbering) {
    // A frames line whose pictures the image reader dropped: its frame records
    // stay, its number is gone.
    constexpr int dropped = -1;
    struct Case {
        std::vector<int> numbers;
        std::string warnings;
    };
    // A gap warning names the expected number and then the one that came: after 0 and 1 the filter
    // expects 2, so 3 gives "2 -> 3". A number below the expected one gets the other warning.
    // Numbering may start at 0 or 1 without a word. Each dropped record moves the expectation on
    // by one, so 0, dropped, 3 still leaves a gap at 2.
    const std::vector<Case> cases = {
        {{0, 1, 3}, "Vexolan WARN: Frame metadata indices are not consecutive: 2 -> 3\n"},
        {{0, 0}, "Vexolan WARN: missing / duplicate / out-of-order frame 0\n"},
        {{1, 2}, ""},
        {{2, 3}, "Vexolan WARN: First frame number is 2.\n"},
        // The reader told the drop already; the frame after it is no gap.
        {{0, dropped, 2}, ""},
        {{0, dropped, dropped, 3}, ""},
        {{0, dropped, 3}, "Vexolan WARN: Frame metadata indices are not consecutive: 2 -> 3\n"},
    };
    for (const Case &c : cases) {
        std::vector<InputData> records;
        for (int number : c.numbers) {
            records.push_back(frameRecord(number, number));
            // Only the flag is cleared. The frames list keeps its entry, which sets this record
            // apart from an IMU record, whose list is empty.
            if (number == dropped) records.back().hasFrames = false;
            // An IMU record follows each frame. It must neither warn nor count as a dropped frame,
            // or the expected numbers would run ahead.
            records.push_back(imuRecord(number, true, true));
        }
        auto check = odometry::buildFilterConsecutiveCheck(source(records));
        // The check prints while records are pulled, so the capture has to be open during the
        // drain. GetCapturedStderr also closes it, and that must happen before the next case opens
        // another, as GoogleTest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        const std::vector<InputData> out = drain(*check);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
        // The check only reports; no record is removed, whatever the numbering.
        EXPECT_EQ(out.size(), records.size());
    }
}

// The records of data.jsonl lines as the replay reads them, from a folder that
// lives as long as the reader.
struct RecordedLines {
    // The lines must be on disk before the reader is built on the folder.
    explicit RecordedLines(const std::vector<std::string> &lines) {
        folder.writeLines("data.jsonl", lines);
        reader = odometry::buildInputJSONL(folder.path(), parameters);
    }
    // Members are destroyed in reverse order, so the reader goes first, while the folder and the
    // parameters still exist. Moving reader above them would break that.
    test_support::TemporaryFolder folder;
    odometry::Parameters parameters;
    std::shared_ptr<odometry::InputFilter> reader;
};

TEST(InputFiltersTest, ConsecutiveCheckTakesNumbersAcrossTheWholeIntRange) {
    constexpr int largest = std::numeric_limits<int>::max();
    constexpr int smallest = std::numeric_limits<int>::min();
    struct Case {
        std::vector<int> numbers;
        std::string warnings;
    };
    // The number expected after the largest int is 2147483648, which an int cannot hold. With
    // wider arithmetic, 0 after the largest int counts as out of order, and so does a second
    // 2147483647. A negative first number gives no first-frame warning, and after the smallest int
    // the expected number is -2147483647.
    const std::vector<Case> cases = {
        {{largest, 0}, "Vexolan WARN: First frame number is 2147483647.\n"
                       "Vexolan WARN: missing / duplicate / out-of-order frame 0\n"},
        {{largest - 1, largest}, "Vexolan WARN: First frame number is 2147483646.\n"},
        {{largest, largest}, "Vexolan WARN: First frame number is 2147483647.\n"
                             "Vexolan WARN: missing / duplicate / out-of-order frame 2147483647\n"},
        {{smallest, largest}, "Vexolan WARN: Frame metadata indices are not consecutive: -2147483647 -> 2147483647\n"},
    };
    for (const Case &c : cases) {
        std::vector<InputData> records;
        for (int number : c.numbers) records.push_back(frameRecord(number, 0));
        auto check = odometry::buildFilterConsecutiveCheck(source(records));
        testing::internal::CaptureStderr();
        EXPECT_EQ(drain(*check).size(), records.size());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
    }

    // The same from the lines of a recording, as the default replay chain reads them.
    RecordedLines recording({R"({"time":0,"number":2147483647,"frames":[]})", R"({"time":0,"number":0,"frames":[]})"});
    auto check = odometry::buildFilterConsecutiveCheck(recording.reader);
    // The first case is repeated through the JSON reader, so the warnings must match cases[0] word
    // for word. The checks on out then show that the numbers came through parsing unchanged.
    testing::internal::CaptureStderr();
    const std::vector<InputData> out = drain(*check);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), cases[0].warnings);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].number, largest);
    EXPECT_EQ(out[1].number, 0);
}

// A frame line whose one camera sees features of these ids.
std::string featureLine(const std::vector<int> &ids) {
    std::string features;
    for (int id : ids) {
        if (!features.empty()) features += ",";
        features += R"({"id":)" + std::to_string(id) + R"(,"point":[0,0]})";
    }
    return R"({"time":0,"number":0,"frames":[{"cameraInd":0,"features":[)" + features + "]}]}";
}

TEST(InputFiltersTest, RepeatMovesEachPassPastTheLastByTheSpanOfTheIds) {
    constexpr int largest = std::numeric_limits<int>::max();
    constexpr int smallest = std::numeric_limits<int>::min();
    struct Case {
        std::vector<int> ids;
        int passes;
        // The ids of every pass, one after the other.
        std::vector<int> expected;
    };
    // The shift per pass is largest id minus smallest id plus 1. For -5, -4, -3 that is 3, so the
    // second pass is -2, -1, 0 and the third 1, 2, 3. For -1 and 2 the span is 4, which gives 3
    // and 6; the hole between the ids is kept. For the smallest int and -1 it is 2147483648, which
    // moves them to 0 and 2147483647.
    const std::vector<Case> cases = {
        {{-5, -4, -3}, 3, {-5, -4, -3, -2, -1, 0, 1, 2, 3}},
        {{7}, 3, {7, 8, 9}},
        {{-1, 2}, 2, {-1, 2, 3, 6}},
        // Spans that only 64 bits hold, carried onto the largest int.
        {{0, 1073741823}, 2, {0, 1073741823, 1073741824, largest}},
        {{smallest, -1}, 2, {smallest, -1, 0, largest}},
    };
    for (const Case &c : cases) {
        // Each case gets a recording of its own, since a reader that has been drained stands at
        // its end.
        RecordedLines recording({featureLine(c.ids)});
        auto repeat = odometry::buildFilterRepeatInput(recording.reader, c.passes);
        std::vector<int> ids;
        for (const InputData &data : drain(*repeat)) {
            for (const InputData::Feature &feature : data.frames.at(0).features) ids.push_back(feature.id);
        }
        EXPECT_EQ(ids, c.expected) << featureLine(c.ids);
    }
}

TEST(InputFiltersTest, RepeatRefusesFeatureIdsThatTheShiftWouldCarryPastTheIntRange) {
    constexpr int largest = std::numeric_limits<int>::max();
    constexpr int smallest = std::numeric_limits<int>::min();
    struct Case {
        std::vector<int> ids;
        // The id refused in the second pass and what it would become.
        int refused;
        // Wider than int because the values listed here are the ones that do not fit in an int.
        long long shifted;
    };
    // With ids 0 and 1073741824 the span is 1073741825. The 0 would still fit, so the error names
    // the second id: 1073741824 + 1073741825 = 2147483649. With the smallest and largest int the
    // span is 4294967296, and already the first id lands on 2147483648.
    const std::vector<Case> cases = {
        {{largest}, largest, 2147483648LL},
        {{0, 1073741824}, 1073741824, 2147483649LL},
        {{smallest, 0}, 0, 2147483649LL},
        {{smallest, largest}, smallest, 2147483648LL},
    };
    for (const Case &c : cases) {
        RecordedLines recording({featureLine(c.ids)});
        auto repeat = odometry::buildFilterRepeatInput(recording.reader, 2);
        InputData data;
        // The first pass needs no shift and goes through even when a second one is impossible. The
        // refusal comes when the first record of the second pass is pulled, not when the filter is
        // built.
        ASSERT_TRUE(repeat->process(data));
        ASSERT_EQ(data.frames.at(0).features.at(0).id, c.ids[0]);
        try {
            repeat->process(data);
            ADD_FAILURE() << "the second pass of " << featureLine(c.ids) << " was not refused";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()),
                "Cannot repeat the recording: feature id " + std::to_string(c.refused) + " of frame 0 would become " +
                    std::to_string(c.shifted) + " in pass 2, past the largest feature id (2147483647).");
        }
    }
}

TEST(InputFiltersTest, FrameAndImuStepsThinOnlyTheirGroups) {
    std::vector<InputData> records;
    for (int i = 0; i < 7; ++i) {
        InputData d = frameRecord(i, i);
        d.hasGyro = true;
        records.push_back(d);
    }
    // This record has hasFrames set but the number -1. Had the filter let its frames through, -1
    // would turn up in the kept list below.
    InputData unnumbered = frameRecord(-1, 8);
    records.push_back(unnumbered);
    // With a step of 3 the frames numbered 0, 3 and 6 stay. The other records are still handed
    // out, with only their frames switched off, so the count remains 8.
    auto frames = odometry::buildFilterFrameSub(source(records), 3);
    const std::vector<InputData> out = drain(*frames);
    ASSERT_EQ(out.size(), 8u);
    std::vector<int> kept;
    for (const InputData &d : out) {
        if (d.hasFrames) kept.push_back(d.number);
        // The record numbered -1 was made without gyroscope data, so it is left out of the check
        // that thinning frames keeps the gyroscope flag.
        if (d.number >= 0) {
            EXPECT_TRUE(d.hasGyro);
        }
    }
    EXPECT_EQ(kept, (std::vector<int>{0, 3, 6}));

    std::vector<InputData> imu;
    // Accelerometer data is on all six records but gyroscope data only on the even ones, so the
    // two groups need separate counters to give the results below.
    for (int i = 0; i < 6; ++i) imu.push_back(imuRecord(i, true, i % 2 == 0));
    auto thinned = odometry::buildFilterImuSub(source(imu), 2);
    std::vector<bool> acc, gyro;
    for (const InputData &d : drain(*thinned)) {
        acc.push_back(d.hasAcc);
        gyro.push_back(d.hasGyro);
    }
    // A step of 2 keeps the first, third and fifth accelerometer sample, which are records 0, 2
    // and 4. Of the three gyroscope samples it keeps the first and third, in records 0 and 4.
    EXPECT_EQ(acc, (std::vector<bool>{true, false, true, false, true, false}));
    // Gyroscope samples are counted on their own: records 0, 2, 4 carry them.
    EXPECT_EQ(gyro, (std::vector<bool>{true, false, false, false, true, false}));

    // A step of 0 ends the process instead of throwing. The death test therefore makes the call in
    // a child process and looks for the pattern in its stderr.
    EXPECT_DEATH(odometry::buildFilterFrameSub(source({}), 0), "Vexolan ERROR: x:189");
    EXPECT_DEATH(odometry::buildFilterImuSub(source({}), 0), "Vexolan ERROR: x:215");
}

TEST(InputFiltersTest, SkipUntilEmptiesTheStartOfTheData) {
    std::vector<InputData> records = {imuRecord(9.9, true, false)};
    for (int i = 0; i < 8; ++i) {
        records.push_back(frameRecord(i, 10.0 + 0.5 * i));
        records.push_back(imuRecord(10.1 + 0.5 * i, true, true));
    }
    // The limit counts from the first framed record, at 10.0, and not from the IMU record at 9.9
    // before it. Records from 12.0 on pass, with 12.0 itself included.
    auto skip = odometry::buildFilterSkipUntil(source(records), 2.0);
    const std::vector<InputData> out = drain(*skip);
    // Skipped records are not removed but handed out empty with time 0, so the count equals that
    // of the input.
    ASSERT_EQ(out.size(), records.size());
    for (const InputData &d : out) {
        const bool passes = d.time >= 12.0;
        EXPECT_EQ(d.hasFrames || d.hasAcc, passes) << "record at " << d.time;
        if (!passes) {
            EXPECT_EQ(d.time, 0.0);
        }
    }

    // A first framed record at time 0 leaves the reference unset; the next one sets it.
    auto fromZero = odometry::buildFilterSkipUntil(source({frameRecord(0, 0.0), frameRecord(1, 1.0),
                                                       frameRecord(2, 1.5), frameRecord(3, 2.0)}),
        1.0);
    // The reference becomes 1.0, from the second frame. The one at 1.5 is then only 0.5 into the
    // data and is emptied, while the one at 2.0 reaches the limit of 1.0 exactly and passes.
    std::vector<bool> framed;
    for (const InputData &d : drain(*fromZero)) framed.push_back(d.hasFrames);
    EXPECT_EQ(framed, (std::vector<bool>{false, false, false, true}));
}

TEST(InputFiltersTest, MaxFramesEndsTheInputAfterTheLimit) {
    std::vector<InputData> records = {imuRecord(0, true, true)};
    for (int i = 0; i < 5; ++i) {
        records.push_back(frameRecord(i, i));
        records.push_back(imuRecord(i + 0.5, true, true));
    }
    // The leading IMU record plus three pairs of frame and IMU make 7 records. The fourth frame is
    // not handed out.
    auto three = odometry::buildFilterMaxFrames(source(records), 3);
    // The records after the third frame pass until the fourth frame ends the input.
    EXPECT_EQ(drain(*three).size(), 7u);
    // A limit of 0 does not mean unlimited: the leading IMU record passes and the first frame ends
    // the input.
    auto none = odometry::buildFilterMaxFrames(source(records), 0);
    EXPECT_EQ(drain(*none).size(), 1u);
}

InputData imageRecord(const std::vector<cv::Mat> &images) {
    InputData d = frameRecord(0, 0);
    // Gives each image a frame at the same index. The first keeps the feature from frameRecord;
    // added ones have only their time, 0.
    d.frames.resize(images.size(), InputData::Frame(0));
    d.hasImages = true;
    for (std::size_t i = 0; i < images.size(); ++i) {
        auto bitmap = util::Bitmap::createEmpty();
        // The clone gives the record pixels of its own, so a filter that works in place cannot
        // alter the matrix that the test compares against later.
        bitmap->getOpenCvMat() = images[i].clone();
        d.images[static_cast<int>(i)] = std::move(bitmap);
    }
    return d;
}

TEST(InputFiltersTest, MatchIntensitiesMakesImagesGreyAndMatched) {
    cv::Mat dark(4, 4, CV_8UC1), bright, colour;
    // The values run from 10 to 85. Doubled and raised by 20 they become 40 to 190, so nothing is
    // cut off at 255 and the change can be undone exactly.
    for (int i = 0; i < 16; ++i) dark.at<std::uint8_t>(i / 4, i % 4) = static_cast<std::uint8_t>(10 + 5 * i);
    bright = dark * 2 + 20;
    cv::Mat channels[] = {bright, bright, bright};
    // Three equal channels turn back into the values of bright when converted to grey, so the
    // colour image is also a linear brightening of dark.
    cv::merge(channels, 3, colour);

    odometry::TrackerParameters parameters;
    // With the stereo flag set, the second image is matched to the first, so the colour image has
    // to come out as one channel equal to dark.
    auto stereo = odometry::buildFilterMatchIntensities(source({imageRecord({dark, colour})}), true, parameters);
    InputData d;
    ASSERT_TRUE(stereo->process(d));
    const cv::Mat &second = d.images.at(1)->getOpenCvMat();
    ASSERT_EQ(second.type(), CV_8UC1);
    EXPECT_EQ(cv::norm(second, dark, cv::NORM_INF), 0.0) << "a linear brightening is undone";
    EXPECT_EQ(d.frames[0].colorFormat, vexolan::ColorFormat::GRAY);
    EXPECT_EQ(d.frames[1].colorFormat, vexolan::ColorFormat::GRAY);

    // One image only: stereo matching leaves it as it is.
    auto single = odometry::buildFilterMatchIntensities(source({imageRecord({colour})}), true, parameters);
    ASSERT_TRUE(single->process(d));
    EXPECT_EQ(d.images.at(0)->getOpenCvMat().type(), CV_8UC3);

    // Temporal matching pulls each frame toward the previous matched one.
    parameters.replayIntensityMatching = 1.0;
    auto temporal = odometry::buildFilterMatchIntensities(
        source({imageRecord({dark}), imageRecord({bright}), imageRecord({colour})}), false, parameters);
    const std::vector<InputData> out = drain(*temporal);
    ASSERT_EQ(out.size(), 3u);
    for (const InputData &record : out) {
        const cv::Mat &image = record.images.at(0)->getOpenCvMat();
        ASSERT_EQ(image.type(), CV_8UC1);
        EXPECT_EQ(cv::norm(image, dark, cv::NORM_INF), 0.0);
        EXPECT_EQ(record.frames[0].colorFormat, vexolan::ColorFormat::GRAY);
    }

    // Images without the frame record they update are refused.
    InputData orphan = imageRecord({dark});
    orphan.frames.clear();
    auto refusing = odometry::buildFilterMatchIntensities(source({orphan}), false, parameters);
    EXPECT_THROW(refusing->process(d), std::out_of_range);
}

// Every kind of data, so that a pause shows which groups it removes.
InputData fullRecord(double time) {
    InputData d = frameRecord(0, time);
    d.hasAcc = d.hasGyro = d.hasGnss = d.hasLidar = d.hasExternalPose = d.hasPoseLine = d.hasFeatures = true;
    d.hasImages = true;
    // No window for a single kind of data in the pause test clears this flag, so it shows whether
    // such a window touches more than it names.
    d.hasAltitude = true;
    return d;
}

TEST(InputFiltersTest, PauseDataAppliesItsWindowsAfterTheFirstFrame) {
    // A record before the first frame, then records every half second from offset 0 to 70.
    const double firstFrame = 100.0;
    std::vector<InputData> records;
    // This record lies 10 seconds before the first frame, where no window can apply yet. It is
    // expected back unchanged in each case.
    InputData early = imuRecord(90.0, true, true);
    early.hasGnss = true;
    records.push_back(early);
    // Steps of half a second are exact in binary, so records fall precisely on the window limits
    // and show whether the limits belong to the window.
    for (int k = 0; k <= 140; ++k) records.push_back(fullRecord(firstFrame + 0.5 * k));

    using Edit = std::function<void(double offset, InputData &record)>;
    struct Case {
        std::string windows;
        // Reworks a copy of an input record as the filter should; the offset is from the first frame.
        Edit expected;
        // Offset after which the input ends; infinite: never.
        double endsAfter;
        std::string warnings;
    };
    const double never = std::numeric_limits<double>::infinity();
    // Both limits lie outside the window: for gyro,10,20 the records at 10 and 20 keep their data
    // and those from 10.5 to 19.5 lose it.
    auto inside = [](double offset, double start, double end) { return offset > start && offset < end; };
    // A group is a kind followed by pairs of start and end, and colons separate groups. An end
    // written as "end" or -1 leaves the window open. For kind "all", an open window ends the
    // input, with the record at exactly 30 still handed out, while a closed one keeps the records
    // but empties them. A kind plus pairs makes an odd number of tokens, so "gps,1" is reported
    // for its count, not its kind.
    const std::vector<Case> cases = {
        {"gyro,10,20", [&](double o, InputData &d) { if (inside(o, 10, 20)) d.hasGyro = false; }, never, ""},
        {"imu,5,6,10,end",
            [&](double o, InputData &d) {
                if (inside(o, 5, 6) || o > 10) d.hasAcc = d.hasGyro = false;
            },
            never, ""},
        {"acc,5,6,10,-1",
            [&](double o, InputData &d) {
                if (inside(o, 5, 6) || o > 10) d.hasAcc = false;
            },
            never, ""},
        {"all,30,end", [](double, InputData &) {}, 30.0, ""},
        {"all,30,40", [&](double o, InputData &d) { if (inside(o, 30, 40)) d.resetForRefill(); }, never, ""},
        {"frames,0,1",
            [&](double o, InputData &d) {
                if (inside(o, 0, 1)) d.hasFrames = d.hasImages = false;
            },
            never, ""},
        {"gnss,1,2:gnss,5,6",
            [&](double o, InputData &d) {
                if (inside(o, 1, 2) || inside(o, 5, 6)) d.hasGnss = false;
            },
            never, ""},
        {"externalPose,1,3:jsonl,2,4:features,3,5:lidar,4,6",
            [&](double o, InputData &d) {
                if (inside(o, 1, 3)) d.hasExternalPose = false;
                if (inside(o, 2, 4)) d.hasPoseLine = false;
                if (inside(o, 3, 5)) d.hasFeatures = false;
                if (inside(o, 4, 6)) d.hasLidar = false;
            },
            never, ""},
        // Malformed groups warn, and the rest still applies.
        {"gps,1:camera,1,2:acc,5,3:gyro,1,2",
            [&](double o, InputData &d) { if (inside(o, 1, 2)) d.hasGyro = false; }, never,
            "Vexolan WARN: Failed parsing -pauseData type `gps,1`. Expected odd number of tokens.\n"
            "Vexolan WARN: Failed to parse -pauseData sensor kind `camera`.\n"
            "Vexolan WARN: -pauseData end time 3.000000 before start time 5.000000 for `acc`.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.windows);
        // The window text is parsed while the filter is built, so the capture covers that call
        // alone and is closed before the drain.
        testing::internal::CaptureStderr();
        auto pause = odometry::buildFilterPauseData(source(records), c.windows);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
        const std::vector<InputData> out = drain(*pause);

        // The expected output is worked out from the input by the case's own rule. Each record is
        // copied before the edit, because the following cases use the same list.
        std::vector<InputData> expected = {records[0]};
        for (std::size_t i = 1; i < records.size(); ++i) {
            const double offset = records[i].time - firstFrame;
            if (offset > c.endsAfter) break;
            InputData d = records[i];
            c.expected(offset, d);
            expected.push_back(d);
        }
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(i);
            // The flags are compared one by one, so a failure names the group of data that is
            // wrong; the two traces add the window text and the record index.
            const InputData &a = out[i], &b = expected[i];
            EXPECT_EQ(a.time, b.time);
            EXPECT_EQ(a.hasAcc, b.hasAcc);
            EXPECT_EQ(a.hasGyro, b.hasGyro);
            EXPECT_EQ(a.hasFrames, b.hasFrames);
            EXPECT_EQ(a.hasImages, b.hasImages);
            EXPECT_EQ(a.hasGnss, b.hasGnss);
            EXPECT_EQ(a.hasLidar, b.hasLidar);
            EXPECT_EQ(a.hasExternalPose, b.hasExternalPose);
            EXPECT_EQ(a.hasPoseLine, b.hasPoseLine);
            EXPECT_EQ(a.hasFeatures, b.hasFeatures);
            EXPECT_EQ(a.hasAltitude, b.hasAltitude);
        }
    }
}

TEST(InputFiltersTest, PauseDataRefusesTimesThatAreNotNumbers) {
    // The trailing space makes this token differ from "end", so it is read as a number and fails.
    // Unlike a malformed group, which only warns, a bad time throws while the filter is built.
    EXPECT_THROW(odometry::buildFilterPauseData(source({}), "gyro,1,end "), std::invalid_argument);
    EXPECT_THROW(odometry::buildFilterPauseData(source({}), "gyro,x,2"), std::invalid_argument);
    // 1e999 is a well-formed number but too large for a double, hence the different exception.
    EXPECT_THROW(odometry::buildFilterPauseData(source({}), "gyro,1,1e999"), std::out_of_range);
}

TEST(InputFiltersTest, PauseDataAppliesToTheFirstPassOfARepeatOnly) {
    std::vector<InputData> records;
    for (int k = 0; k < 10; ++k) records.push_back(fullRecord(1.0 + k));
    auto repeat = odometry::buildFilterRepeatInput(source(records), 2);
    // The pause wraps the repeat and so sees shifted times. The first frame is at 1.0 and the
    // second pass starts at 10.0001, an offset of about 9, which is already past the window from 2
    // to 5.
    auto pause = odometry::buildFilterPauseData(std::move(repeat), "gnss,2,5");
    const std::vector<InputData> out = drain(*pause);
    ASSERT_EQ(out.size(), 20u);
    int cleared = 0;
    for (const InputData &d : out) cleared += d.hasGnss ? 0 : 1;
    EXPECT_EQ(cleared, 2) << "offsets 3 and 4 of the first pass";
}

TEST(InputFiltersTest, GnssPauseTogglesGnssAndExternalPoses) {
    std::vector<InputData> records(4, fullRecord(1.0));
    auto pause = odometry::buildInputFilterGnssPause(source(records));
    InputData d;
    ASSERT_TRUE(pause->process(d));
    EXPECT_TRUE(d.hasGnss && d.hasExternalPose);
    // toggle returns the new state: true when the pause is now on. The filter starts switched off,
    // as the first record showed.
    EXPECT_TRUE(pause->toggle());
    ASSERT_TRUE(pause->process(d));
    EXPECT_FALSE(d.hasGnss);
    EXPECT_FALSE(d.hasExternalPose);
    EXPECT_TRUE(d.hasAcc && d.hasGyro && d.hasFrames && d.hasLidar);
    EXPECT_FALSE(pause->toggle());
    ASSERT_TRUE(pause->process(d));
    EXPECT_TRUE(d.hasGnss && d.hasExternalPose);
}

TEST(InputFiltersTest, SimulatedOcclusionDarkensCopiesOfTheImages) {
    cv::Mat image(2, 2, CV_8UC1);
    image.at<std::uint8_t>(0, 0) = 200;
    image.at<std::uint8_t>(0, 1) = 9;
    image.at<std::uint8_t>(1, 0) = 255;
    image.at<std::uint8_t>(1, 1) = 30;
    InputData framed = imageRecord({image, image});
    // Copying a cv::Mat shares its pixels, so darkening that picture in place would be visible
    // through this copy.
    const cv::Mat original = framed.images.at(0)->getOpenCvMat();
    InputData plain = imuRecord(1.0, true, false);

    auto occlusion = odometry::buildInputFilterSimulatedOcclusion(source({framed, plain, framed}));
    EXPECT_TRUE(occlusion->toggle());
    InputData d;
    ASSERT_TRUE(occlusion->process(d));
    for (int camera : {0, 1}) {
        const cv::Mat &dark = d.images.at(camera)->getOpenCvMat();
        ASSERT_EQ(dark.type(), CV_8UC1);
        // The expected values are a twentieth of the input, rounded rather than cut off: 200 gives
        // 10, 9 gives 0 from 0.45, 255 gives 13 from 12.75 and 30 gives 2 from 1.5.
        EXPECT_EQ(dark.at<std::uint8_t>(0, 0), 10);
        EXPECT_EQ(dark.at<std::uint8_t>(0, 1), 0);
        EXPECT_EQ(dark.at<std::uint8_t>(1, 0), 13);
        EXPECT_EQ(dark.at<std::uint8_t>(1, 1), 2);
    }
    // The decoded picture, which the source hands out again, is untouched.
    EXPECT_EQ(original.at<std::uint8_t>(0, 0), 200);
    // With the occlusion still on, a record without images passes and gains none.
    ASSERT_TRUE(occlusion->process(d));
    EXPECT_TRUE(d.images.empty());
    EXPECT_TRUE(d.hasAcc);
    EXPECT_FALSE(occlusion->toggle());
    ASSERT_TRUE(occlusion->process(d));
    EXPECT_EQ(d.images.at(0)->getOpenCvMat().at<std::uint8_t>(0, 0), 200);
}

TEST(InputFiltersTest, TogglesFromAnotherThreadLoseNoRecord) {
    std::vector<InputData> records;
    for (int k = 0; k < 4000; ++k) records.push_back(fullRecord(1.0 + k));
    auto pause = std::shared_ptr<odometry::InputFilterGnssPause>(odometry::buildInputFilterGnssPause(source(records)));
    std::atomic<int> toggles{0};
    // The thread uses pause and toggles by reference, so it must be joined before either goes out
    // of scope.
    std::thread toggler([&] {
        for (int i = 0; i < 1000; ++i) {
            pause->toggle();
            toggles++;
        }
    });
    std::size_t count = 0;
    InputData d;
    while (pause->process(d)) {
        // A flip may fall between any two records but must not split one: both flags are cleared
        // or neither is. EXPECT is used because an ASSERT would leave the test before the join,
        // and destroying a running std::thread ends the program.
        EXPECT_EQ(d.hasGnss, d.hasExternalPose);
        count++;
    }
    // Joining first makes sure that all 1000 flips are done before the count and the final state
    // are read.
    toggler.join();
    EXPECT_EQ(count, records.size());
    EXPECT_EQ(toggles.load(), 1000);
    // An even number of flips leaves the filter off.
    EXPECT_TRUE(pause->toggle());
}

// A FREAK file record in the given layout: descriptor bytes from seed, then x, y, the id and the level.
std::string freakRecord(int layout, std::uint8_t seed, float x, float y, std::uint32_t id, float level) {
    // The layouts share their first 76 bytes: 64 of descriptor, then x, y and the id at 4 bytes
    // each. They differ after that, so the total is 78, 96 or 84 bytes.
    std::string bytes(layout == 1 ? 78 : layout == 0 ? 96 : 84, '\0');
    for (int i = 0; i < 64; ++i) bytes[i] = static_cast<char>(seed + i);
    std::memcpy(&bytes[64], &x, 4);
    std::memcpy(&bytes[68], &y, 4);
    std::memcpy(&bytes[72], &id, 4);
    if (layout == 1) {
        bytes[76] = 1;  // not read
        // The level is one unsigned byte here. Going through uint8_t first keeps values such as
        // 200 and 255 intact, which a signed char cannot represent.
        bytes[77] = static_cast<char>(static_cast<std::uint8_t>(level));
    } else if (layout == 0) {
        std::memcpy(&bytes[76], &level, 4);
        bytes[80] = 7;  // not read
    } else {
        bytes[76] = 7;  // not read
        std::memcpy(&bytes[80], &level, 4);  // the detector's score
    }
    return bytes;
}

// Framed records with an (empty) image per camera; descriptorPaths[r][c] names frame c's file.
std::vector<InputData> framedRecords(const std::vector<std::vector<std::string>> &descriptorPaths) {
    // Each row gives a framed record followed by an IMU record, so row r is found at index 2 * r
    // in the output.
    std::vector<InputData> records;
    for (std::size_t r = 0; r < descriptorPaths.size(); ++r) {
        InputData d = frameRecord(static_cast<int>(r), 1.0 + r);
        // The number of cameras follows the length of the row, so rows of one test may differ.
        d.frames.resize(descriptorPaths[r].size(), InputData::Frame(1.0 + r));
        d.hasImages = true;
        for (std::size_t c = 0; c < descriptorPaths[r].size(); ++c) {
            d.frames[c].descriptorPath = descriptorPaths[r][c];
            d.images[static_cast<int>(c)] = util::Bitmap::createEmpty();
        }
        records.push_back(d);
        records.push_back(imuRecord(1.5 + r, true, true));
    }
    return records;
}

void expectFeature(const odometry::FreakDescriptorFeature &f, std::uint8_t seed, float x, float y, std::uint32_t id,
    float level, float score) {
    for (int i = 0; i < 64; ++i) EXPECT_EQ(f.descriptor[i], static_cast<std::uint8_t>(seed + i));
    EXPECT_EQ(f.x, x);
    EXPECT_EQ(f.y, y);
    // The id is stored in the feature as raw bytes and is copied out before comparing, which
    // avoids reading them through a pointer of another type.
    std::uint32_t value;
    std::memcpy(&value, f.value, 4);
    EXPECT_EQ(value, id);
    EXPECT_EQ(f.level, level);
    // The score is compared bit by bit, so even a rounding in the last place would fail.
    EXPECT_EQ(std::memcmp(&f.score, &score, 4), 0);
}

TEST(InputFiltersTest, FreakParserReadsNumberedFilesInThePaddedLayout) {
    test_support::TemporaryFolder folder;
    // File 00000004 in freak1 belongs to the first camera of frame record 4, which is out[8];
    // freak2 serves the second camera. The 50 bytes at the end are less than the 96 of a whole
    // record.
    folder.write("freak1/00000004.bin", freakRecord(0, 1, 1.5f, 2.5f, 77, 3.25f) + freakRecord(0, 9, 4, 5, 78, 0) +
                                            std::string(50, '\0'));
    folder.write("freak2/00000000.bin", freakRecord(0, 3, 6, 7, 79, 1));
    // With no descriptorPath and no info.json, the files are found by number. Frames without such
    // a file get no descriptors, and that is not an error.
    std::vector<std::vector<std::string>> paths(6, {"", ""});
    auto parser = odometry::buildFilterFreakParser(source(framedRecords(paths)), folder.path());
    const std::vector<InputData> out = drain(*parser);
    ASSERT_EQ(out.size(), 12u);
    // Records 0, 2, 4, ... are the framed ones.
    ASSERT_EQ(out[0].frames[1].descriptors.size(), 1u);
    expectFeature(out[0].frames[1].descriptors[0], 3, 6, 7, 79, 1, -1.0f);
    EXPECT_TRUE(out[0].frames[0].descriptors.empty());
    const auto &fifth = out[8].frames[0].descriptors;
    ASSERT_EQ(fifth.size(), 2u) << "a partial last record is dropped";
    expectFeature(fifth[0], 1, 1.5f, 2.5f, 77, 3.25f, -1.0f);
    expectFeature(fifth[1], 9, 4, 5, 78, 0, -1.0f);
    for (std::size_t r : {2u, 4u, 6u, 10u}) EXPECT_TRUE(out[r].frames[0].descriptors.empty()) << r;
}

TEST(InputFiltersTest, FreakParserReadsTheNamedFilesInTheirLayout) {
    // The element for other/ names a different layout and comes first, so the parser has to pick
    // by name and not by position.
    const std::string layout1Info = R"({"data": [{"name": "other/", "binary layout": "64Bfffffii"},
        {"name": "freak1/", "binary layout": "64BfffBB"}]})";
    struct Case {
        std::string name;
        // Empty: no info.json.
        std::string info;
        int layout;
    };
    // The recorder writes no info.json, and its files are compact.
    const std::vector<Case> cases = {
        {"named layout", layout1Info, 1},
        {"object of elements", R"({"data": {"b": {"name": "freak1/", "binary layout": "64BfffBB"}}})", 1},
        {"padded layout", R"({"data": [null, {"name": "freak1/", "binary layout": "64Bfffffii"}]})", 0},
        {"no info.json", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TemporaryFolder folder;
        if (!c.info.empty()) folder.write("info.json", c.info);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // The middle record has a NaN coordinate and is dropped with a warning, which leaves two.
        // The file is named by two frames and so warns twice. Levels 200 and 255 would come out as
        // -56 and -1 if the compact layout's byte were read as signed.
        folder.write("freak1/00000004.bin", freakRecord(c.layout, 1, 1, 2, 5, 200) +
                                                freakRecord(c.layout, 2, nan, 3, 6, 1) +
                                                freakRecord(c.layout, 3, 4, 5, 7, 255));
        // The layout given for freak1/ is also used for this file in another folder.
        folder.write("cam1/a.bin", freakRecord(c.layout, 4, 8, 9, 10, 0));
        auto parser = odometry::buildFilterFreakParser(
            source(framedRecords({{"freak1/00000004.bin", "cam1/a.bin"}, {"", "freak1/00000004.bin"}})),
            folder.path());
        testing::internal::CaptureStderr();
        const std::vector<InputData> out = drain(*parser);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Vexolan WARN: Non-finite point coordinates: [nan, 3.000000].\n"
            "Vexolan WARN: Non-finite point coordinates: [nan, 3.000000].\n");
        ASSERT_EQ(out.size(), 4u);
        const auto &first = out[0].frames[0].descriptors;
        ASSERT_EQ(first.size(), 2u);
        expectFeature(first[0], 1, 1, 2, 5, 200, -1.0f);
        expectFeature(first[1], 3, 4, 5, 7, 255, -1.0f);
        ASSERT_EQ(out[0].frames[1].descriptors.size(), 1u);
        expectFeature(out[0].frames[1].descriptors[0], 4, 8, 9, 10, 0, -1.0f);
        EXPECT_TRUE(out[2].frames[0].descriptors.empty()) << "no descriptorPath, no descriptors";
        EXPECT_EQ(out[2].frames[1].descriptors.size(), 2u);
    }
}

TEST(InputFiltersTest, FreakParserReadsWholeCompactRecordsOnly) {
    test_support::TemporaryFolder folder;
    folder.write("info.json", R"({"data": [{"name": "freak1/", "binary layout": "64BfffBB"}]})");
    std::string bytes = freakRecord(1, 1, 1, 2, 3, 4) + freakRecord(1, 2, 1, 2, 3, 4);
    // Two compact records take 156 bytes. The 44 filler bytes that follow do not make a third
    // record of 78.
    bytes.resize(200, '\x5');
    folder.write("f.bin", bytes);
    auto parser = odometry::buildFilterFreakParser(source(framedRecords({{"f.bin"}})), folder.path());
    InputData d;
    ASSERT_TRUE(parser->process(d));
    EXPECT_EQ(d.frames[0].descriptors.size(), 2u);
}

TEST(InputFiltersTest, FreakParserReadsNothingOutsideTheFolder) {
    test_support::TemporaryFolder folder;
    folder.write("inside/freak1/a.bin", freakRecord(1, 1, 1, 2, 3, 4));
    // The recording folder is "inside", so this path, like the two with "..", leads to a file that
    // lies in it. They are refused all the same for the way they are written.
    const std::string absolute = folder.at("inside/freak1/a.bin");
    // The run without info.json has to come first, because both use the same folder and the file
    // stays once it is written.
    for (const std::string &info : {std::string(), std::string(R"({"data": [{"name": "freak1/", "binary layout": "64BfffBB"}]})")}) {
        if (!info.empty()) folder.write("inside/info.json", info);
        auto parser = odometry::buildFilterFreakParser(
            source(framedRecords({{absolute, "freak1/../freak1/a.bin"}, {"../inside/freak1/a.bin"}, {"freak1/a.bin"}})),
            folder.at("inside"));
        testing::internal::CaptureStderr();
        const std::vector<InputData> out = drain(*parser);
        // The pattern must match the whole output and its middle part cannot cross a line break,
        // so three refused paths may produce one warning only.
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
            testing::MatchesRegex("Vexolan WARN: Descriptor file outside the recording folder: [^\n]*\n"));
        ASSERT_EQ(out.size(), 6u);
        EXPECT_TRUE(out[0].frames[0].descriptors.empty());
        EXPECT_TRUE(out[0].frames[1].descriptors.empty());
        EXPECT_TRUE(out[2].frames[0].descriptors.empty());
        EXPECT_EQ(out[4].frames[0].descriptors.size(), 1u) << "a path inside is read";
    }
}

TEST(InputFiltersTest, FreakParserRefusesAMalformedInfoFile) {
    struct Case {
        std::string info;
        bool outOfRange;
    };
    // An unknown layout name gives std::out_of_range, and a value of the wrong type or a missing
    // layout gives std::runtime_error. Neither type derives from the other, so the two are
    // expected separately. Both come from building the filter, before any record is pulled.
    const std::vector<Case> cases = {
        {R"({"data": [{"name": "freak1/", "binary layout": "64Bfff"}]})", true},
        {R"({"data": [{"name": "freak1/", "binary layout": 3}]})", false},
        {R"({"data": [{"name": "freak1/"}]})", false},
        {R"({"data": null})", false},
        {R"({"data": [5]})", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.info);
        test_support::TemporaryFolder folder;
        folder.write("info.json", c.info);
        if (c.outOfRange) {
            EXPECT_THROW(odometry::buildFilterFreakParser(source({}), folder.path()), std::out_of_range);
        } else {
            EXPECT_THROW(odometry::buildFilterFreakParser(source({}), folder.path()), std::runtime_error);
        }
    }
    // Not JSON, or without a matching element: the numbered files.
    for (const char *info : {"not json", R"({"data": [{"binary layout": "64BfffBB"}]})", "[]"}) {
        test_support::TemporaryFolder folder;
        folder.write("info.json", info);
        folder.write("freak1/00000000.bin", freakRecord(0, 1, 1, 2, 3, 4));
        // The frame names a file, but in this fallback the name is ignored and freak1/00000000.bin
        // is read in the padded layout.
        auto parser = odometry::buildFilterFreakParser(source(framedRecords({{"elsewhere.bin"}})), folder.path());
        InputData d;
        ASSERT_TRUE(parser->process(d));
        EXPECT_EQ(d.frames[0].descriptors.size(), 1u) << info;
    }
}

TEST(InputFiltersTest, FreakDetectorReadsItsFilesForFramesWithImages) {
    test_support::TemporaryFolder folder;
    const float score = 0.123456789f;
    // In this layout the last argument of freakRecord is the score. The second record has a NaN
    // coordinate, which the parser would drop but the detector keeps.
    folder.write("freak-bin1/00000000.bin", freakRecord(2, 1, 1, 2, 3, score) + freakRecord(2, 2, std::nanf(""), 2, 3, 1));
    // An empty file is accepted and gives no descriptors, in contrast to a missing one.
    folder.write("freak-bin1/00000001.bin", "");
    std::vector<InputData> records = framedRecords({{"", ""}, {""}});
    records[0].images.erase(1);  // camera 1 has no image: its file is not looked for
    auto detector = odometry::buildFilterFreakDetector(source(records), folder.path());
    const std::vector<InputData> out = drain(*detector);
    ASSERT_EQ(out.size(), 4u);
    const auto &features = out[0].frames[0].descriptors;
    ASSERT_EQ(features.size(), 2u) << "no finiteness check";
    // The detector's files carry a score but no level, so the level is -1; for the parser it is
    // the other way round.
    expectFeature(features[0], 1, 1, 2, 3, -1.0f, score);
    EXPECT_TRUE(out[0].frames[1].descriptors.empty());
    EXPECT_TRUE(out[2].frames[0].descriptors.empty());

    // The folder does not exist, so building succeeds and the error comes with the first frame
    // that has an image.
    auto missing = odometry::buildFilterFreakDetector(source(framedRecords({{""}})), folder.at("nowhere"));
    InputData d;
    try {
        missing->process(d);
        ADD_FAILURE() << "a missing detector file is an error";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Built without FREAK detector support.");
    }
}

} // namespace
