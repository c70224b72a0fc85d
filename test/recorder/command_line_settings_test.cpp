/*
 * Checks that engine settings given on a command line survive being written as YAML and read back.
 * Arguments plays the part of argv: fromArguments parses it directly, while engineSettingsYaml
 * turns it into text for fromYaml, and the two parameter sets are compared. The last test takes
 * the quoting of single values by itself.
 */
#include "recorder/command_line_settings.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "util/parameter_parser.hpp"
#include "util/parameters.hpp"

namespace {

// argv of the given arguments, the program name first.
struct Arguments {
    explicit Arguments(std::vector<std::string> given) : texts(std::move(given)) {
        // The name goes in before any pointer is taken, because the insertion moves the strings.
        // The pointers lead into this object's own texts, so a copy of it would still point at the
        // original's strings.
        texts.insert(texts.begin(), "vexolan");
        for (std::string &text : texts) pointers.push_back(text.data());
    }
    int argc() const { return static_cast<int>(pointers.size()); }
    char **argv() { return pointers.data(); }

    std::vector<std::string> texts;
    std::vector<char *> pointers;
};

odometry::Parameters fromArguments(Arguments &arguments) {
    ParameterParser parser;
    parser.addArguments(arguments.argc(), arguments.argv());
    odometry::Parameters parameters;
    parameters.parse(parser);
    return parameters;
}

odometry::Parameters fromYaml(const std::string &yaml) {
    ParameterParser parser;
    std::istringstream stream(yaml);
    parser.addYaml(stream);
    odometry::Parameters parameters;
    parameters.parse(parser);
    // The recording's file holds engine keys only: the replay refuses any other.
    parser.checkAllUsed();
    return parameters;
}

TEST(CommandLineSettingsTest, EngineArgumentsBecomeYamlThatConfiguresTheSame) {
    // The values cover the awkward forms: one that starts with a dash, a switch without value that
    // reads as true, a filter with its own equals sign, colon, hash and quotes, and an empty
    // value.
    Arguments arguments({"-i=some/recording", "-o=outputs.jsonl", "-r=-x", "-maxTracks=60", "-useStereo=false",
        "-useSlam", "-videoEncoderOptions=ffv1 -g 5", "-replayTargetWidths=640,320", "-initialGyroBias=0.5",
        "-replayVideoFilter=drawtext=text='a: b # \"c\"'", "-trackScoring=SHUFFLED", "-cpuAffinity="});
    const std::string yaml = recorder::engineSettingsYaml(arguments.argc(), arguments.argv());
    // The program's own options are not engine settings.
    for (const char *option : {"\"i\"", "\"o\"", "\"r\""}) EXPECT_EQ(yaml.find(option), std::string::npos) << yaml;

    const odometry::Parameters given = fromArguments(arguments);
    const odometry::Parameters recorded = fromYaml(yaml);
    // Comparing with the directly parsed set alone would also pass if both sides had kept their
    // defaults, so several settings are checked against literal values too.
    EXPECT_EQ(recorded.tracker.maxTracks, 60);
    EXPECT_EQ(recorded.tracker.maxTracks, given.tracker.maxTracks);
    EXPECT_EQ(recorded.tracker.useStereo, given.tracker.useStereo);
    EXPECT_TRUE(recorded.slam.useSlam);
    EXPECT_EQ(recorded.odometry.videoEncoderOptions, "ffv1 -g 5");
    EXPECT_EQ(recorded.tracker.replayTargetWidths, (std::vector<int>{640, 320}));
    EXPECT_EQ(recorded.odometry.initialGyroBias, given.odometry.initialGyroBias);
    EXPECT_EQ(recorded.tracker.replayVideoFilter, "drawtext=text='a: b # \"c\"'");
    EXPECT_EQ(recorded.odometry.trackScoring, given.odometry.trackScoring);
    EXPECT_EQ(recorded.odometry.cpuAffinity, "");
}

TEST(CommandLineSettingsTest, TheLastOfARepeatedKeyIsKeptAndOptionsAloneGiveNothing) {
    // Both values reach engineSettingsYaml, and the YAML must carry 70, the later one. fromYaml
    // also fails on any key that the parameters do not read.
    Arguments repeated({"-allowDuplicateParameters", "-maxTracks=10", "-maxTracks=70"});
    EXPECT_EQ(fromYaml(recorder::engineSettingsYaml(repeated.argc(), repeated.argv())).tracker.maxTracks, 70);

    Arguments options({"-i=recording", "-o=out.jsonl", "-recordingOnly=true"});
    EXPECT_EQ(recorder::engineSettingsYaml(options.argc(), options.argv()), "");
    Arguments none({});
    EXPECT_EQ(recorder::engineSettingsYaml(none.argc(), none.argv()), "");
}

TEST(CommandLineSettingsTest, QuotedScalarsReadBackAsTheirText) {
    // Unquoted, many of these would not read back as text: ~ and null mean null, "- dash" starts a
    // list, " #" starts a comment and ": " a nested map.
    for (const std::string text : {"", "plain", "maps/run #2.bin", "\"quoted", "a: b", "~", "back\\slash",
             "two\nlines\ttab", "- dash", "[not, a, list]", "{x: 1}", "null", "'single'"}) {
        const YAML::Node node = YAML::Load("key: " + quotedYamlScalar(text));
        EXPECT_EQ(node["key"].as<std::string>(), text) << text;
    }
}

} // namespace
