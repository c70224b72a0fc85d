/*
 * Checks how command-line arguments and the options file ../data/cmd.json become options and
 * engine parameters, and what the help table prints. The file is looked up relative to the working
 * directory while a CommandLineParameters is constructed, so a test has to write it before
 * constructing one. Unknown keys and an empty file are reported as std::runtime_error, malformed
 * JSON and bad values as std::invalid_argument.
 */
#include "api/command_line_parameters.hpp"
#include "test/support/run_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds an argv from strings; the first entry is the program name.
struct Arguments {
    // The loop takes references because the pointers must refer to the strings held in storage.
    // Changing storage later, or copying the struct, would leave pointers to the wrong strings.
    explicit Arguments(std::vector<std::string> list) : storage(std::move(list)) {
        for (std::string &argument : storage) pointers.push_back(argument.data());
    }
    int argc() const { return static_cast<int>(pointers.size()); }
    // There is no null entry after the last argument, so readers must stop at argc.
    char **argv() { return pointers.data(); }
    std::vector<std::string> storage;
    std::vector<char *> pointers;
};

// A final newline adds no extra entry, but a blank line inside or at the end of the text counts as
// an empty one.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) result.push_back(line);
    return result;
}

TEST(CommandLineHelpTest, ListsEveryOptionByAliasOrName) {
    std::ostringstream out;
    printCommandLineHelp(out);
    const std::vector<std::string> printed = lines(out.str());
    // One heading, 53 options and 4 closing lines make 58, with the options at indexes 1 to 53 and
    // the closing lines at 54 to 57. Adding an option shifts these numbers. The assertion stops
    // the test before the indexing below could run past the end.
    ASSERT_EQ(printed.size(), 1u + 53u + 4u);
    EXPECT_EQ(printed[0], "Supported arguments");
    for (std::size_t i = 0; i < mainArguments.size(); ++i) {
        const MainArgument &argument = mainArguments[i];
        const std::string shown = "-" + (argument.alias.empty() ? argument.name : argument.alias);
        // Names are right-aligned to 25 columns: "-windowScale" has 12 characters and gets 13
        // spaces. Without the size check, a longer name would wrap the unsigned subtraction around
        // to a huge count.
        const std::string expected = std::string(shown.size() < 25 ? 25 - shown.size() : 0, ' ') + shown + "   " +
                                     argument.help + " [" + argument.defaultText + "]";
        EXPECT_EQ(printed[i + 1], expected);
    }
    // Written out in full so that the layout is also checked without the table that the loop above
    // relies on.
    EXPECT_EQ(printed[13], std::string(13, ' ') + "-windowScale   Factor to scale all OpenCV visualization windows [1]");
    EXPECT_EQ(printed[10],
              std::string(23, ' ') + "-c   show video with odometry and/or tracker visualizations [true]");
    EXPECT_EQ(printed[54], "");
    EXPECT_EQ(printed[55], " ... or any of the values in codegen/parameter_definitions");
    EXPECT_EQ(printed[56], " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10");
    EXPECT_EQ(printed[57], "");
}

// Runs each test in a fresh folder "run" beside "data", so "../data/cmd.json" is the fixture's.
class CommandLineParametersTest : public testing::Test {
protected:
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it. Each call replaces the previous content.
    void writeOptionsFile(const std::string &json) { std::ofstream(folder.root() / "data" / "cmd.json") << json; }

