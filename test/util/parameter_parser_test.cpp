/*
 * Checks ParameterParser, which gathers named values from command-line arguments, YAML, JSON and
 * direct calls to set, and converts them to a type only when they are read. Arguments, JSON
 * members and set give text values, which follow a duplicate rule and win over YAML values of the
 * same key. Reading a key marks it as used, and checkAllUsed then reports the keys left over, so
 * many tests end with that call. Keys can also be found by a salted digest of their name. The
 * helpers feed one source each, and messageOf turns a thrown exception into text to compare.
 */
#include "util/parameter_parser.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Writes each byte as two lowercase digits, high half first: 0x4d becomes "4d".
std::string hex(const ParameterDigest &digest) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (auto byte : digest) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// Builds an argv as main would get it. The program name goes in first because the parser does not
// read that entry as a parameter. It must be inserted before the pointers are gathered, since
// inserting can move the strings. The list is taken by value so that data() gives writable
// characters; the pointers are valid only during this call.
void addArgs(ParameterParser &parser, std::vector<std::string> args) {
    args.insert(args.begin(), "program");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    parser.addArguments(static_cast<int>(argv.size()), argv.data());
}

void addYaml(ParameterParser &parser, const std::string &text) {
    std::istringstream stream(text);
    parser.addYaml(stream);
}

void addJson(ParameterParser &parser, const std::string &text) {
    std::istringstream stream(text);
    parser.addJson(stream);
}

// Returns the message of an Exception or of a type derived from it. Other standard exceptions get
// a prefix, so a wrong type fails the comparison even when its text is right. The order of the
// handlers matters: std::exception first would catch everything expected as well.
template <class Exception, class F> std::string messageOf(F &&f) {
    try {
        f();
    } catch (const Exception &e) {
        return e.what();
    } catch (const std::exception &e) {
        return std::string("<other exception> ") + e.what();
    }
    return "<no exception>";
}

TEST(ParameterDigestTest, SaltedSha256) {
    // Fixed values pin the salt and the hash: changing either would stop digests computed earlier
    // from matching their names.
    EXPECT_EQ(hex(parameterDigest("")), "214df28875981e58c7cc8ae47b76b2eca4434605665661d4b04a5cefc0b1e66d");
    EXPECT_EQ(hex(parameterDigest("useStereo")), "fbab4d8ded5a30de899445b73fec54a9c1fc44a56155358c6710177ac10abf13");
    EXPECT_TRUE(digestMatches(parameterDigest("useStereo"), "useStereo"));
    EXPECT_FALSE(digestMatches(parameterDigest("useStereo"), "usestereo"));
}

TEST(ParameterParserTest, ArgumentSyntax) {
    ParameterParser parser;
    // Only the first "=" splits an argument, so "-a=b=c" gives a the value "b=c", and "-=x" sets a
    // key with an empty name. A bare "-flag" is stored as empty text, which reads as true for a
    // boolean but is refused as an integer.
    addArgs(parser, {"-maxSuccessfulVisualUpdates=10", "-flag", "-a=b=c", "-=x"});
    EXPECT_EQ(parser.get<int>("maxSuccessfulVisualUpdates"), 10);
    EXPECT_TRUE(parser.get<bool>("flag"));
    EXPECT_EQ(parser.get<std::string>("a"), "b=c");
    EXPECT_EQ(parser.get<std::string>(""), "x");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<int>("flag"); }), "invalid integer value for flag: ");

    for (const char *dashes : {"--", "---"}) {
        ParameterParser other;
        addArgs(other, {std::string(dashes) + "maxSuccessfulVisualUpdates=10"});
        EXPECT_EQ(other.get<int>("maxSuccessfulVisualUpdates"), 10) << dashes;
    }
}

TEST(ParameterParserTest, MalformedArgumentsKeepEarlierOnes) {
    // An argument is refused if it has no leading dash, or nothing after its dashes. Arguments are
    // applied one by one, so those before the bad one stay and those after it are not reached.
    for (const std::string bad : {"key=1", "-", "--"}) {
        ParameterParser parser;
        EXPECT_EQ(messageOf<std::runtime_error>([&] { addArgs(parser, {"-before=1", bad, "-after=2"}); }),
                  "invalid parameter " + bad);
        EXPECT_TRUE(parser.has("before"));
        EXPECT_FALSE(parser.has("after"));
    }
}

