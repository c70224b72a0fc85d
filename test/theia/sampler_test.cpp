/*
 * Tests the random number generator and the three samplers. The generator's engine belongs to the
 * thread, not to the object: constructing a generator reseeds the current thread's stream, which
 * the handles on that thread share. Draws can therefore be compared with known outputs of
 * std::mt19937. A sampler is first given the number of data through Initialize, then Sample
 * appends indices to the caller's list; PROSAC and the exhaustive sampler also carry a position
 * from one sample to the next.
 */
#include "theia/random_number_generator.hpp"
#include "theia/sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

namespace {

using theia::RandomNumberGenerator;
using theia::SampleConsensusParameters;

SampleConsensusParameters parametersWithSeed(int seed) {
    SampleConsensusParameters parameters;
    parameters.rng = std::make_shared<RandomNumberGenerator>(seed);
    return parameters;
}

// The first two outputs of std::mt19937 at its default seed 5489.
constexpr unsigned kFirstDraw = 3499211612u;
constexpr unsigned kSecondDraw = 581869302u;

TEST(RandomNumberGenerator, FreshThreadStartsAtTheDefaultSeed) {
    // Built here, used on threads that never constructed a generator.
    RandomNumberGenerator rng(77);
    // Two threads in turn show that a new one starts afresh instead of going on where the last one
    // stopped. The seed 77 was set on the main thread and does not reach them.
    for (int run = 0; run < 2; ++run) {
        int first = -1, second = -1;
        std::thread([&] {
            first = rng.UniformInt(0, INT_MAX);
            second = rng.UniformInt(0, 999);
        }).join();
        EXPECT_EQ(first, static_cast<int>(kFirstDraw % 2147483648u));
        EXPECT_EQ(second, static_cast<int>(kSecondDraw % 1000u));
    }
    // All 32 bits of both draws reach the canonical value of the fourth component.
    Eigen::Vector4d v;
    std::thread([&] { v = rng.UniformVector4(); }).join();
    // The first draw forms the low 32 bits and the second the high 32 bits of a 64-bit number.
    // Divided by 2^64 it gives u of about 0.1355, and the component is about -0.729.
    const double u = (static_cast<double>(kFirstDraw) + static_cast<double>(kSecondDraw) * 4294967296.0) /
                     18446744073709551616.0;
    EXPECT_EQ(v(3), 2 * u - 1);
}

TEST(RandomNumberGenerator, SeedRestartsTheThreadStream) {
    RandomNumberGenerator first(5489);
    const int a = first.UniformInt(0, INT_MAX);
    const int b = first.UniformInt(-10, 10);
    // A second construction with the same seed restarts the stream for every handle.
    RandomNumberGenerator second(5489);
    EXPECT_EQ(first.UniformInt(0, INT_MAX), a);
    EXPECT_EQ(second.UniformInt(-10, 10), b);
    EXPECT_EQ(a, static_cast<int>(kFirstDraw % 2147483648u));
    // The range -10 to 10 holds 21 values, and the second draw is a multiple of 21, so b is the
    // lower end, -10.
    EXPECT_EQ(b, -10 + static_cast<int>(kSecondDraw % 21u));
}

TEST(RandomNumberGenerator, UniformIntOfOneValueStillDraws) {
    RandomNumberGenerator rng(5489);
    EXPECT_EQ(rng.UniformInt(7, 7), 7);
    // Skipping the draw for a single value would shift all that follows: this call must see the
    // second draw, 302 modulo 1000, and not the first, 612.
    EXPECT_EQ(rng.UniformInt(0, 999), static_cast<int>(kSecondDraw % 1000u));
    // The full negative range uses unsigned arithmetic for the width.
    RandomNumberGenerator again(5489);
    // The range holds 2^31 values, one more than an int can express. The first draw modulo 2^31 is
    // 1351727964, so the result is -795755684.
    EXPECT_EQ(again.UniformInt(INT_MIN, -1), INT_MIN + static_cast<int>(kFirstDraw % 2147483648u));
}

TEST(RandomNumberGenerator, UniformVector4FillsFromTheLastComponent) {
    RandomNumberGenerator rng(5489);
    const Eigen::Vector4d v = rng.UniformVector4();
    const double u = (static_cast<double>(kFirstDraw) + static_cast<double>(kSecondDraw) * 4294967296.0) /
                     18446744073709551616.0;
    EXPECT_DOUBLE_EQ(v(3), 2 * u - 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(v(i), -1.0);
        EXPECT_LE(v(i), 1.0);
    }
    EXPECT_NE(v(2), v(3));
}

TEST(RandomSampler, SamplesAreDistinctAndFullSizeIsAPermutation) {
    const SampleConsensusParameters parameters = parametersWithSeed(3);
    theia::RandomSampler sampler(parameters, 6);
    ASSERT_TRUE(sampler.Initialize(6));
    for (int run = 0; run < 20; ++run) {
        std::vector<int> indices;
        ASSERT_TRUE(sampler.Sample(&indices));
        std::sort(indices.begin(), indices.end());
        EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }
    theia::RandomSampler small(parameters, 3);
    ASSERT_TRUE(small.Initialize(50));
    for (int run = 0; run < 200; ++run) {
        std::vector<int> indices{99};
        ASSERT_TRUE(small.Sample(&indices));
        ASSERT_EQ(indices.size(), 4u);
        EXPECT_EQ(indices[0], 99) << "Sample appends";
        EXPECT_NE(indices[1], indices[2]);
        EXPECT_NE(indices[1], indices[3]);
        EXPECT_NE(indices[2], indices[3]);
        for (int i = 1; i < 4; ++i) EXPECT_LT(indices[i], 50);
    }
}

TEST(RandomSampler, SameSeedSameSamples) {
    std::vector<int> first, second;
    for (std::vector<int> *out : {&first, &second}) {
        // Building the settings inside the loop reseeds the stream; otherwise the second pass
        // would go on from where the first ended.
        const SampleConsensusParameters parameters = parametersWithSeed(4649);
        theia::RandomSampler sampler(parameters, 5);
        ASSERT_TRUE(sampler.Initialize(200));
        for (int run = 0; run < 10; ++run) sampler.Sample(out);
    }
    EXPECT_EQ(first, second);
}

TEST(Sampler, TooFewDataAreRefused) {
    const SampleConsensusParameters parameters = parametersWithSeed(1);
    theia::RandomSampler random(parameters, 5);
    theia::ProsacSampler prosac(parameters, 5);
    theia::ExhaustiveSampler exhaustive(parameters, 2);
    EXPECT_FALSE(random.Initialize(4));
    EXPECT_FALSE(prosac.Initialize(4));
    // The exhaustive sampler needs two data, the length of its pairs, whatever its sample size:
    // size 5 with 4 data is accepted in WalksAllPairsAndContinuesAcrossCalls. The other two need
    // as many data as the sample size.
    EXPECT_FALSE(exhaustive.Initialize(1));
    EXPECT_TRUE(random.Initialize(5));
    EXPECT_TRUE(prosac.Initialize(5));
    EXPECT_TRUE(exhaustive.Initialize(2));
}

// Prefix sizes of the growth schedule for N = 100, m = 3: while the prefix still
// grows, each sample ends with its newest datum and draws the rest from before it.
TEST(ProsacSampler, PrefixGrowsOnTheSchedule) {
    const SampleConsensusParameters parameters = parametersWithSeed(11);
    theia::ProsacSampler sampler(parameters, 3);
    ASSERT_TRUE(sampler.Initialize(100));
    // Pairs of the sample number t, counted from 1 after Initialize, and the prefix size n. {10,
    // 8} means that the tenth sample ends with index 7 and takes its other two from 0 to 6.
    const std::vector<std::pair<int, int>> expected = {{1, 3},   {2, 4},   {3, 5},    {5, 6},
                                                       {10, 8}, {20, 11}, {100, 18}, {1000, 38}};
    std::size_t next = 0;
    for (int t = 1; t <= 1000; ++t) {
        std::vector<int> indices;
        ASSERT_TRUE(sampler.Sample(&indices));
        ASSERT_EQ(indices.size(), 3u);
        if (next < expected.size() && expected[next].first == t) {
            const int n = expected[next].second;
            EXPECT_EQ(indices[2], n - 1) << "t = " << t;
            EXPECT_LT(indices[0], n - 1) << "t = " << t;
            EXPECT_LT(indices[1], n - 1) << "t = " << t;
            EXPECT_NE(indices[0], indices[1]);
            ++next;
        }
    }
    // The checks above run only when t matches the next entry, so this makes sure that none was
    // passed over.
    EXPECT_EQ(next, expected.size());
}

TEST(ProsacSampler, FirstSampleIsTheFirstDataAndInitializeRestarts) {
    const SampleConsensusParameters parameters = parametersWithSeed(5);
    theia::ProsacSampler sampler(parameters, 4);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(sampler.Initialize(30));
        std::vector<int> indices;
        ASSERT_TRUE(sampler.Sample(&indices));
        ASSERT_EQ(indices.size(), 4u);
        // The prefix starts at the sample size 4, so its newest datum, index 3, comes last and the
        // other three are 0, 1 and 2 in random order.
        EXPECT_EQ(indices[3], 3);
        std::sort(indices.begin(), indices.end());
        EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3}));
        // One more sample moves the schedule on, so the second round also tests that Initialize
        // sets it back.
        sampler.Sample(&indices);
    }
}

