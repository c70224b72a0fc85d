/*
 * Checks that util::format returns printf-style text whole, whatever its length, and ends the
 * process when formatting fails.
 */
#include "util/format.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

TEST(FormatTest, FormatsPrintfStyle) {
    const std::string folder = "/tmp/session";
    // %zu reads a std::size_t, and a bare 2 would be an int.
    EXPECT_EQ(util::format("%s/freak%zu", folder.c_str(), std::size_t(2)), "/tmp/session/freak2");
    EXPECT_EQ(util::format("%08zu.bin", std::size_t(42)), "00000042.bin");
    EXPECT_EQ(util::format("%.3f|%d", 1.23456, -7), "1.235|-7");
    EXPECT_EQ(util::format("no arguments"), "no arguments");
    EXPECT_EQ(util::format(""), "");
}

TEST(FormatTest, ResultIsNotCutToAFixedBuffer) {
    const std::string longText(5000, 'q');
    const std::string result = util::format("<%s>", longText.c_str());
    // 5000 letters plus the two brackets; the closing one proves the tail survived.
    EXPECT_EQ(result.size(), 5002u);
    EXPECT_EQ(result.substr(0, 2), "<q");
    EXPECT_EQ(result.back(), '>');
}

TEST(FormatDeathTest, FormattingErrorFailsTheConsistencyCheck) {
    // A wide character that has no multibyte form in the C locale makes the
    // length pass fail.
    const wchar_t unconvertible[] = {static_cast<wchar_t>(0xff00), 0};
    // The call dies in a child process, whose stderr must match the pattern, so later tests still
    // run.
    EXPECT_DEATH(util::format("%ls", unconvertible), "^Vexolan ERROR: x:80\n");
}

} // namespace
