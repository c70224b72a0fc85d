/*
 * Checks the table of 95% chi-square quantiles, indexed directly by degrees of freedom, against a
 * few reference values and against properties that hold for the whole range.
 */
#include "util/chi_square.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(ChiSquareTest, TableHoldsTheQuantiles) {
    // Entries 0 to 200 make 201. This is an ASSERT because the rows below index up to 200.
    ASSERT_EQ(util::chiSquareQuantiles95.size(), 201u);
    EXPECT_EQ(util::chiSquareQuantiles95[0], 0.0);
    struct Row {
        int k;
        double quantile;
    };
    const Row rows[] = {{1, 3.841458820694124}, {2, 5.991464547107981}, {3, 7.814727903251177},
        {4, 9.487729036781154}, {6, 12.59158724374398}, {200, 233.9942688923248}};
    for (const Row &row : rows) {
        const double entry = util::chiSquareQuantiles95[row.k];
        // The tolerance is relative, so large quantiles get the same number of significant digits
        // as small ones.
        EXPECT_LE(std::abs(entry - row.quantile), 1e-12 * row.quantile) << "k = " << row.k;
    }
}

TEST(ChiSquareTest, QuantilesGrowWithTheDegreesOfFreedom) {
    for (std::size_t k = 1; k < util::chiSquareQuantiles95.size(); ++k) {
        EXPECT_GT(util::chiSquareQuantiles95[k], util::chiSquareQuantiles95[k - 1]) << k;
        // The 0.95 quantile lies above the mean k and below k + 4 sqrt(2k).
        EXPECT_GT(util::chiSquareQuantiles95[k], static_cast<double>(k));
        // The root of 2k is the distribution's standard deviation. For k = 2 the bounds are 2 and
        // 10, around a quantile of about 5.99.
        EXPECT_LT(util::chiSquareQuantiles95[k], k + 4 * std::sqrt(2.0 * k));
    }
}

} // namespace
