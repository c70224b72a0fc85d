/*
 * Checks that odometry::Parameters, the generated field table and ParameterParser agree on
 * defaults, keys, presets and refused values. The table-driven tests walk
 * parameter_table::fields(), put text into a parser, apply it with parse and read the field back
 * through its address with holds, which converts the text without the parser. expectDefaultsExcept
 * then shows that nothing else in the record moved. The order is fixed: fill the parser, parse,
 * then checkAllUsed, which throws for a key that parse did not read. Parsing changes a record in
 * place, so tests take a fresh one unless they examine repeated application.
 */
#include "util/parameters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <iomanip>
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

// Searches by the main key only, so an alias is not found. The reference points into the table,
// which therefore has to outlive the call. An unknown key throws, so a misspelt key fails its test
// instead of comparing the wrong field.
const Field &fieldByKey(const std::string &key) {
    for (const Field &field : parameter_table::fields()) {
        if (field.key == key) return field;
    }
    throw std::logic_error("no field " + key);
}

// Every field of the record holds its default except those named in `changed`.
void expectDefaultsExcept(odometry::Parameters &p, const std::set<std::string> &changed = {}) {
    for (const Field &field : parameter_table::fields()) {
        // The set holds main keys. A test that assigns through an alias still has to pass
        // field.key here, or the changed field is reported as not being its default.
        if (changed.count(field.key)) continue;
        EXPECT_TRUE(holds(field.kind, field.values, field.address(p), field.defaultText))
            << field.group << "." << field.key << " is not " << field.defaultText;
    }
}

// The record is not reset first, so a second call on the same record adds to the first. Pass false
// for checkAllUsed when the text is meant to be refused.
void parseYaml(odometry::Parameters &p, const std::string &yaml, bool checkAllUsed = true) {
    ParameterParser parser;
    std::istringstream stream(yaml);
    parser.addYaml(stream);
    p.parse(parser);
    // Has to follow parse: a key counts as used once parse has read it, so checking earlier would
    // report keys that are perfectly valid.
    if (checkAllUsed) parser.checkAllUsed();
}

// Returns a fixed text when nothing is thrown, so the caller's comparison fails with a readable
// difference. An exception of another type is not caught and fails the test by itself.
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
        // insert reports false for a key already seen, in whatever group. Keys have to be unique
        // over the whole table because fieldByKey looks them up without a group.
        EXPECT_TRUE(keys.insert(field.key).second) << field.key;
    }
    EXPECT_EQ(perGroup["odometry"], 194);
    EXPECT_EQ(perGroup["tracker"], 130);
    EXPECT_EQ(perGroup["slam"], 190);
    // 194 + 130 + 190 = 514, so a field in a fourth group would show up here even though the three
    // counts above still matched. Adding or removing a field means changing its group's count and
    // this sum.
    EXPECT_EQ(keys.size(), 514u);
    EXPECT_EQ(parameter_table::deprecatedKeys().size(), 9u);
    // The 25 general presets followed by the 4 that the device plugin lists.
    ASSERT_EQ(parameter_table::presets().size(), 29u);
    // Index 24 is the 25th entry, the last general preset, so this also pins the place where the
    // device plugin's presets begin.
    EXPECT_EQ(parameter_table::presets()[24].name, "first-camera-output");
}

