#include "util/parameters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "codegen/parameter_field_table.hpp"
#include "test/util/parameter_values.hpp"
#include "util/parameter_parser.hpp"

namespace {

using parameter_table::Field;
using parameter_values::holds;

const Field &fieldByKey(const std::string &key) {
    for (const Field &field : parameter_table::fields()) {
        if (field.key == key) return field;
    }
    throw std::logic_error("no field " + key);
}

// Every field of the record holds its default except those named in `changed`.
void expectDefaultsExcept(odometry::Parameters &p, const std::set<std::string> &changed = {}) {
    for (const Field &field : parameter_table::fields()) {
        if (changed.count(field.key)) continue;
        EXPECT_TRUE(holds(field.kind, field.values, field.address(p), field.defaultText))
            << field.group << "." << field.key << " is not " << field.defaultText;
    }
}

void parseYaml(odometry::Parameters &p, const std::string &yaml, bool checkAllUsed = true) {
    ParameterParser parser;
    std::istringstream stream(yaml);
    parser.addYaml(stream);
    p.parse(parser);
    if (checkAllUsed) parser.checkAllUsed();
}

std::string invalidArgumentMessage(const std::string &yaml) {
    odometry::Parameters p;
    try {
        parseYaml(p, yaml, false);
    } catch (const std::invalid_argument &error) {
        return error.what();
    }
    return "no std::invalid_argument";
}

TEST(ParametersTest, RecordHasEveryKeyOfEachGroup) {
    std::map<std::string, int> perGroup;
    std::set<std::string> keys;
    for (const Field &field : parameter_table::fields()) {
        ++perGroup[field.group];
        EXPECT_TRUE(keys.insert(field.key).second) << field.key;
    }
    EXPECT_EQ(perGroup["odometry"], 194);
    EXPECT_EQ(perGroup["tracker"], 130);
    EXPECT_EQ(perGroup["slam"], 190);
    EXPECT_EQ(keys.size(), 514u);
    EXPECT_EQ(parameter_table::deprecatedKeys().size(), 9u);
    // The 25 general presets followed by the 4 that the device plugin lists.
    ASSERT_EQ(parameter_table::presets().size(), 29u);
    EXPECT_EQ(parameter_table::presets()[24].name, "first-camera-output");
}

TEST(ParametersTest, DefaultsEqualTheDefinitions) {
    odometry::Parameters p;
    expectDefaultsExcept(p);
    EXPECT_EQ(p.level, 1);
    EXPECT_EQ(p.imuToOutput, odometry::identityTransform());
    EXPECT_EQ(p.imuToGnss, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_TRUE(p.lidars.empty());
}

// Spot checks of values whose rendering into C++ is easy to get wrong, and of
// the IMU noise settings, which carry the accelerometer and gyroscope values of a real IMU.
TEST(ParametersTest, DefaultsOfNoteKeepTheirExactValues) {
    odometry::Parameters p;
    EXPECT_EQ(p.odometry.parameterSetNames, std::vector<std::string>{"none"});
    EXPECT_EQ(p.odometry.videoEncoderOptions, "libx264 -crf 15");
    EXPECT_EQ(p.odometry.initialGyroBias, std::vector<double>{0.0});
    EXPECT_EQ(p.odometry.trackScoring, 1);
    EXPECT_EQ(p.odometry.triangulationMinConditioning, 1e-8);
    EXPECT_EQ(p.odometry.initialOrientationStd, 0.0316227766);
    EXPECT_EQ(p.odometry.accNoise, 0.003);
    EXPECT_EQ(p.odometry.gyroNoise, 0.00017);
    EXPECT_EQ(p.odometry.accBiasNoise, 0.0001);
    EXPECT_EQ(p.odometry.gyroBiasNoise, 5e-07);
    EXPECT_EQ(p.odometry.accBiasDecay, 0.1);
    EXPECT_EQ(p.odometry.gyroBiasDecay, 1e-05);
    EXPECT_EQ(p.tracker.replayTargetWidths, std::vector<int>{-1});
    EXPECT_EQ(p.tracker.featureDetector, "FAST");
    EXPECT_EQ(p.tracker.relativePoseThreshold, 0.00005);
    EXPECT_EQ(p.slam.vioUpdateMode, 2);
    EXPECT_EQ(p.slam.aprilTagFamily, "tagStandard41h12");
    EXPECT_EQ(p.slam.optimizerReservedTolerance2, 0.00000001f);
    EXPECT_EQ(p.slam.meshMaxTextureSize, 8192u);
}

TEST(ParametersTest, EachKeyAndAliasSetsOnlyItsOwnField) {
    for (const Field &field : parameter_table::fields()) {
        std::vector<std::string> keys = field.aliases;
        keys.push_back(field.key);
        for (const std::string &key : keys) {
            SCOPED_TRACE(key);
            const std::string value = parameter_values::otherValue(field.kind, field.values, field.defaultText);
            odometry::Parameters p;
            ParameterParser parser;
            parser.set(key, value);
            p.parse(parser);
            EXPECT_NO_THROW(parser.checkAllUsed());
            EXPECT_TRUE(holds(field.kind, field.values, field.address(p), value)) << value;
            expectDefaultsExcept(p, {field.key});
        }
    }
}

// The device plugin writes the aliases; a user's own key given beside one decides.
TEST(ParametersTest, KeyGivenWithItsAliasWins) {
    int aliased = 0;
    for (const Field &field : parameter_table::fields()) {
        for (const std::string &alias : field.aliases) {
            SCOPED_TRACE(alias);
            const std::string aliasValue = parameter_values::otherValue(field.kind, field.values, field.defaultText);
            odometry::Parameters p;
            ParameterParser parser;
            parser.set(alias, aliasValue);
            parser.set(field.key, field.defaultText);
            p.parse(parser);
            EXPECT_NO_THROW(parser.checkAllUsed());
            EXPECT_TRUE(holds(field.kind, field.values, field.address(p), field.defaultText)) << field.key;
            ++aliased;
        }
    }
    EXPECT_GT(aliased, 0);
}

TEST(ParametersTest, EmptyParserLeavesDefaultsAndLeadingFieldsAreNeverKeys) {
    odometry::Parameters p;
    ParameterParser parser;
    p.parse(parser);
    expectDefaultsExcept(p);
    for (const char *key : {"level", "imuToOutput", "imuToGnss", "lidars"}) {
        ParameterParser other;
        other.set(key, "2");
        p.parse(other);
        EXPECT_THROW(other.checkAllUsed(), std::runtime_error) << key;
    }
    EXPECT_EQ(p.level, 1);
}

TEST(ParametersTest, PresetsMakeTheirAssignments) {
    for (const parameter_table::Preset &preset : parameter_table::presets()) {
        SCOPED_TRACE(preset.name);
        odometry::Parameters p;
        parseYaml(p, "parameterSets: [" + preset.name + "]\n");
        std::set<std::string> changed;
        for (const auto &assignment : preset.assignments) {
            const Field &field = fieldByKey(assignment.first);
            EXPECT_TRUE(holds(field.kind, field.values, field.address(p), assignment.second)) << assignment.first;
            changed.insert(assignment.first);
        }
        expectDefaultsExcept(p, changed);
    }
}

TEST(ParametersTest, LaterPresetOverridesEarlierAndKeysOverrideBoth) {
    odometry::Parameters p;
    parseYaml(p, "parameterSets: [light-tracking, low-texture]\n");
    EXPECT_EQ(p.tracker.maxTracks, 100);
    EXPECT_EQ(p.odometry.cameraTrailLength, 8);

    odometry::Parameters reversed;
    parseYaml(reversed, "parameterSets: [low-texture, light-tracking]\n");
    EXPECT_EQ(reversed.tracker.maxTracks, 90);

    // The key wins whichever source came first.
    odometry::Parameters keyFirst;
    ParameterParser parser;
    parser.set("maxTracks", "150");
    std::istringstream yaml("parameterSets: [light-tracking]\nuseLandmarks: false\n");
    parser.addYaml(yaml);
    keyFirst.parse(parser);
    parser.checkAllUsed();
    EXPECT_EQ(keyFirst.tracker.maxTracks, 150);
    EXPECT_EQ(keyFirst.odometry.cameraTrailLength, 8);

    odometry::Parameters tags;
    parseYaml(tags, "useLandmarks: false\nparameterSets: [april-tags]\n");
    EXPECT_TRUE(tags.slam.aprilTagEnabled);
    EXPECT_FALSE(tags.slam.useLandmarks);
}

TEST(ParametersTest, PresetNamesAreExactAndNoneSelectsNothing) {
    EXPECT_EQ(invalidArgumentMessage("parameterSets: [Light-tracking]\n"), "Unknown parameter set: Light-tracking");

    odometry::Parameters p;
    parseYaml(p, "parameterSets: [none]\n");
    expectDefaultsExcept(p);
    parseYaml(p, "parameterSets: []\n");
    expectDefaultsExcept(p);

    // Presets before the unknown name are applied; no key is.
    odometry::Parameters partial;
    EXPECT_THROW(parseYaml(partial, "parameterSets: [low-texture, nope]\nmaxSuccessfulVisualUpdates: 9\n"),
                 std::invalid_argument);
    EXPECT_EQ(partial.tracker.maxTracks, 100);
    EXPECT_EQ(partial.odometry.maxSuccessfulVisualUpdates, 5);

    // Command-line form: a comma-separated list.
    odometry::Parameters arguments;
    ParameterParser parser;
    parser.set("parameterSets", "light-tracking,low-texture");
    arguments.parse(parser);
    EXPECT_EQ(arguments.tracker.maxTracks, 100);
}

TEST(ParametersTest, EnumerationsMatchAnyCaseAndRefuseUnknownNames) {
    EXPECT_EQ(invalidArgumentMessage("trackScoring: foo\n"), "Unknown parameter for trackScoring: FOO");
    EXPECT_EQ(invalidArgumentMessage("vioUpdateMode: pose\n"), "Unknown parameter for vioUpdateMode: POSE");

    odometry::Parameters p;
    parseYaml(p, "trackScoring: score\nstereoOverlapMode: Pairs\nslamCameraModel: NORMALIZED_BAL\n");
    EXPECT_EQ(p.odometry.trackScoring, 2);
    EXPECT_EQ(p.tracker.stereoOverlapMode, 3);
    EXPECT_EQ(p.slam.slamCameraModel, 2);
}

TEST(ParametersTest, DeprecatedKeysWarnOnceAndCountAsRead) {
    for (const std::string &key : parameter_table::deprecatedKeys()) {
        odometry::Parameters p;
        ParameterParser parser;
        parser.set(key, "1");
        testing::internal::CaptureStderr();
        p.parse(parser);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, "Vexolan WARN: the '" + key + "' parameter is deprecated\n");
        EXPECT_NO_THROW(parser.checkAllUsed()) << key;
        expectDefaultsExcept(p);
    }
    odometry::Parameters p;
    ParameterParser parser;
    testing::internal::CaptureStderr();
    p.parse(parser);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ParametersTest, ListValuesReplaceTheWholeField) {
    odometry::Parameters p;
    parseYaml(p, "initialGyroBias: []\nexclusionRectangles: [0.1, 0.2, 0.3, 0.4]\nparameterSetNames: [a, b]\n");
    EXPECT_TRUE(p.odometry.initialGyroBias.empty());
    EXPECT_EQ(p.tracker.exclusionRectangles, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(p.odometry.parameterSetNames, (std::vector<std::string>{"a", "b"}));

    ParameterParser parser;
    parser.set("replayTargetWidths", "");
    p.parse(parser);
    EXPECT_TRUE(p.tracker.replayTargetWidths.empty());
}

TEST(ParametersTest, ConversionErrorsOfTheParserPassThrough) {
    odometry::Parameters p;
    ParameterParser parser;
    parser.set("maxTracks", "abc");
    EXPECT_THAT([&] { p.parse(parser); }, testing::ThrowsMessage<std::invalid_argument>(
                                              testing::StrEq("invalid integer value for maxTracks: abc")));
}

// The configuration that the device plugin writes must pass the unread-key check.
TEST(ParametersTest, DevicePluginConfigurationIsAccepted) {
    odometry::Parameters plain;
    parseYaml(plain, "depthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n");
    EXPECT_EQ(plain.odometry.trackDepthErrorScale, 0.1f);
    EXPECT_TRUE(plain.odometry.limitFrameRate);

    odometry::Parameters full;
    parseYaml(full,
              "useStereo: False\n"
              "depthErrorScale: 0.1\n"
              "useSlam: True\n"
              "keyframeCandidateInterval: 0\n"
              "mapSavePath: /tmp/map.bin\n"
              "computeStereoPointCloud: True\n"
              "stereoPointCloudMaxDepth: 3.0\n"
              "stereoPointCloudStride: 10\n"
              "aprilTagPath: tags.json\n"
              "mapLoadPath: old.bin\n"
              "fixedMap: True\n"
              "aeEnabled: True\n"
              "parameterSets: [wrapper-base,oak-d,live,fast-vio,april-tags]\n");
    EXPECT_FALSE(full.tracker.useStereo); // the key beats the oak-d preset
    EXPECT_TRUE(full.slam.useSlam);
    EXPECT_EQ(full.slam.keyframeCandidateInterval, 0u);
    EXPECT_EQ(full.slam.mapSavePath, "/tmp/map.bin");
    EXPECT_TRUE(full.tracker.stereoDepthPointCloud);
    EXPECT_EQ(full.tracker.pointCloudMaxRange, 3.0f);
    EXPECT_EQ(full.tracker.pointCloudPixelStride, 10u);
    EXPECT_TRUE(full.slam.aprilTagEnabled);
    EXPECT_TRUE(full.odometry.aeEnabled);
    // fast-vio keeps the camera trail longer than the default SLAM delays need.
    EXPECT_GT(full.odometry.cameraTrailLength,
              static_cast<int>(full.slam.delayFrames + full.slam.waitForResultsFrames + 1));
}

TEST(ParametersTest, SecondApplicationChangesOnlyItsKeys) {
    odometry::Parameters p;
    parseYaml(p, "maxTracks: 300\ninitialAccBias: [1, 2, 3]\n");
    ParameterParser overrides;
    overrides.set("cameraTrailLength", "30");
    p.parse(overrides);
    EXPECT_EQ(p.tracker.maxTracks, 300);
    EXPECT_EQ(p.odometry.initialAccBias, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(p.odometry.cameraTrailLength, 30);
    expectDefaultsExcept(p, {"maxTracks", "initialAccBias", "cameraTrailLength"});

    odometry::Parameters copy = p;
    copy.odometry.initialAccBias.push_back(4);
    EXPECT_EQ(p.odometry.initialAccBias.size(), 3u);
}

} // namespace