TEST(ProsacSampler, AllDataAsSampleDrawsEveryIndex) {
    const SampleConsensusParameters parameters = parametersWithSeed(6);
    theia::ProsacSampler sampler(parameters, 4);
    ASSERT_TRUE(sampler.Initialize(4));
    for (int t = 0; t < 10; ++t) {
        std::vector<int> indices;
        ASSERT_TRUE(sampler.Sample(&indices));
        std::sort(indices.begin(), indices.end());
        EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3}));
    }
}

TEST(ExhaustiveSampler, WalksAllPairsAndContinuesAcrossCalls) {
    const SampleConsensusParameters parameters = parametersWithSeed(1);
    theia::ExhaustiveSampler sampler(parameters, 5);
    ASSERT_TRUE(sampler.Initialize(4));
    // The second index runs fastest. After (2, 3), the last of 4 * 3 / 2 = 6 pairs, the walk
    // starts over with (0, 1).
    const std::vector<std::vector<int>> expected = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}, {0, 1}};
    for (const auto &pair : expected) {
        std::vector<int> indices;
        ASSERT_TRUE(sampler.Sample(&indices));
        EXPECT_EQ(indices, pair) << "always two indices, whatever the sample size";
    }
    // Initialize does not reset the pair.
    ASSERT_TRUE(sampler.Initialize(4));
    std::vector<int> indices;
    sampler.Sample(&indices);
    EXPECT_EQ(indices, (std::vector<int>{0, 2}));

    theia::ExhaustiveSampler two(parameters, 2);
    ASSERT_TRUE(two.Initialize(2));
    for (int run = 0; run < 3; ++run) {
        std::vector<int> pair;
        two.Sample(&pair);
        EXPECT_EQ(pair, (std::vector<int>{0, 1}));
    }
}

TEST(ExhaustiveSampler, FewerDataThanTheCurrentPairRestart) {
    const SampleConsensusParameters parameters = parametersWithSeed(1);
    theia::ExhaustiveSampler sampler(parameters, 2);
    ASSERT_TRUE(sampler.Initialize(10));
    std::vector<int> indices;
    for (int i = 0; i < 9; ++i) sampler.Sample(&indices); // (0, 1) .. (0, 9); next is (1, 2)
    for (int i = 0; i < 5; ++i) sampler.Sample(&indices); // next is (1, 7)
    // The walk stands at (1, 7), but five data have only the indices 0 to 4. The position survives
    // Initialize only while it fits the data; here it must go back to the first pair, or Sample
    // would deliver an index out of range.
    ASSERT_TRUE(sampler.Initialize(5));
    indices.clear();
    sampler.Sample(&indices);
    EXPECT_EQ(indices, (std::vector<int>{0, 1}));
}

} // namespace
