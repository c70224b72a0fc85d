#include "replay/timing_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TimingTableTest, OneRowPerLabelInMillisecondsPerFrame) {
    // Three frames: "track" took 1, 3 and 2 ms; "update" ran twice in the second
    // frame only, and its series starts there: 6 ms, then 0.
    util::TimingStatistics perFrame("VIO total", true);
    const double track[] = {0.001, 0.003, 0.002};
    for (int frame = 0; frame < 3; ++frame) {
        perFrame.nextFrame();
        perFrame.record("track", track[frame]);
        if (frame == 1) {
            perFrame.record("update", 0.004);
            perFrame.record("update", 0.002);
        }
    }
    // Without frames, each value is its own row entry; without series there is no median.
    util::TimingStatistics perValue("Latency", true);
    for (double value : {0.010, 0.030, 0.020, 0.040}) perValue.record("totalLatency", value);
    util::TimingStatistics sumsOnly("Replay", false);
    sumsOnly.nextFrame();
    sumsOnly.nextFrame();
    sumsOnly.record("decode", 0.005);
    const util::TimingStatistics empty("SLAM", true);

    EXPECT_EQ(formatTimingTable({&perFrame, nullptr, &empty, &perValue, &sumsOnly}),
        "VIO total (ms per frame over 3 frames)\n"
        "  label                                 count       mean     median        p90\n"
        "  track                                     3      2.000      2.000      2.800\n"
        "  update                                    2      2.000      3.000      5.400\n"
        "Latency (ms per value)\n"
        "  label                                 count       mean     median        p90\n"
        "  totalLatency                              4     25.000     25.000     37.000\n"
        "Replay (ms per frame over 2 frames)\n"
        "  label                                 count       mean     median        p90\n"
        "  decode                                    1      2.500          -          -\n");
    EXPECT_EQ(formatTimingTable({&empty, nullptr}), "");
}

} // namespace