TEST(ParametersTest, DefaultsEqualTheDefinitions) {
    odometry::Parameters p;
    expectDefaultsExcept(p);
    // These four members have no row in the field table, so the loop over the table cannot see
    // them and they are checked by hand.
    EXPECT_EQ(p.level, 1);
    EXPECT_EQ(p.imuToOutput, odometry::identityTransform());
    EXPECT_EQ(p.imuToGnss, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_TRUE(p.lidars.empty());
}

// Spot checks of values whose rendering into C++ is easy to get wrong, and of
// the IMU noise settings, which carry the accelerometer and gyroscope values of a real IMU.
TEST(ParametersTest, DefaultsOfNoteKeepTheirExactValues) {
    // The comparisons are exact, without a tolerance: a default that lost digits on its way into
    // C++ has to fail here.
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
    // The f suffix matters. 1e-8 rounded to float is not equal to the double 1e-8, so an
    // unsuffixed literal would not match a float field.
    EXPECT_EQ(p.slam.optimizerReservedTolerance2, 0.00000001f);
    EXPECT_EQ(p.slam.meshMaxTextureSize, 8192u);
}

// Uses a new record and parser for each key, so a value left by an earlier key cannot hide one
// that has no effect.
TEST(ParametersTest, EachKeyAndAliasSetsOnlyItsOwnField) {
    for (const Field &field : parameter_table::fields()) {
        std::vector<std::string> keys = field.aliases;
        keys.push_back(field.key);
        for (const std::string &key : keys) {
            SCOPED_TRACE(key);
            // The value has to differ from the default, or a key that does nothing would pass. For
            // an integer field with default 20, otherTakenValue tries 27 and falls back to the
            // ends of the range when 27 lies outside it.
            const std::string value = parameter_values::otherTakenValue(field);
            odometry::Parameters p;
            ParameterParser parser;
            parser.set(key, value);
            p.parse(parser);
            EXPECT_NO_THROW(parser.checkAllUsed());
            EXPECT_TRUE(holds(field.kind, field.values, field.address(p), value)) << value;
            // Named by field.key even when an alias was set, because the defaults check compares
            // main keys.
            expectDefaultsExcept(p, {field.key});
        }
    }
}

// The device plugin writes the aliases; a user's own key given beside one decides.
TEST(ParametersTest, KeyGivenWithItsAliasWins) {
    // Counts the aliases tried, so the test cannot pass by having found none.
    int aliased = 0;
    for (const Field &field : parameter_table::fields()) {
        for (const std::string &alias : field.aliases) {
            SCOPED_TRACE(alias);
            const std::string aliasValue = parameter_values::otherTakenValue(field);
            odometry::Parameters p;
            ParameterParser parser;
            // The alias carries a value other than the default and the key carries the default. If
            // the alias won, the field would differ from its default and the check below would
            // fail.
            parser.set(alias, aliasValue);
            parser.set(field.key, field.defaultText);
            p.parse(parser);
            // The alias loses but still has to count as read, otherwise a configuration that gives
            // both would be refused.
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
        // parse itself does not object to a key it does not know; the key only comes to light in
        // checkAllUsed.
        p.parse(other);
        EXPECT_THROW(other.checkAllUsed(), std::runtime_error) << key;
    }
    // The same record went through all four parses, one of them with level given as 2, and kept
    // its 1.
    EXPECT_EQ(p.level, 1);
}

TEST(ParametersTest, PresetsMakeTheirAssignments) {
    for (const parameter_table::Preset &preset : parameter_table::presets()) {
        SCOPED_TRACE(preset.name);
        odometry::Parameters p;
        // The unread-key check is on, so parameterSets itself has to count as a read key.
        parseYaml(p, "parameterSets: [" + preset.name + "]\n");
        std::set<std::string> changed;
        for (const auto &assignment : preset.assignments) {
            const Field &field = fieldByKey(assignment.first);
            EXPECT_TRUE(holds(field.kind, field.values, field.address(p), assignment.second)) << assignment.first;
            changed.insert(assignment.first);
        }
        // Shows that a preset touches no field beyond its own list.
        expectDefaultsExcept(p, changed);
    }
}

// Presets apply in the order listed: low-texture sets maxTracks to 100 and light-tracking to 90,
// so the last one named decides. The trail length of 8 from light-tracking survives because
// low-texture does not replace it.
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
    // The key enters the parser before the YAML that names the preset, yet 150 has to beat the
    // preset's 90. Precedence therefore cannot depend on the order in which sources were added.
    parser.set("maxTracks", "150");
    std::istringstream yaml("parameterSets: [light-tracking]\nuseLandmarks: false\n");
    parser.addYaml(yaml);
    keyFirst.parse(parser);
    parser.checkAllUsed();
    EXPECT_EQ(keyFirst.tracker.maxTracks, 150);
    EXPECT_EQ(keyFirst.odometry.cameraTrailLength, 8);

    // Here key and preset share one source, with the key on the earlier line; the key still has
    // the last word.
    odometry::Parameters tags;
    parseYaml(tags, "useLandmarks: false\nparameterSets: [april-tags]\n");
    EXPECT_TRUE(tags.slam.aprilTagEnabled);
    EXPECT_FALSE(tags.slam.useLandmarks);
}

// Preset names are compared with their case, unlike enumeration names, and the message repeats the
// name as it was written.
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
    // A failed parse does not roll back: low-texture has already set 100, while the visual update
    // limit is still the default 5 and not the 9 given as a key. A record whose parse threw should
    // not be taken as unchanged.
    EXPECT_EQ(partial.tracker.maxTracks, 100);
    EXPECT_EQ(partial.odometry.maxSuccessfulVisualUpdates, 5);

    // Command-line form: a comma-separated list.
    odometry::Parameters arguments;
    ParameterParser parser;
    parser.set("parameterSets", "light-tracking,low-texture");
    arguments.parse(parser);
    EXPECT_EQ(arguments.tracker.maxTracks, 100);
}

