#ifndef VEXOLAN_TEST_API_REFUSAL_HPP
#define VEXOLAN_TEST_API_REFUSAL_HPP

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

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

} // namespace test_support

#endif
