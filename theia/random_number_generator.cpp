#include "theia/random_number_generator.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>

namespace theia {
namespace {

// Default construction seeds with 5489, the standard default of the engine.
std::mt19937 &threadEngine() {
    thread_local std::mt19937 engine;
    return engine;
}

// Two draws as the standard library's 53-bit canonical value: the sum can round up to
// 2^64, and the value is then held just below 1 so that it stays in [0, 1).
double canonical53(std::mt19937 &engine) {
    const double low = static_cast<double>(engine());
    const double high = static_cast<double>(engine());
    const double value = (low + high * 4294967296.0) / 18446744073709551616.0;
    return value < 1.0 ? value : std::nextafter(1.0, 0.0);
}

} // namespace

RandomNumberGenerator::RandomNumberGenerator() {
    const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
        std::chrono::system_clock::now().time_since_epoch());
    threadEngine().seed(static_cast<std::uint32_t>(ticks.count()));
}

RandomNumberGenerator::RandomNumberGenerator(int seed) {
    threadEngine().seed(static_cast<std::uint32_t>(seed));
}

int RandomNumberGenerator::UniformInt(int lo, int hi) {
    const std::uint32_t range = static_cast<std::uint32_t>(hi) - static_cast<std::uint32_t>(lo) + 1u;
    const std::uint32_t draw = static_cast<std::uint32_t>(threadEngine()());
    return static_cast<int>(static_cast<std::uint32_t>(lo) + draw % range);
}

Eigen::Vector4d RandomNumberGenerator::UniformVector4() {
    std::mt19937 &engine = threadEngine();
    Eigen::Vector4d result;
    for (int i = 3; i >= 0; --i) result(i) = 2.0 * canonical53(engine) - 1.0;
    return result;
}

} // namespace theia
