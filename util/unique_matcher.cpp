#include "util/unique_matcher.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace util {

UniqueMatcher::~UniqueMatcher() = default;

namespace {

class UniqueMatcherImpl : public UniqueMatcher {
public:
    void clear() override { candidates.clear(); }

    void add(const Match &match) override { candidates.push_back(match); }

    const std::vector<Match> &finish() override {
        sortCandidates();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const Match &match = candidates[i];
            if (takenSecond.contains(match.second) || takenFirst.contains(match.first)) continue;
            takenSecond.insert(match.second);
            takenFirst.insert(match.first);
            candidates[kept++] = match;
        }
        candidates.resize(kept);
        // Erasing key by key empties the sets without giving up their storage,
        // which clear() would do once they have grown.
        for (const Match &match : candidates) {
            takenSecond.erase(match.second);
            takenFirst.erase(match.first);
        }
        return candidates;
    }

    const std::vector<Match> &sort() override {
        sortCandidates();
        return candidates;
    }

private:
    // Sorts by score, ties by insertion position, so the result is the stable
    // order without the temporary buffer of a stable sort. A NaN score sorts
    // last, keeping the ordering strict.
    void sortCandidates() {
        order.resize(candidates.size());
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const float score = candidates[i].score;
            order[i] = {std::isnan(score) ? std::numeric_limits<float>::infinity() : score, !std::isnan(score), i};
        }
        std::sort(order.begin(), order.end(), [](const Key &a, const Key &b) {
            if (a.score != b.score) return a.score < b.score;
            if (a.isNumber != b.isNumber) return a.isNumber;
            return a.position < b.position;
        });
        sorted.resize(candidates.size());
        for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = candidates[order[i].position];
        candidates.swap(sorted);
    }

    struct Key {
        float score;
        bool isNumber;
        std::size_t position;
    };

    std::vector<Match> candidates;
    // Work storage of finish: the indices taken so far on each side.
    absl::flat_hash_set<std::int64_t> takenSecond;
    absl::flat_hash_set<std::int64_t> takenFirst;
    // Work storage of the sort.
    std::vector<Key> order;
    std::vector<Match> sorted;
};

} // namespace

std::unique_ptr<UniqueMatcher> UniqueMatcher::build() { return std::make_unique<UniqueMatcherImpl>(); }

} // namespace util
