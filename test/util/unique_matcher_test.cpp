/*
 * Checks a matcher that turns scored candidate pairs into a one-to-one selection. Candidates go in
 * through add; finish takes them by ascending score and keeps a pair when neither of its indices
 * is taken, while sort orders them without dropping any. Matchers are reused between rounds, so
 * clear has to come before each new set, and several tests look for state leaking from one call
 * into the next.
 */
#include "util/unique_matcher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

using Match = util::UniqueMatcher::Match;

// The extra value plays no part in the selection; it travels with a candidate so that a test can
// tell apart candidates with the same indices.
Match candidate(int first, int second, float score, int extra = -1) {
    Match match;
    match.first = first;
    match.second = second;
    match.extra = extra;
    match.score = score;
    return match;
}

// The order of the matches is preserved, so comparing the pairs also checks the order in which
// they were returned.
std::vector<std::pair<int, int>> pairsOf(const std::vector<Match> &matches) {
    std::vector<std::pair<int, int>> pairs;
    for (const Match &match : matches) pairs.emplace_back(match.first, match.second);
    return pairs;
}

struct SelectionCase {
    const char *name;
    std::vector<Match> candidates;
    std::vector<std::pair<int, int>> kept;
};

TEST(UniqueMatcherTest, FinishKeepsTheGreedyOneToOneSelection) {
    // In the second case (0, 0) wins with score 1 and takes both its indices, which rules out the
    // scores 2 and 3; (1, 1) at 4 is still free and is kept. The NaN case needs a rule of its own,
    // since NaN compares false with every number and a plain less-than would give the sort no
    // consistent order.
    const std::vector<SelectionCase> cases = {
        {"empty", {}, {}},
        {"cheaper pairs win both sides",
            {candidate(0, 0, 1), candidate(0, 1, 2), candidate(1, 0, 3), candidate(1, 1, 4)}, {{0, 0}, {1, 1}}},
        {"equal scores: the earlier-added wins", {candidate(0, 5, 2), candidate(1, 5, 2)}, {{0, 5}}},
        {"equal scores, other order", {candidate(1, 5, 2), candidate(0, 5, 2)}, {{1, 5}}},
        {"repeated pair keeps the smaller score", {candidate(2, 3, 3), candidate(2, 3, 1)}, {{2, 3}}},
        {"taken first with a free second is dropped", {candidate(0, 0, 1), candidate(0, 7, 2)}, {{0, 0}}},
        {"taken second with a free first is dropped", {candidate(0, 0, 1), candidate(7, 0, 2)}, {{0, 0}}},
        {"kept list comes in ascending score", {candidate(4, 4, 0.5f), candidate(1, 1, 0.25f), candidate(2, 2, 0.75f)},
            {{1, 1}, {4, 4}, {2, 2}}},
        {"a NaN score loses to every number",
            {candidate(0, 0, std::numeric_limits<float>::quiet_NaN()), candidate(1, 0, 9)}, {{1, 0}}},
    };
    const auto matcher = util::UniqueMatcher::build();
    for (const SelectionCase &c : cases) {
        matcher->clear();
        // Candidates are added in the listed order, which matters because it decides between equal
        // scores.
        for (const Match &match : c.candidates) matcher->add(match);
        EXPECT_EQ(pairsOf(matcher->finish()), c.kept) << c.name;
    }
}

TEST(UniqueMatcherTest, RepeatedSelectionIsStableAndCarriesExtra) {
    const auto matcher = util::UniqueMatcher::build();
    matcher->add(candidate(0, 1, 2.0f, 11));
    matcher->add(candidate(0, 2, 1.0f, 12));
    matcher->add(candidate(3, 1, 1.5f, 13));
    // Stored by value, so the first result is still there to compare with after finish has run
    // again.
    const std::vector<Match> first = matcher->finish();
    ASSERT_EQ(first.size(), 2u);
    // The pair (0, 2) at 1.0 comes first, then (3, 1) at 1.5; by then (0, 1) at 2.0 finds both of
    // its indices taken.
    EXPECT_EQ(first[0].extra, 12);
    EXPECT_EQ(first[1].extra, 13);
    EXPECT_FLOAT_EQ(first[1].score, 1.5f);
    // A second finish sees only the kept candidates, and the sets of taken
    // indices from the first call must not leak into it.
    EXPECT_EQ(pairsOf(matcher->finish()), pairsOf(first));
    matcher->clear();
    matcher->add(candidate(0, 1, 1.0f));
    EXPECT_EQ(pairsOf(matcher->finish()), (std::vector<std::pair<int, int>>{{0, 1}}));
}

TEST(UniqueMatcherTest, SortKeepsEveryCandidateWithTiesInInsertionOrder) {
    const auto matcher = util::UniqueMatcher::build();
    matcher->add(candidate(0, 0, 3, 1));
    matcher->add(candidate(0, 0, 1, 2));
    matcher->add(candidate(5, 5, 3, 3));
    matcher->add(candidate(0, 0, 1, 4));
    const std::vector<Match> &sorted = matcher->sort();
    ASSERT_EQ(sorted.size(), 4u);
    std::vector<int> extras;
    for (const Match &match : sorted) extras.push_back(match.extra);
    // The scores come out as 1, 1, 3, 3. Within each tie the earlier-added candidate stays in
    // front, which gives 2 before 4 and 1 before 3.
    EXPECT_EQ(extras, (std::vector<int>{2, 4, 1, 3}));
}

TEST(UniqueMatcherTest, LargeSelectionMatchesEachIndexOnce) {
    // Enough candidates to grow the taken-sets past their small-table size, run
    // twice so that reused sets are exercised.
    const auto matcher = util::UniqueMatcher::build();
    for (int round = 0; round < 2; ++round) {
        matcher->clear();
        for (int i = 0; i < 300; ++i) {
            matcher->add(candidate(i, i, static_cast<float>(i)));
            // This candidate scores half a point more than (i, i), so index i is already taken on
            // the first side when its turn comes. The modulo wraps 299 + 1 to 0, which keeps the
            // second indices within 0 to 299.
            matcher->add(candidate(i, (i + 1) % 300, static_cast<float>(i) + 0.5f));
        }
        const std::vector<Match> &kept = matcher->finish();
        ASSERT_EQ(kept.size(), 300u);
        for (int i = 0; i < 300; ++i) {
            // Scores rise with i, so position i of the kept list must hold the pair (i, i).
            EXPECT_EQ(kept[static_cast<std::size_t>(i)].first, i);
            EXPECT_EQ(kept[static_cast<std::size_t>(i)].second, i);
        }
    }
}

} // namespace
