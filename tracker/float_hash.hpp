#ifndef VEXOLAN_TRACKER_FLOAT_HASH_HPP
#define VEXOLAN_TRACKER_FLOAT_HASH_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tracker {

// Hash of N floats compared exactly, such as a pixel position used as a key:
// FNV-1a of each float's bytes, combined from the first float on. -0 hashes as
// +0, since the two compare equal.
template <std::size_t N>
struct FloatHash {
    std::size_t operator()(const std::array<float, N> &values) const {
        std::uint64_t h = hashFloat(values[0]);
        for (std::size_t i = 1; i < N; ++i) h ^= hashFloat(values[i]) + 0x9e3779b9u + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }

    static std::uint64_t hashFloat(float value) {
        if (value == 0.0f) value = 0.0f;
        unsigned char bytes[sizeof(float)];
        std::memcpy(bytes, &value, sizeof(float));
        std::uint64_t h = 0xcbf29ce484222325u;
        for (unsigned char byte : bytes) {
            h ^= byte;
            h *= 0x100000001b3u;
        }
        return h;
    }
};

} // namespace tracker

#endif