TEST(ParameterParserTest, DuplicateRule) {
    {
        ParameterParser parser;
        // The repeat is recognised whatever the number of dashes, and the message shows the key
        // with one. The first value is kept.
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { addArgs(parser, {"-k=1", "--k=2"}); }),
                  "Got parameter `-k` multiple times.");
        EXPECT_EQ(parser.get<int>("k"), 1);
    }
    for (const std::string allow : {"-allowDuplicateParameters", "-allowDuplicateParameters=true"}) {
        ParameterParser parser;
        addArgs(parser, {allow, "-k=1", "-k=2"});
        EXPECT_EQ(parser.get<int>("k"), 2);
        // The flag does not count as an unread key, although nobody asked for it.
        EXPECT_NO_THROW(parser.checkAllUsed());
    }
    {
        ParameterParser parser;
        // The flag works only on what follows it; here the second k has already been refused.
        EXPECT_THROW(addArgs(parser, {"-k=1", "-k=2", "-allowDuplicateParameters"}), std::invalid_argument);
    }
    {
        ParameterParser parser;
        // With the value false the flag is stored like an ordinary key, so it is reported as
        // unread. Reading k leaves it alone in the message.
        addArgs(parser, {"-allowDuplicateParameters=false", "-k=1"});
        parser.get<int>("k");
        EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkAllUsed(); }),
                  "invalid parameter(s): allowDuplicateParameters");
    }
}

TEST(ParameterParserTest, TextValueWinsOverYamlWhateverTheOrder) {
    ParameterParser parser;
    addArgs(parser, {"-k=1"});
    // YAML needs no permission for repeats: the last value wins, both within one document and
    // between documents.
    addYaml(parser, "k: 2\nm: 3\nm: 4\n");
    addYaml(parser, "n: 5\n");
    addYaml(parser, "n: 6\n");
    EXPECT_EQ(parser.get<int>("k"), 1);
    EXPECT_EQ(parser.get<int>("m"), 4);
    EXPECT_EQ(parser.get<int>("n"), 6);
    // The YAML value of k that lost to the argument is not reported as unread.
    EXPECT_NO_THROW(parser.checkAllUsed());
}

TEST(ParameterParserTest, TextConversions) {
    ParameterParser parser;
    addArgs(parser, {"-u=-1", "-big=3000000000", "-blank= 7", "-prefix=12abc", "-abc=abc", "-b1=True", "-b2=1",
                     "-bf=false", "-f=0.5", "-d=1e-3", "-s=hello world"});
    // A negative number wraps around: -1 becomes 2^32 - 1. Yet 3000000000, which would fit an
    // unsigned int, is refused because it is above the largest int, 2147483647.
    EXPECT_EQ(parser.get<unsigned int>("u"), 4294967295u);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<unsigned int>("big"); }),
              "invalid unsigned value for big: 3000000000");
    // Leading blanks are skipped and text after the digits is ignored, as std::stoi does; only
    // text with no leading number is refused.
    EXPECT_EQ(parser.get<int>("blank"), 7);
    EXPECT_EQ(parser.get<int>("prefix"), 12);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<int>("abc"); }), "invalid integer value for abc: abc");
    // Text booleans are strict: "True" and "1" are both refused.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<bool>("b1"); }), "invalid boolean value for b1: True");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<bool>("b2"); }), "invalid boolean value for b2: 1");
    EXPECT_FALSE(parser.get<bool>("bf"));
    EXPECT_FLOAT_EQ(parser.get<float>("f"), 0.5f);
    EXPECT_DOUBLE_EQ(parser.get<double>("d"), 1e-3);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<double>("abc"); }), "invalid double value for abc: abc");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<float>("abc"); }), "invalid float value for abc: abc");
    EXPECT_EQ(parser.get<std::string>("s"), "hello world");
}

