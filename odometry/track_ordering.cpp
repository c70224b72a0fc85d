/*
 * Reorders index lists at random, drawing from the caller's engine and advancing it.
 */
#include "odometry/track_ordering.hpp"

#include <utility>

namespace odometry {

void sampleByScore(std::vector<float> &scores, std::vector<std::size_t> &order, std::vector<std::size_t> &output,
    std::mt19937 &engine) {
    float total = 0;
    for (float s : scores) total += s;
    output.clear();
    // Entries 0 to i are still undrawn; the drawn one is swapped to i, out of later reach. With
    // scores {1, 3} and u = 2, the running sum goes 1, 4 and picks index 1.
    for (std::size_t i = order.size(); i-- > 0;) {
        // Rounding in total can leave no running sum above u; the first entry is then taken.
        std::size_t j = 0;
        if (total > 0) {
            const double g = std::generate_canonical<double, 53>(engine);
            const float u = static_cast<float>(g * total);
            float running = 0;
            for (std::size_t k = 0; k <= i; ++k) {
                running += scores[k];
                if (running > u) {
                    j = k;
                    break;
                }
            }
        }
        output.push_back(order[j]);
        total -= scores[j];
        std::swap(order[j], order[i]);
        std::swap(scores[j], scores[i]);
    }
    order.swap(output);
}

void shuffleIndices(std::vector<std::size_t> &order, std::mt19937 &engine) {
    // Position n - 1 is final after its swap, and a single remaining entry needs no draw.
    for (std::size_t n = order.size(); n >= 2; --n) {
        const std::uint32_t x = engine();
        std::swap(order[n - 1], order[x % n]);
    }
}

} // namespace odometry
