#ifndef VEXOLAN_ODOMETRY_TRACK_ORDERING_HPP
#define VEXOLAN_ODOMETRY_TRACK_ORDERING_HPP

#include <cstddef>
#include <random>
#include <vector>

namespace odometry {

// Weighted draw without replacement: order ends in drawn sequence, each draw
// taking an entry with probability proportional to its score (the first entry
// of what is left when every score is 0). scores is reordered with order;
// output is a working list that ends holding the previous order.
void sampleByScore(std::vector<float> &scores, std::vector<std::size_t> &order, std::vector<std::size_t> &output,
    std::mt19937 &engine);

// Uniform shuffle from the engine's raw output, the same on every standard library.
void shuffleIndices(std::vector<std::size_t> &order, std::mt19937 &engine);

} // namespace odometry

#endif