TEST(ParameterParserTest, CommaLists) {
    struct Case {
        std::string text;
        std::vector<int> expected;
        bool refused;
    };
    // Empty text is an empty list and one trailing comma is allowed, but an empty element before
    // another one is refused. Square brackets belong to YAML lists and are not numbers here.
    const std::vector<Case> cases = {
        {"1,2,3", {1, 2, 3}, false}, {"", {}, false},   {"1,2,", {1, 2}, false},
        {"1,,2", {}, true},           {"[1,2]", {}, true}, {",1", {}, true},
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        parser.set("v", c.text);
        if (c.refused) {
            // For a list the message quotes the whole text, not the element that failed, and puts
            // the key inside "std::vector<...>".
            EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("v"); }),
                      "invalid int value for std::vector<v>: " + c.text);
        } else {
            EXPECT_EQ(parser.get<std::vector<int>>("v"), c.expected) << c.text;
        }
    }
    ParameterParser parser;
    addArgs(parser, {"-s=a, b", "-d=0.5,2", "-brackets=[1,2]"});
    // Elements of string lists are kept as written, so the blank after the comma and the brackets
    // stay in them.
    EXPECT_EQ(parser.get<std::vector<std::string>>("s"), (std::vector<std::string>{"a", " b"}));
    EXPECT_EQ(parser.get<std::vector<double>>("d"), (std::vector<double>{0.5, 2.0}));
    EXPECT_EQ(parser.get<std::vector<std::string>>("brackets"), (std::vector<std::string>{"[1", "2]"}));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<double>>("s"); }),
              "invalid double value for std::vector<s>: a, b");
}

TEST(ParameterParserTest, YamlConversions) {
    ParameterParser parser;
    // The messages below give lines and columns counted from 1, so moving or respacing these
    // entries changes the expected text.
    addYaml(parser, "b: yes\n"
                    "list: [1, 2, 3]\n"
                    "flat: 1,2,3\n"
                    "empty:\n"
                    "bad: [1, x]\n"
                    "map: {a: 1}\n"
                    "word: abc\n"
                    "strings: [a, b]\n");
    // YAML has its own spellings of booleans, so "yes" is accepted here.
    EXPECT_TRUE(parser.get<bool>("b"));
    EXPECT_EQ(parser.get<std::vector<int>>("list"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(parser.get<std::vector<std::string>>("strings"), (std::vector<std::string>{"a", "b"}));
    // The comma form that arguments use is not a list in YAML.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("flat"); }),
              "Failed to parse node `1,2,3` as vector. Are square brackets missing?");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<double>>("empty"); }),
              "Failed to parse node `null` as vector. Are square brackets missing?");
    // An entry without a value is a YAML null, which still reads as the string "null".
    EXPECT_EQ(parser.get<std::string>("empty"), "null");
    // A value that does not convert is refused naming its key, its text and its place.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("bad"); }),
              "invalid int value in the list for bad: [1, x] (line 5, column 10)");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("map"); }),
              "invalid int value in the list for map: {a: 1} (line 6, column 6)");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<int>("word"); }),
              "invalid integer value for word: abc (line 7, column 7)");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<bool>("list"); }),
              "invalid boolean value for list: [1, 2, 3] (line 2, column 7)");
    // For this null value the message ends without a place.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<double>("empty"); }),
              "invalid double value for empty: null");
    // A key whose conversion failed still counts as read.
    EXPECT_NO_THROW(parser.checkAllUsed());
}

TEST(ParameterParserTest, YamlDocumentShapes) {
    ParameterParser parser;
    // Documents that are empty, a lone scalar or null add no keys and are not errors, unlike a
    // list at the top level.
    addYaml(parser, "");
    addYaml(parser, "just a scalar");
    addYaml(parser, "~");
    EXPECT_NO_THROW(parser.checkAllUsed());
    EXPECT_THROW(addYaml(parser, "a: [1"), YAML::ParserException);
    EXPECT_EQ(messageOf<YAML::InvalidNode>([&] { addYaml(parser, "- 1\n- 2\n"); }),
              "invalid node; this may result from using a map iterator as a sequence iterator, or vice-versa");
    // A null key gets the name "null". The duplicate flag has no special meaning in YAML, so it is
    // reported as unread, and has() does not mark a key as read.
    addYaml(parser, "~: 1\nallowDuplicateParameters: true\n");
    EXPECT_TRUE(parser.has("null"));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkAllUsed(); }),
              "invalid parameter(s): allowDuplicateParameters null");
}

