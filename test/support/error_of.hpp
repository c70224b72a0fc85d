#ifndef VEXOLAN_TEST_SUPPORT_ERROR_OF_HPP
#define VEXOLAN_TEST_SUPPORT_ERROR_OF_HPP

#include <exception>
#include <functional>
#include <string>

namespace test_support {

// The message of the error the call throws; empty when it throws none.
inline std::string errorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "";
}

} // namespace test_support

#endif