    // The test's name is part of the folder name, which keeps the tests of this fixture from
    // sharing files.
    test_support::RunFolder folder{std::string("vexolan_cmd_") +
                                   testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(CommandLineParametersTest, DefaultConstructionGivesDefaults) {
    CommandLineParameters parameters;
    EXPECT_EQ(parameters.options.logLevel, 1);
    EXPECT_EQ(parameters.parameters.odometry.maxSuccessfulVisualUpdates, 5);
    EXPECT_TRUE(parameters.cameras.empty());
}

TEST_F(CommandLineParametersTest, ArgumentsReachParametersAndOptions) {
    Arguments arguments({"vexolan", "-v=3", "-maxSuccessfulVisualUpdates=10", "--parameterSets=low-texture"});
    CommandLineParameters parameters(arguments.argc(), arguments.argv(), true);
    EXPECT_EQ(parameters.options.logLevel, 3);
    EXPECT_EQ(parameters.parameters.odometry.maxSuccessfulVisualUpdates, 10);
    EXPECT_EQ(parameters.parameters.tracker.maxTracks, 100);

    // One letter short of a real key. The error names the key without its dash or value.
    Arguments unknown({"vexolan", "-maxSuccessfulVisualUpdate=10"});
    try {
        CommandLineParameters rejected(unknown.argc(), unknown.argv(), true);
        FAIL() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "invalid parameter(s): maxSuccessfulVisualUpdate");
    }
}

TEST_F(CommandLineParametersTest, WithoutApplyingParametersEngineKeysPassUnread) {
    Arguments arguments({"vexolan", "-maxSuccessfulVisualUpdates=10", "-v=2"});
    // With false as the last argument the engine key is neither applied nor refused, so the
    // default 5 stays, while -v still takes effect.
    CommandLineParameters parameters(arguments.argc(), arguments.argv(), false);
    EXPECT_EQ(parameters.parameters.odometry.maxSuccessfulVisualUpdates, 5);
    EXPECT_EQ(parameters.options.logLevel, 2);
}

TEST_F(CommandLineParametersTest, HelpPrintsTheTableBeforeTheUnreadKeyCheck) {
    for (const char *flag : {"-h", "--help"}) {
        // The unknown key would raise std::runtime_error if it were checked before the help flag.
        Arguments arguments({"vexolan", "-notAKey", flag});
        testing::internal::CaptureStdout();
        EXPECT_THROW(CommandLineParameters(arguments.argc(), arguments.argv(), true),
                     CommandLineParameters::HelpRequested);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.rfind("Supported arguments\n", 0), 0u) << flag;
        EXPECT_EQ(lines(printed).size(), 58u);
    }
}

TEST_F(CommandLineParametersTest, OptionsFileSetsOptionsOnly) {
    // Numbers and booleans are given as strings in this file, and keys may be aliases: "c" sets
    // displayVideo. The flag on the command line has no value and means true.
    writeOptionsFile(R"({"logLevel": "2", "c": "false"})");
    Arguments arguments({"vexolan", "-displayPose"});
    CommandLineParameters parameters(arguments.argc(), arguments.argv(), true);
    EXPECT_EQ(parameters.options.logLevel, 2);
    EXPECT_FALSE(parameters.options.displayVideo);
    EXPECT_TRUE(parameters.options.displayPose);

}

// The file is found by the working directory, not given: each refusal names it.
TEST_F(CommandLineParametersTest, RefusalsOfTheOptionsFileNameIt) {
    struct Case {
        std::string text;
        std::string message;
        // Tells which handler below must run. std::invalid_argument is not derived from
        // std::runtime_error, so the two cannot be confused.
        bool invalidArgument;
    };
    const std::vector<Case> cases = {
        {"", "Could not read ../data/cmd.json: it is empty.", false},
        {R"({"maxTracks": "10"})", "../data/cmd.json: invalid parameter(s): maxTracks", false},
        {R"({"logLevel": 2})", "../data/cmd.json: invalid JSON parameters: the value of logLevel is not a string",
            true},
        {"[]", "../data/cmd.json: invalid JSON parameters: expected an object of strings", true},
        {"\n", "../data/cmd.json: invalid JSON parameters: [json.exception.parse_error.101] parse error at line 2", true},
        {R"({"logLevel": "many"})", "../data/cmd.json: invalid integer value for logLevel: many", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        writeOptionsFile(c.text);
        try {
            // The default constructor reads the options file as well, so no arguments are needed
            // to reach the refusal.
            CommandLineParameters rejected;
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &error) {
            EXPECT_TRUE(c.invalidArgument) << error.what();
            // Only the start is compared, since the JSON library's own wording follows in the
            // parse error case; the runtime errors below are compared whole.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        } catch (const std::runtime_error &error) {
            EXPECT_FALSE(c.invalidArgument) << error.what();
            EXPECT_STREQ(error.what(), c.message.c_str());
        }
    }
}

} // namespace
