#ifndef VEXOLAN_UTIL_UNIQUE_MATCHER_HPP
#define VEXOLAN_UTIL_UNIQUE_MATCHER_HPP

#include <cstdint>
#include <memory>
#include <vector>

namespace util {

// Turns scored candidate pairs into a one-to-one matching: candidates are taken
// in ascending score (earlier-added first on ties) and kept only when neither
// of their two elements is already used.
struct UniqueMatcher {
    // One candidate pair.
    struct Match {
        // Index of the element on the first side.
        std::int32_t first = -1;
        // Index of the element on the second side.
        std::int32_t second = -1;
        // Carried through unchanged.
        std::int32_t extra = -1;
        // Cost of the pair; smaller is better.
        float score = 0.0f;
    };

    // Empties the candidate list, keeping its storage.
    virtual void clear() = 0;
    // Appends a copy of the candidate; nothing is checked.
    virtual void add(const Match &match) = 0;
    // Replaces the list by the kept candidates in ascending score and returns
    // it; the reference is valid until the next call on the matcher.
    virtual const std::vector<Match> &finish() = 0;
    // Orders the list by ascending score, ties in insertion order, dropping nothing.
    virtual const std::vector<Match> &sort() = 0;
    virtual ~UniqueMatcher();

    // A matcher with an empty list.
    static std::unique_ptr<UniqueMatcher> build();
};

} // namespace util

#endif
