#ifndef VEXOLAN_THEIA_RANDOM_NUMBER_GENERATOR_HPP
#define VEXOLAN_THEIA_RANDOM_NUMBER_GENERATOR_HPP

#include <Eigen/Core>

namespace theia {

// A handle on the calling thread's random engine (std::mt19937, seeded 5489 when
// the thread first uses it). Draws use plain modulo and bit arithmetic rather than
// the standard distributions so that sequences match across standard libraries.
class RandomNumberGenerator {
public:
    // Reseeds the calling thread's engine from the system clock (100 ns ticks, low 32 bits).
    RandomNumberGenerator();
    // Reseeds the calling thread's engine with the seed.
    explicit RandomNumberGenerator(int seed);

    // lo + (draw mod (hi - lo + 1)) in unsigned 32-bit arithmetic; needs hi >= lo.
    int UniformInt(int lo, int hi);
    // Four values in [-1, 1], each from two draws (53-bit canonical), filled from the last component.
    Eigen::Vector4d UniformVector4();
};

} // namespace theia

#endif
