#ifndef VEXOLAN_TOOLS_SYNTHETIC_RANDOM_HPP
#define VEXOLAN_TOOLS_SYNTHETIC_RANDOM_HPP

#include <cmath>
#include <cstdint>
#include <random>

namespace synthetic {

// Seeded draws built on the engine's raw output only (the standard
// distributions differ between library builds), so a seed gives the same
// recording everywhere.
class RandomSource {
public:
    explicit RandomSource(std::uint32_t seed) : engine(seed) {}

    // Uniform in [0, 1).
    double uniform() { return engine() / 4294967296.0; }
    // Uniform in [lo, hi).
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Standard normal, by the Box-Muller transform.
    double normal() {
        if (hasSpare) {
            hasSpare = false;
            return spare;
        }
        const double u1 = 1.0 - uniform();  // in (0, 1], so the logarithm is finite
        const double u2 = uniform();
        const double radius = std::sqrt(-2.0 * std::log(u1));
        spare = radius * std::sin(2.0 * M_PI * u2);
        hasSpare = true;
        return radius * std::cos(2.0 * M_PI * u2);
    }
    // The engine itself, for callers that derive further seeds.
    std::mt19937 &raw() { return engine; }

private:
    std::mt19937 engine;
    double spare = 0;
    bool hasSpare = false;
};

} // namespace synthetic

#endif