// Matching works on upper-cased text, which is why the message shows FOO for foo. The stored
// number is the name's position in the field's value list, counted from 0, so reordering a list
// changes what is stored.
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
        // Capture starts just before parse and the whole output is compared, so a second warning
        // or any other line on stderr fails the test.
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

// A given list replaces the default instead of extending it: the one-element default of
// initialGyroBias becomes empty, not one zero plus nothing new.
TEST(ParametersTest, ListValuesReplaceTheWholeField) {
    odometry::Parameters p;
    parseYaml(p, "initialGyroBias: []\nexclusionRectangles: [0.1, 0.2, 0.3, 0.4]\nparameterSetNames: [a, b]\n");
    EXPECT_TRUE(p.odometry.initialGyroBias.empty());
    EXPECT_EQ(p.tracker.exclusionRectangles, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(p.odometry.parameterSetNames, (std::vector<std::string>{"a", "b"}));

    ParameterParser parser;
    // Empty text from the command line means an empty list, not a list with one empty item, which
    // could not be read as an integer.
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
    // depthErrorScale is a name the plugin writes; its value arrives in trackDepthErrorScale.
    // parseYaml also runs the unread-key check, so each key in the text has to be known.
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
    // Three plugin names arrive in fields named differently: computeStereoPointCloud here, then
    // stereoPointCloudMaxDepth in pointCloudMaxRange and stereoPointCloudStride in
    // pointCloudPixelStride.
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
    // A second parse with another parser must not restore defaults: keys absent from it keep what
    // the first one gave.
    p.parse(overrides);
    EXPECT_EQ(p.tracker.maxTracks, 300);
    EXPECT_EQ(p.odometry.initialAccBias, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(p.odometry.cameraTrailLength, 30);
    expectDefaultsExcept(p, {"maxTracks", "initialAccBias", "cameraTrailLength"});

    odometry::Parameters copy = p;
    // A copied record owns its lists, so growing the copy's list leaves the original at three
    // elements.
    copy.odometry.initialAccBias.push_back(4);
    EXPECT_EQ(p.odometry.initialAccBias.size(), 3u);
}

// The three ways a configuration reaches the applier; each stores the text in its own way.
struct Source {
    const char *name;
    void (*add)(ParameterParser &parser, const std::string &key, const std::string &value);
};

// The order matters: the out-of-range test recognises YAML as kSources[1].
const Source kSources[] = {
    {"command line",
     [](ParameterParser &parser, const std::string &key, const std::string &value) {
         // Both strings die when the lambda returns, while parse runs later, so the parser must
         // have copied the text by then.
         std::string program = "vexolan";
         std::string argument = "-" + key + "=" + value;
         char *argv[] = {program.data(), argument.data()};
         parser.addArguments(2, argv);
     }},
    {"YAML",
     [](ParameterParser &parser, const std::string &key, const std::string &value) {
         std::istringstream stream(key + ": " + value + "\n");
         parser.addYaml(stream);
     }},
    {"JSON",
     [](ParameterParser &parser, const std::string &key, const std::string &value) {
         // The value is quoted, so even a number arrives as a JSON string. It is not escaped, so a
         // value holding a quote or backslash would break the document.
         std::istringstream stream("{\"" + key + "\": \"" + value + "\"}");
         parser.addJson(stream);
     }},
};

bool wholeNumbers(const Field &field) {
    return field.kind == parameter_table::Kind::Int || field.kind == parameter_table::Kind::Unsigned;
}

// The value has to be finite, since converting an infinity to long long is undefined. Whole
// numbers go through long long so that no decimal point appears and unsigned ends above the int
// range fit. Fifteen digits keep 0.1 as "0.1", where seventeen would print 0.10000000000000001.
std::string numberText(const Field &field, double value) {
    if (wholeNumbers(field)) return std::to_string(static_cast<long long>(value));
    std::ostringstream text;
    text << std::setprecision(15) << value;
    return text.str();
}

// A value just outside the field's range that its type still reads: a name it
// does not have, an open end, or one past a closed end.
bool hasFiniteEnd(const Field &field) {
    // One finite end is enough for outsideValue to step past. A range open to infinity on both
    // sides gives it no candidate, and it would throw.
    for (const parameter_readers::ValueRange &range : field.ranges) {
        if (std::isfinite(range.low) || std::isfinite(range.high)) return true;
    }
    return false;
}

// Tries each finite end itself, then one step beyond. For a closed range from 0 to 1 the
// candidates are 0, -1, 1 and 2, and -1 is returned; if 0 were an open end, 0 itself would be.
std::string outsideValue(const Field &field) {
    if (!field.names.empty()) return "bogus";
    std::vector<double> candidates;
    for (const parameter_readers::ValueRange &range : field.ranges) {
        if (std::isfinite(range.low)) candidates.insert(candidates.end(), {range.low, range.low - 1});
        if (std::isfinite(range.high)) candidates.insert(candidates.end(), {range.high, range.high + 1});
    }
    for (const double candidate : candidates) {
        // Beyond what the parser reads as an int, the parser's own refusal would come first.
        if (wholeNumbers(field) && (candidate < INT_MIN || candidate > INT_MAX)) continue;
        const std::string text = numberText(field, candidate);
        // Tests the printed text against all ranges, so a value that lies in a neighbouring range,
        // or rounds back inside, is passed over. For a float field with a closed low end of 1e10,
        // 1e10 - 1 becomes 1e10 again as a float and does not count as outside.
        if (!parameter_values::inRanges(field.kind, field.ranges, text)) return text;
    }
    throw std::logic_error(std::string("no value outside the range of ") + field.key);
}

// Builds the whole expected message, compared character for character, with the value quoted as
// given and not as converted.
std::string refusal(const Field &field, const std::string &value) {
    return std::string(field.key) + ": " + value +
           (field.names.empty() ? " is out of range; it takes " : " is not one of its names; it takes ") + field.takes;
}

// Every key with a range refuses a value outside it from every source, naming
// the key, the value as given and what the key takes, and keeps its field.
TEST(ParametersTest, RangedKeysRefuseValuesOutsideTheirRangeFromEverySource) {
    int ranged = 0;
    for (const Field &field : parameter_table::fields()) {
        if (field.ranges.empty() && field.names.empty()) continue;
        // Counted before the skip below, so keys whose range has no finite end still add to the
        // total checked at the end.
        ++ranged;
        // A range open at both ends refuses only what is no number: NaN and the
        // infinities, which each source spells its own way (see below).
        if (field.names.empty() && !hasFiniteEnd(field)) continue;
        const std::string value = outsideValue(field);
        for (const Source &source : kSources) {
            SCOPED_TRACE(std::string(source.name) + ": " + field.key + "=" + value);
            odometry::Parameters p;
            ParameterParser parser;
            source.add(parser, field.key, value);
            // YAML itself reads no negative number as unsigned: its own refusal names the key and the value.
            const bool yamlRefuses =
                source.add == kSources[1].add && field.kind == parameter_table::Kind::Unsigned && value[0] == '-';
            // The column counts from 1 and points at the value: after a key of nine characters
            // come the colon in column 10 and the space in column 11, so the value starts at 9 + 3
            // = 12.
            const std::string message = yamlRefuses ? std::string("invalid unsigned value for ") + field.key + ": " +
                                                          value + " (line 1, column " +
                                                          std::to_string(std::string(field.key).size() + 3) + ")"
                                                    : refusal(field, value);
            EXPECT_THAT([&] { p.parse(parser); },
                        testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(message)));
            // The refused value must not have reached the field before the exception left parse.
            expectDefaultsExcept(p);
        }
    }
    // Every unsigned key has a range, and so do the keys declared with one.
    EXPECT_GE(ranged, 80);
}

// A key that takes any number refuses NaN and the infinities, as the command
// line, JSON and YAML spell them.
TEST(ParametersTest, KeysThatTakeAnyNumberRefuseWhatIsNoNumber) {
    const struct {
        const char *source;
        std::function<void(ParameterParser &)> add;
        const char *value;
    } cases[] = {
        {"command line", [](ParameterParser &parser) { parser.set("rectifiedPrincipalOffsetX", "nan"); }, "nan"},
        {"command line", [](ParameterParser &parser) { parser.set("rectifiedPrincipalOffsetX", "-inf"); }, "-inf"},
        {"YAML", [](ParameterParser &parser) {
             std::istringstream stream("rectifiedPrincipalOffsetX: .inf\n");
             parser.addYaml(stream);
         }, ".inf"},
        {"YAML", [](ParameterParser &parser) {
             std::istringstream stream("rectifiedPrincipalOffsetX: .nan\n");
             parser.addYaml(stream);
         }, ".nan"},
    };
    // Infinity is not below an open infinite end and every comparison with NaN is false, so both
    // fall outside a range that takes any finite number. The message repeats the source's own
    // spelling, such as .inf and not inf.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.source) + ": " + c.value);
        odometry::Parameters p;
        ParameterParser parser;
        c.add(parser);
        EXPECT_THAT([&] { p.parse(parser); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(
                        std::string("rectifiedPrincipalOffsetX: ") + c.value + " is out of range; it takes any number")));
        expectDefaultsExcept(p);
    }
    // The counterpart: a very large but finite number, still within what a float can hold, is
    // taken.
    odometry::Parameters p;
    parseYaml(p, "rectifiedPrincipalOffsetX: -1e30\n");
    EXPECT_EQ(p.tracker.rectifiedPrincipalOffsetX, -1e30f);
}

