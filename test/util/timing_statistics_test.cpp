/*
 * Checks a recorder of labelled timings and the global set of such recorders. Values enter through
 * record, nextFrame moves on to another frame, and the getters return running totals plus, when
 * the constructor's flag is true, the samples and the sums per frame. The global tests call
 * createGlobalTimers first, which replaces the shared timers, and then reach them by slot or
 * through scoped timers.
 */
#include "util/timing_statistics.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using Series = std::vector<double>;

TEST(TimingStatisticsTest, RecordKeepsLastSumCountAndSeries) {
    util::TimingStatistics timer("test", true);
    timer.record("a", 2);
    timer.record("a", 3);
    EXPECT_EQ(timer.getLastValue("a"), 3);
    EXPECT_EQ(timer.getSum("a"), 5);
    EXPECT_EQ(timer.getCount("a"), 2);
    EXPECT_EQ(timer.getSamples("a"), (Series{2, 3}));
    // Both samples fall in the same frame, so they add up to one entry, 2 + 3 = 5.
    EXPECT_EQ(timer.getPerFrame("a"), (Series{5}));
}

TEST(TimingStatisticsTest, PerFrameSeriesStartAtTheLabelsFirstValue) {
    util::TimingStatistics timer("test", true);
    timer.record("a", 1);
    timer.nextFrame();
    timer.nextFrame();
    timer.record("a", 4);
    timer.record("b", 7);
    // Label a has values in frames 0 and 2, and the idle frame 1 gives the 0 between them. Label b
    // first appears in frame 2 and gets no leading zeros, so index 0 does not mean the same frame
    // for both labels.
    EXPECT_EQ(timer.getPerFrame("a"), (Series{1, 0, 4}));
    EXPECT_EQ(timer.getPerFrame("b"), (Series{7}));
    timer.nextFrame();
    // A new frame shows up as a 0 for each known label, even before anything is recorded in it.
    EXPECT_EQ(timer.getPerFrame("a"), (Series{1, 0, 4, 0}));
    EXPECT_EQ(timer.getPerFrame("b"), (Series{7, 0}));
    EXPECT_EQ(timer.getFrameCount(), 3);
}

TEST(TimingStatisticsTest, WithoutPerFrameSeriesNoVectorGrows) {
    util::TimingStatistics timer("test", false);
    timer.record("a", 1);
    timer.nextFrame();
    timer.record("a", 2);
    EXPECT_EQ(timer.getFrameCount(), 1);
    EXPECT_EQ(timer.getSum("a"), 3);
    EXPECT_TRUE(timer.getSamples("a").empty());
    EXPECT_TRUE(timer.getPerFrame("a").empty());
}

TEST(TimingStatisticsTest, EmptyTimerOnlyCountsFrames) {
    util::TimingStatistics timer("empty", true);
    timer.nextFrame();
    EXPECT_EQ(timer.getFrameCount(), 1);
    EXPECT_TRUE(timer.getLabels().empty());
    EXPECT_EQ(timer.getName(), "empty");
}

TEST(TimingStatisticsTest, ConcurrentRecordsAreAllCounted) {
    util::TimingStatistics timer("threads", true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&timer] {
            for (int i = 0; i < 1000; ++i) {
                timer.record("x", 1);
                // Each thread advances the frame ten times, at i = 0, 100, ..., 900, so the frame
                // a sample lands in differs from run to run. Only the total over all frames is
                // fixed.
                if (i % 100 == 0) timer.nextFrame();
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(timer.getCount("x"), 4000);
    EXPECT_EQ(timer.getSamples("x").size(), 4000u);
    double perFrameTotal = 0;
    for (double value : timer.getPerFrame("x")) perFrameTotal += value;
    // Sums of ones this small are exact in a double, so the total can be compared for equality.
    EXPECT_EQ(perFrameTotal, 4000);
}

TEST(GlobalTimersTest, ReplacedTimerStaysAliveForItsHolders) {
    util::createGlobalTimers(false);
    std::shared_ptr<util::TimingStatistics> held = util::globalTimer(util::GlobalTimer::SLAM);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->getName(), "SLAM");
    util::createGlobalTimers(true);
    std::shared_ptr<util::TimingStatistics> replaced = util::globalTimer(util::GlobalTimer::SLAM);
    // Because held keeps the old timer alive, the new one cannot reuse its address, and the
    // pointers must differ.
    EXPECT_NE(held, replaced);
    EXPECT_TRUE(replaced->isPerFrameEnabled());
    // The old timer is still usable by the thread that holds it.
    held->record("step", 1);
    held->nextFrame();
    EXPECT_EQ(held->getCount("step"), 1);
    // A count of 1 shows that the global slot has given up its reference and held is the last
    // owner.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_STREQ(util::globalTimerName(util::GlobalTimer::VIO_FUNCTIONS), "VIO functions");
    EXPECT_EQ(util::globalTimer(util::GlobalTimer::AUTO_EXPOSURE)->getName(), "Auto exposure");
}

TEST(GlobalTimersTest, StageTimersRecordTheirScopeUnderTheirLabelAndSlot) {
    util::createGlobalTimers(false);
    {
        util::StageTimer outer("outer");
        // The loop body is the declaration itself, so each pass builds and destroys a timer,
        // giving three records within the lifetime of outer.
        for (int i = 0; i < 3; ++i) util::StageTimer inner("inner");
        // Without a slot argument a StageTimer reports to VIO_FUNCTIONS; this one names its slot,
        // so its label must be absent there.
        util::StageTimer total("samples", util::GlobalTimer::VIO_TOTAL);
    }
    const std::shared_ptr<util::TimingStatistics> functions = util::globalTimer(util::GlobalTimer::VIO_FUNCTIONS);
    const std::shared_ptr<util::TimingStatistics> total = util::globalTimer(util::GlobalTimer::VIO_TOTAL);
    EXPECT_EQ(functions->getCount("outer"), 1);
    EXPECT_EQ(functions->getCount("inner"), 3);
    EXPECT_EQ(functions->getCount("samples"), 0);
    EXPECT_EQ(total->getCount("samples"), 1);
    // The outer scope holds the inner ones.
    EXPECT_GE(functions->getSum("outer"), functions->getSum("inner"));
    EXPECT_GE(functions->getSum("inner"), 0);
}

} // namespace
