#include "odometry/input_filters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using odometry::InputData;
using testing::HasSubstr;

// A source that hands out fixed records and starts again on rewind.
class ListSource : public odometry::InputFilter {
public:
    explicit ListSource(std::vector<InputData> records) : records(std::move(records)) {}
    bool process(InputData &data) final {
        if (next >= records.size()) return false;
        data = records[next++];
        return true;
    }
    void rewind() final { next = 0; }

private:
    std::vector<InputData> records;
    std::size_t next = 0;
};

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

std::shared_ptr<odometry::InputFilter> source(std::vector<InputData> records) {
    return std::make_shared<ListSource>(std::move(records));
}

std::vector<InputData> drain(odometry::InputFilter &filter) {
    std::vector<InputData> out;
    InputData data;
    while (filter.process(data)) out.push_back(data);
    return out;
}

TEST(InputFiltersTest, RepeatShiftsLaterPassesInTimeAndFeatureIds) {
    std::vector<InputData> records;
    for (int i = 0; i < 100; ++i) records.push_back(frameRecord(i, 10.0 + 0.1 * i));
    records[3].triggerTag = 9;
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
    EXPECT_EQ(out[100].number, 0);
    EXPECT_EQ(out[100].frames[0].features[0].id, 100);
    EXPECT_EQ(out[199].frames[0].features[0].id, 199);

    auto once = odometry::buildFilterRepeatInput(source(records), 1);
    EXPECT_EQ(drain(*once).size(), 100u);
}

TEST(InputFiltersTest, ConsecutiveCheckWarnsAboutTheNumbering) {
    struct Case {
        std::vector<int> numbers;
        std::string warnings;
    };
    const std::vector<Case> cases = {
        {{0, 1, 3}, "Vexolan WARN: Frame metadata indices are not consecutive: 2 -> 3\n"},
        {{0, 0}, "Vexolan WARN: missing / duplicate / out-of-order frame 0\n"},
        {{1, 2}, ""},
        {{2, 3}, "Vexolan WARN: First frame number is 2.\n"},
    };
    for (const Case &c : cases) {
        std::vector<InputData> records;
        for (int number : c.numbers) {
            records.push_back(frameRecord(number, number));
            records.push_back(imuRecord(number, true, true));
        }
        auto check = odometry::buildFilterConsecutiveCheck(source(records));
        testing::internal::CaptureStderr();
        const std::vector<InputData> out = drain(*check);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
        EXPECT_EQ(out.size(), records.size());
    }
}

TEST(InputFiltersTest, FrameAndImuStepsThinOnlyTheirGroups) {
    std::vector<InputData> records;
    for (int i = 0; i < 7; ++i) {
        InputData d = frameRecord(i, i);
        d.hasGyro = true;
        records.push_back(d);
    }
    InputData unnumbered = frameRecord(-1, 8);
    records.push_back(unnumbered);
    auto frames = odometry::buildFilterFrameSub(source(records), 3);
    const std::vector<InputData> out = drain(*frames);
    ASSERT_EQ(out.size(), 8u);
    std::vector<int> kept;
    for (const InputData &d : out) {
        if (d.hasFrames) kept.push_back(d.number);
        if (d.number >= 0) {
            EXPECT_TRUE(d.hasGyro);
        }
    }
    EXPECT_EQ(kept, (std::vector<int>{0, 3, 6}));

    std::vector<InputData> imu;
    for (int i = 0; i < 6; ++i) imu.push_back(imuRecord(i, true, i % 2 == 0));
    auto thinned = odometry::buildFilterImuSub(source(imu), 2);
    std::vector<bool> acc, gyro;
    for (const InputData &d : drain(*thinned)) {
        acc.push_back(d.hasAcc);
        gyro.push_back(d.hasGyro);
    }
    EXPECT_EQ(acc, (std::vector<bool>{true, false, true, false, true, false}));
    // Gyroscope samples are counted on their own: records 0, 2, 4 carry them.
    EXPECT_EQ(gyro, (std::vector<bool>{true, false, false, false, true, false}));

    EXPECT_DEATH(odometry::buildFilterFrameSub(source({}), 0), "Vexolan ERROR: x:189");
    EXPECT_DEATH(odometry::buildFilterImuSub(source({}), 0), "Vexolan ERROR: x:215");
}

TEST(InputFiltersTest, SkipUntilEmptiesTheStartOfTheData) {
    std::vector<InputData> records = {imuRecord(9.9, true, false)};
    for (int i = 0; i < 8; ++i) {
        records.push_back(frameRecord(i, 10.0 + 0.5 * i));
        records.push_back(imuRecord(10.1 + 0.5 * i, true, true));
    }
    auto skip = odometry::buildFilterSkipUntil(source(records), 2.0);
    const std::vector<InputData> out = drain(*skip);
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
    auto three = odometry::buildFilterMaxFrames(source(records), 3);
    // The records after the third frame pass until the fourth frame ends the input.
    EXPECT_EQ(drain(*three).size(), 7u);
    auto none = odometry::buildFilterMaxFrames(source(records), 0);
    EXPECT_EQ(drain(*none).size(), 1u);
}

InputData imageRecord(const std::vector<cv::Mat> &images) {
    InputData d = frameRecord(0, 0);
    d.frames.resize(images.size(), InputData::Frame(0));
    d.hasImages = true;
    for (std::size_t i = 0; i < images.size(); ++i) {
        auto bitmap = util::Bitmap::createEmpty();
        bitmap->getOpenCvMat() = images[i].clone();
        d.images[static_cast<int>(i)] = std::move(bitmap);
    }
    return d;
}

TEST(InputFiltersTest, MatchIntensitiesMakesImagesGreyAndMatched) {
    cv::Mat dark(4, 4, CV_8UC1), bright, colour;
    for (int i = 0; i < 16; ++i) dark.at<std::uint8_t>(i / 4, i % 4) = static_cast<std::uint8_t>(10 + 5 * i);
    bright = dark * 2 + 20;
    cv::Mat channels[] = {bright, bright, bright};
    cv::merge(channels, 3, colour);

    odometry::TrackerParameters parameters;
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

} // namespace
