#ifndef VEXOLAN_TEST_API_CHECK_FIXTURES_HPP
#define VEXOLAN_TEST_API_CHECK_FIXTURES_HPP

#include <climits>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace test_support {

// The refusal of a check, or nothing when it passes.
inline std::optional<std::string> refusal(const std::function<void()> &check) {
    try {
        check();
    } catch (const std::invalid_argument &error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

// The text with {folder} and {long}, a file name one byte too long, filled in.
inline std::string filledIn(std::string text, const std::string &folder) {
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"{folder}", folder},
             std::pair<std::string, std::string>{"{long}", std::string(NAME_MAX + 1, 'n')}}) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

} // namespace test_support

#endif