// The parser reads "-1" for an unsigned key as 4294967295; the range refuses
// it, and the message quotes what was given.
TEST(ParametersTest, UnsignedKeysRefuseNegativeText) {
    // Uses set and not YAML, which would refuse the minus sign itself before the range was
    // consulted. A new unsigned field needs a range that leaves out 4294967295 to pass.
    for (const Field &field : parameter_table::fields()) {
        if (field.kind != parameter_table::Kind::Unsigned) continue;
        SCOPED_TRACE(field.key);
        odometry::Parameters p;
        ParameterParser parser;
        parser.set(field.key, "-1");
        EXPECT_THAT([&] { p.parse(parser); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(refusal(field, "-1"))));
    }
}

TEST(ParametersTest, ClosedEndsOfRangesAreTaken) {
    for (const Field &field : parameter_table::fields()) {
        // Starts from the accepted names, so those are tried along with the ends. Open and
        // infinite ends are left out because the first are refused and the second are no numbers.
        std::vector<std::string> values = field.names;
        for (const parameter_readers::ValueRange &range : field.ranges) {
            if (!range.lowOpen && std::isfinite(range.low)) values.push_back(numberText(field, range.low));
            if (!range.highOpen && std::isfinite(range.high)) values.push_back(numberText(field, range.high));
        }
        for (const std::string &value : values) {
            SCOPED_TRACE(std::string(field.key) + "=" + value);
            odometry::Parameters p;
            parseYaml(p, std::string(field.key) + ": " + value + "\n");
            EXPECT_TRUE(holds(field.kind, field.values, field.address(p), value));
        }
    }
}

