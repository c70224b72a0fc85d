/*
 * Ties CommandLineOptions to the tables that describe it. The help table mainArguments and the
 * field table from parameter_table must agree entry by entry, and each entry must reach exactly
 * one field. Tests put text into a ParameterParser under a name or alias, let options.parse
 * convert it, and use holds to compare the field with the text according to its kind. The
 * remaining tests cover refused values and the wording of their messages.
 */
#include "util/command_line_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "codegen/parameter_field_table.hpp"
#include "test/util/parameter_values.hpp"
#include "util/parameter_parser.hpp"

namespace {

using parameter_table::Option;
using parameter_values::holds;

// Confirms that the options other than the named one still hold their defaults, which exposes a
// key that writes to a second field.
void expectDefaultsExcept(CommandLineOptions &options, const std::string &changed = "") {
    for (const Option &option : parameter_table::options()) {
        if (option.name == changed) continue;
        EXPECT_TRUE(holds(option.kind, option.values, option.address(options), option.defaultText)) << option.name;
    }
}

TEST(CommandLineOptionsTest, TableHasTheOptionsInOrderWithTheirAliases) {
    // The sizes are asserted first because the loop uses one index for both tables.
    ASSERT_EQ(mainArguments.size(), 53u);
    ASSERT_EQ(parameter_table::options().size(), 53u);
    int aliases = 0;
    for (std::size_t i = 0; i < mainArguments.size(); ++i) {
        EXPECT_EQ(mainArguments[i].name, parameter_table::options()[i].name);
        EXPECT_EQ(mainArguments[i].alias, parameter_table::options()[i].alias);
        aliases += !mainArguments[i].alias.empty();
    }
    EXPECT_EQ(aliases, 18);
    EXPECT_EQ(mainArguments.front().name, "inputPath");
    EXPECT_EQ(mainArguments.back().name, "visualizeAprilTag");
}

// The defaults are the help table's default texts read as values of the field's type.
TEST(CommandLineOptionsTest, DefaultsEqualTheHelpTable) {
    CommandLineOptions options;
    for (std::size_t i = 0; i < mainArguments.size(); ++i) {
        const Option &option = parameter_table::options()[i];
        std::string text = mainArguments[i].defaultText;
        // List defaults are written with braces in the help table, but holds expects the bare
        // elements, so "{-1}" is cut to "-1".
        if (option.kind == parameter_table::Kind::Ints) text = text.substr(1, text.size() - 2); // "{-1}"
        EXPECT_TRUE(holds(option.kind, option.values, option.address(options), text)) << option.name;
    }
    EXPECT_EQ(options.targetFrameWidthUpsample, std::vector<int>{-1});
    EXPECT_EQ(options.displayOpticalFlow, 0);
    EXPECT_TRUE(options.displayVideo);
}

TEST(CommandLineOptionsTest, EachNameAndAliasSetsOnlyItsOption) {
    for (const Option &option : parameter_table::options()) {
        std::vector<std::string> keys = {option.name};
        // An option without an alias has an empty C string here; skipping it avoids testing an
        // empty key.
        if (*option.alias) keys.push_back(option.alias);
        for (const std::string &key : keys) {
            SCOPED_TRACE(key);
            // The one text option whose text is checked: a list of this machine's cores.
            const std::string value =
                option.name == std::string("cpuAffinityMain") ? "0" : parameter_values::otherTakenValue(option);
            // Options and parser are new for each key, so a value set under the name cannot hide
            // an alias that does nothing.
            CommandLineOptions options;
            ParameterParser parser;
            parser.set(key, value);
            options.parse(parser);
            // Fails if parse left the key unread, as it would for a name known to the table but
            // not to parse.
            EXPECT_NO_THROW(parser.checkAllUsed());
            EXPECT_TRUE(holds(option.kind, option.values, option.address(options), value)) << value;
            expectDefaultsExcept(options, option.name);
        }
    }
}

TEST(CommandLineOptionsTest, ArgumentsSetOptionsByAlias) {
    // Mutable arrays, because argv holds char pointers and string literals are const. One and two
    // leading dashes are both accepted.
    char program[] = "vexolan", verbose[] = "-v=3", width[] = "--width=640,480", flow[] = "-flow=none";
    char *argv[] = {program, verbose, width, flow};
    ParameterParser parser;
    parser.addArguments(4, argv);
    CommandLineOptions options;
    // Zero is the default, so the field is first set to 2; otherwise "none" being ignored would
    // look the same as "none" being applied.
    options.displayOpticalFlow = 2;
    options.parse(parser);
    EXPECT_EQ(options.logLevel, 3);
    EXPECT_EQ(options.targetFrameWidthUpsample, (std::vector<int>{640, 480}));
    EXPECT_EQ(options.displayOpticalFlow, 0);

    ParameterParser empty;
    empty.set("width", "");
    // Reuses the options that hold 640 and 480, to show that an empty text replaces the list with
    // an empty one.
    options.parse(empty);
    EXPECT_TRUE(options.targetFrameWidthUpsample.empty());
}

TEST(CommandLineOptionsTest, UnknownEnumerationValueNamesTheKeyAsGiven) {
    CommandLineOptions options;
    ParameterParser parser;
    parser.set("flow", "xyz");
    // The value appears in upper case in the message, while the key keeps the spelling the user
    // gave, here the alias.
    EXPECT_THAT([&] { options.parse(parser); },
                testing::ThrowsMessage<std::invalid_argument>(testing::StrEq("Unknown parameter for flow: XYZ")));
}

// The alias is applied after the name, so it decides when both are given.
TEST(CommandLineOptionsTest, AliasIsAppliedAfterTheName) {
    CommandLineOptions options;
    ParameterParser parser;
    parser.set("displayVideo", "false");
    parser.set("c", "true");
    options.parse(parser);
    EXPECT_TRUE(options.displayVideo);
}

// The main program binds its thread to these cores; a list that names no core
// of this machine, or holds no number, is refused with the other option values.
TEST(CommandLineOptionsTest, CoreListsNameCoresOfThisMachine) {
    // Core numbers start at 0, so the last valid one is the configured count minus 1: with 8 cores
    // the text says 0 to 7.
    const std::string takes = "it takes processor core numbers from 0 to " +
                              std::to_string(::sysconf(_SC_NPROCESSORS_CONF) - 1) + ", separated by commas";
    // Covers text without a number, a negative core, empty elements in the middle and at the
    // front, a core far above the count, and a number too large for an int.
    for (const std::string text : {"word", "-1", "1,,0", ",0", "2000000000", "99999999999"}) {
        SCOPED_TRACE(text);
        CommandLineOptions options;
        ParameterParser parser;
        parser.set("cpuAffinityMain", text);
        EXPECT_THAT([&] { options.parse(parser); },
                    testing::ThrowsMessage<std::invalid_argument>(
                        testing::StrEq("cpuAffinityMain: " + text + " is out of range; " + takes)));
    }
    // Repeated cores and a trailing space are accepted, and the option keeps the text exactly as
    // given.
    for (const std::string text : {"", "0", "0,0", "0 "}) {
        SCOPED_TRACE(text);
        CommandLineOptions options;
        ParameterParser parser;
        parser.set("cpuAffinityMain", text);
        EXPECT_NO_THROW(options.parse(parser));
        EXPECT_EQ(options.cpuAffinityMain, text);
    }
}

// Widths above what a frame may be scaled up to are refused by the option's
// name or alias, element by element.
TEST(CommandLineOptionsTest, FrameWidthsAboveTheLimitAreRefused) {
    const std::string takes = " is out of range; it takes a list whose values are each a whole number of at most 8192";
    for (const std::string key : {"targetFrameWidthUpsample", "width"}) {
        SCOPED_TRACE(key);
        CommandLineOptions options;
        ParameterParser parser;
        parser.set(key, "640,9000");
        // Only the offending element, 9000, is named, although 640 came before it. The field still
        // holds its default afterwards, so a refused list is not stored in part.
        EXPECT_THAT([&] { options.parse(parser); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(key + ": 9000" + takes)));
        EXPECT_EQ(options.targetFrameWidthUpsample, std::vector<int>{-1});
    }
    CommandLineOptions options;
    ParameterParser parser;
    // The limit itself is allowed, and there is no lower bound that would refuse -1.
    parser.set("width", "-1,8192");
    options.parse(parser);
    EXPECT_EQ(options.targetFrameWidthUpsample, (std::vector<int>{-1, 8192}));
}

} // namespace
