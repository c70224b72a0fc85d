/*
 * Covers the error helpers: fatal and VEXOLAN_CHECK, warnings, element access with fixed messages,
 * and number parsing. By default a fatal error prints a prefixed line and aborts, which is tested
 * with EXPECT_DEATH; while a FatalErrorsThrow object lives on the thread it throws
 * std::invalid_argument instead, so the message can be read with messageOf.
 */
#include "util/error.hpp"
#include "util/checked_access.hpp"
#include "util/error_scope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Runs f and returns the message of the expected exception as a copy, since the exception object
// ends with the handler. Another exception type passes through and fails the test, and a missing
// exception yields a marker that matches no expected text.
template <class Exception, class F> std::string messageOf(F &&f) {
    try {
        f();
    } catch (const Exception &e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(FatalErrorTest, PrintsPrefixedMessageAndAborts) {
    EXPECT_DEATH(util::fatal("Allocator `%s` reached max capacity: %zu.", "n", std::size_t(100)),
                 "^Vexolan ERROR: Allocator `n` reached max capacity: 100\\.\n");
}

TEST(FatalErrorTest, OutsideTextIsNeverAFormat) {
    const std::string outside = "%s%s%n";
    // The percent signs must appear unchanged. Used as a format, the text would make printf look
    // for arguments that were not passed.
    EXPECT_DEATH(util::fatal("%s", outside.c_str()), "Vexolan ERROR: %s%s%n");
}

TEST(FatalErrorTest, MessageIsCutToTheBuffer) {
    const std::string longText(400, 'a');
    // Of 400 characters 255 remain, and the line break still follows them.
    EXPECT_DEATH(util::fatal("%s", longText.c_str()), "Vexolan ERROR: a{255}\n");
}

TEST(FatalErrorTest, CheckPrintsGivenLineNumber) {
    EXPECT_DEATH(VEXOLAN_CHECK(1 + 1 == 3, 871), "^Vexolan ERROR: x:871\n");
    VEXOLAN_CHECK(1 + 1 == 2, 871);
}

TEST(FatalErrorTest, ThrowsInvalidArgumentWhileAScopeLivesOnTheThread) {
    {
        util::FatalErrorsThrow outer;
        {
            util::FatalErrorsThrow inner;
        }
        // The message is the one that would have been printed, cut to the same buffer.
        EXPECT_EQ(messageOf<std::invalid_argument>([] { util::fatal("bad %s", "calibration"); }), "bad calibration");
        // The check's second argument takes the place of a line number, so the text is x:12
        // wherever the check stands.
        EXPECT_EQ(messageOf<std::invalid_argument>([] { VEXOLAN_CHECK(false, 12); }), "x:12");
        EXPECT_EQ(messageOf<std::invalid_argument>([] { util::fatal("%s", std::string(400, 'a').c_str()); }),
            std::string(255, 'a'));
        // Other threads, such as the ones a build starts, still abort.
        std::thread other([] { EXPECT_DEATH(util::fatal("on a processing thread"), "Vexolan ERROR: on a"); });
        // Joined inside the outer scope, so the other thread aborts even though throwing is active
        // on this one.
        other.join();
    }
    EXPECT_DEATH(util::fatal("after the scope"), "^Vexolan ERROR: after the scope\n");
}

TEST(WarningTest, PrefixAndOnceOnlyForm) {
    testing::internal::CaptureStderr();
    util::warn("Dropping frames!");
    // Three passes through the same statement print once, with the arguments of the first pass.
    for (int i = 0; i < 3; ++i) VEXOLAN_WARN_ONCE("once %d", i);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Vexolan WARN: Dropping frames!\nVexolan WARN: once 0\n");
}

TEST(CheckedAccessTest, FixedMessages) {
    std::vector<int> v{1};
    std::array<int, 2> a{};
    std::map<int, int> m{{1, 2}};
    std::unordered_map<int, int> u{{1, 2}};
    EXPECT_EQ(util::at(v, 0), 1);
    EXPECT_EQ(util::at(m, 1), 2);
    EXPECT_EQ(messageOf<std::out_of_range>([&] { util::at(v, 1); }), "invalid vector subscript");
    EXPECT_EQ(messageOf<std::out_of_range>([&] { util::at(a, 2); }), "invalid array<T, N> subscript");
    EXPECT_EQ(messageOf<std::out_of_range>([&] { util::at(m, 5); }), "invalid map<K, T> key");
    EXPECT_EQ(messageOf<std::out_of_range>([&] { util::at(u, 5); }), "invalid unordered_map<K, T> key");
    // The limit is inclusive: 11 of at most 10 throws, 10 of 10 does not.
    EXPECT_EQ(messageOf<std::length_error>([&] { util::checkVectorLength(11, 10); }), "vector too long");
    EXPECT_NO_THROW(util::checkVectorLength(10, 10));
}

TEST(NumberConversionTest, StoiAndStod) {
    std::size_t position = 0;
    EXPECT_EQ(util::stoi(" 12abc", &position), 12);
    // The position counts from the start of the text, including the skipped space: one space and
    // two digits make 3.
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(util::stoi("-7"), -7);
    EXPECT_DOUBLE_EQ(util::stod("2.5e1x"), 25.0);
    EXPECT_EQ(messageOf<std::invalid_argument>([] { util::stoi("x"); }), "invalid stoi argument");
    // 3000000000 is a valid number but exceeds the largest 32-bit int, 2147483647, so it is out of
    // range and not an invalid argument.
    EXPECT_EQ(messageOf<std::out_of_range>([] { util::stoi("3000000000"); }), "stoi argument out of range");
    EXPECT_EQ(messageOf<std::invalid_argument>([] { util::stod(""); }), "invalid stod argument");
    EXPECT_EQ(messageOf<std::out_of_range>([] { util::stod("1e999"); }), "stod argument out of range");
}

} // namespace