// The generator refuses a preset value outside its key's range; given as keys,
// the preset values pass the applier's checks too.
TEST(ParametersTest, PresetValuesLieInTheirRanges) {
    // Gives each preset value as an ordinary key, alone in a fresh parser, so it meets the checks
    // made on keys and not just the path that applies presets.
    for (const parameter_table::Preset &preset : parameter_table::presets()) {
        for (const auto &[key, value] : preset.assignments) {
            SCOPED_TRACE(preset.name + ": " + key + "=" + value);
            odometry::Parameters p;
            ParameterParser parser;
            parser.set(key, value);
            EXPECT_NO_THROW(p.parse(parser));
            EXPECT_TRUE(holds(fieldByKey(key).kind, fieldByKey(key).values, fieldByKey(key).address(p), value));
        }
    }
}

// Values to which a key's meaning gives a use ("0 or less: no limit", "-1 keeps
// the gate off", "negative: all") are taken.
TEST(ParametersTest, DocumentedSpecialValuesAreTaken) {
    const std::pair<const char *, const char *> cases[] = {
        {"maxTriangulationsPerFrame", "0"}, {"maxTriangulationsPerFrame", "-1"}, {"maxSuccessfulVisualUpdates", "0"},
        {"visualUpdateRmsGate", "-1"}, {"visualUpdateChiSquareSigma", "-1"}, {"imuSamplesBeforeFirstFrame", "-1"},
        {"imuQueueMaxSize", "0"}, {"lidarQueueSize", "0"}, {"conditionOnLastPosePeriod", "-1"},
        {"gnssMaxDelay", "0"}, {"slamLidar", "-1"}, {"targetFrameRate", "-1"}, {"targetFrameRate", "0"},
        {"replayFrameStride", "-1"}, {"undistortTargetWidth", "0"}, {"subPixelMaxIterations", "0"},
        {"descriptorFeatureLimit", "0"}, {"stereoOverlapFraction", "-1"}, {"keyframeCandidateInterval", "0"},
        {"maxPendingSlamInputs", "0"}, {"maxKeyFrames", "0"}, {"meshMinFaceWeight", "-1"},
        {"aprilTagId", "-1"}, {"keyPointSearchRadius", "-1"}, {"orbMinDistance", "-1"},
        {"trailThinningOffset", "0"}, {"pyramidLevels", "0"}, {"maxTracks", "0"},
        {"trackingQualityLongWindow", "0"}, {"statePointCount", "0"}, {"replayTargetWidths", "-1"},
    };
    for (const auto &[key, value] : cases) {
        SCOPED_TRACE(std::string(key) + "=" + value);
        odometry::Parameters p;
        ParameterParser parser;
        parser.set(key, value);
        EXPECT_NO_THROW(p.parse(parser));
        // Being accepted is not enough: the field has to hold the special value itself, so a -1
        // clamped to 0 on the way would fail.
        EXPECT_TRUE(holds(fieldByKey(key).kind, fieldByKey(key).values, fieldByKey(key).address(p), value));
    }
}

} // namespace
