#ifndef VEXOLAN_UTIL_COLOR_ARRAY_HPP
#define VEXOLAN_UTIL_COLOR_ARRAY_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace util {

// Per-vertex colours of a point cloud or mesh, gray or RGB bytes back to back;
// colour i belongs to vertex i. The first add after construction or clear()
// fixes the channel count; later adds of the other kind append under it.
class ColorArray {
public:
    void addGray(int value);
    void addRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);
    // Components in 0..1: each is scaled by 255, truncated, taken as a 16-bit
    // signed value and clamped to a byte.
    void addRgbFloat(float r, float g, float b);
    void clear();
    bool empty() const;
    std::size_t size() const;
    // Gray is replicated into all three outputs. Throws std::out_of_range past the end.
    void getRgb(std::size_t index, std::uint8_t out[3]) const;
    Eigen::Vector3f getRgbFloat(std::size_t index) const;

private:
    // 0 unset, 1 gray, 3 RGB.
    int channels = 0;
    // `channels` bytes per colour, colours back to back.
    std::vector<std::uint8_t> bytes;
};

} // namespace util

#endif
