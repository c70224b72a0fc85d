/*
 * Pins the values of a fresh track record and which status values count as valid.
 */
#include "tracker/track.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TrackTest, NewRecordKnowsNothing) {
    const tracker::Track track{};
    EXPECT_EQ(track.id, -1);
    for (int slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(track.camera[slot], -1);
        EXPECT_EQ(track.status[slot], tracker::TrackStatus::NONE);
        EXPECT_EQ(track.point[slot].x, -1.0f);
        EXPECT_EQ(track.point[slot].y, -1.0f);
        EXPECT_EQ(track.featureIndex[slot], -1);
    }
    EXPECT_EQ(track.range, -1.0f);
    EXPECT_EQ(track.age, 0u);
    EXPECT_EQ(track.frameNumber, -1);
}

TEST(TrackTest, OnlyObservedAndRegainedAreValid) {
    // The loop casts raw numbers, so the result depends on the numeric values of the enumeration;
    // reordering its entries can break this test.
    for (int value = 0; value <= 9; ++value) {
        SCOPED_TRACE(value);
        EXPECT_EQ(tracker::isValid(static_cast<tracker::TrackStatus>(value)), value == 1 || value == 2);
    }
}

} // namespace