TEST(ParameterParserTest, YamlFromAFileNamesTheFileInItsErrors) {
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"useStereo: true\nuseSlam: [1\n", "/data/run 3/vio_config.yaml: yaml-cpp: error at line 3, column 1: "},
        {"- 1\n- 2\n", "/data/run 3/vio_config.yaml: invalid node; this may result from using a map iterator"},
    };
    for (const auto &c : cases) {
        ParameterParser parser;
        std::istringstream stream(c.text);
        const std::string message =
            messageOf<std::runtime_error>([&] { parser.addYamlFrom(stream, "/data/run 3/vio_config.yaml"); });
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
    // A good document is added as addYaml adds it.
    ParameterParser parser;
    std::istringstream stream("useStereo: false\n");
    parser.addYamlFrom(stream, "vio_config.yaml");
    EXPECT_FALSE(parser.get<bool>("useStereo"));
}

TEST(ParameterParserTest, MissingKeysAndDigests) {
    ParameterParser parser;
    addYaml(parser, "useStereo: false\nnothing: ~\n");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.get<int>("missing"); }), "key missing not found");
    EXPECT_FALSE(parser.has("missing"));
    // A key whose value is null still exists.
    EXPECT_TRUE(parser.has("nothing"));
    EXPECT_EQ(parser.keyForDigest(parameterDigest("missing")), nullptr);
    EXPECT_FALSE(parser.hasDigest(parameterDigest("missing")));
    // An assertion that stops the test, because the next check dereferences the pointer, which is
    // null for an unknown digest.
    ASSERT_TRUE(parser.hasDigest(parameterDigest("useStereo")));
    EXPECT_EQ(*parser.keyForDigest(parameterDigest("useStereo")), "useStereo");
    EXPECT_FALSE(parser.getDigest<bool>(parameterDigest("useStereo")));
    // Reading by digest marks useStereo as used, while has() leaves "nothing" unread.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkAllUsed(); }), "invalid parameter(s): nothing");
}

TEST(ParameterParserTest, UnreadKeysAreListedInOrder) {
    ParameterParser parser;
    parser.set("b", "1");
    addYaml(parser, "a: 2\n");
    // Text and YAML keys are merged and sorted by name, not listed in the order they were added.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkAllUsed(); }), "invalid parameter(s): a b");
}

TEST(ParameterParserTest, DeprecatedKeys) {
    ParameterParser parser;
    parser.set("old", "1");
    testing::internal::CaptureStderr();
    // A key that was not given prints nothing, so the captured output holds the warning for "old"
    // alone.
    parser.warnDeprecated("absent", "");
    parser.warnDeprecated("old", "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Vexolan WARN: the 'old' parameter is deprecated\n");
    // Each capture must be collected before the next begins, since GoogleTest allows one at a
    // time. The second call shows that the warning is repeated, not given once per key.
    testing::internal::CaptureStderr();
    parser.warnDeprecated("old", "use new");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Vexolan WARN: the 'old' parameter is deprecated: use new\n");
    // Nobody read "old": the warning itself marks it as used.
    EXPECT_NO_THROW(parser.checkAllUsed());
}

TEST(ParameterParserTest, JsonObjectOfStrings) {
    {
        // Members are set in name order: the flag excuses only keys sorting after it.
        ParameterParser parser;
        addArgs(parser, {"-zeta=1"});
        // The flag comes last in the text but sorts before "zeta", so it is already in force when
        // the repeated key is set.
        EXPECT_NO_THROW(addJson(parser, R"({"zeta": "2", "allowDuplicateParameters": "true"})"));
        EXPECT_EQ(parser.get<int>("zeta"), 2);
    }
    {
        ParameterParser parser;
        // "aardvark" sorts before the flag, so its repeat is refused.
        addArgs(parser, {"-aardvark=1"});
        EXPECT_EQ(messageOf<std::invalid_argument>(
                      [&] { addJson(parser, R"({"aardvark": "2", "allowDuplicateParameters": "true"})"); }),
                  "Got parameter `-aardvark` multiple times.");
    }
    {
        ParameterParser parser;
        // A name repeated inside one object is no duplicate error: the last value wins. Text after
        // the closing brace is ignored.
        addJson(parser, R"({"k": "1", "k": "2"} trailing)");
        EXPECT_EQ(parser.get<int>("k"), 2);
    }
    // The last text has a good member before one that is not a string. Nothing may be set from it,
    // so the members have to be checked before the first is stored.
    for (const std::string bad : {"not json", "[1, 2]", R"({"a": "1", "b": 2})"}) {
        ParameterParser parser;
        EXPECT_THROW(addJson(parser, bad), std::invalid_argument) << bad;
        EXPECT_FALSE(parser.has("a")) << bad;
    }
}

} // namespace
