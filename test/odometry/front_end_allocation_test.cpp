#include "odometry/front_end.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "odometry/imu_pairing.hpp"
#include "odometry/output.hpp"
#include "odometry/point_feature.hpp"
#include "test/odometry/front_end_inputs.hpp"
#include "test/support/allocation_counter.hpp"
#include "util/parameters.hpp"

namespace {

constexpr double imuStep = test_support::frontEndImuStep;

// A front end carrying a back-end output forward. Its buffers have grown over
// a first stretch of 600 pairs between two back-end outputs, as long as any
// stretch measured after it; the last back-end output started the propagation
// anew without giving back the space.
struct WarmFrontEnd {
    explicit WarmFrontEnd(bool smoothing) {
        odometry::Parameters parameters;
        parameters.odometry.frontEndSmoothing = smoothing;
        frontEnd = odometry::FrontEnd::build(parameters);
        frontEnd->addBackEndOutput(test_support::frontEndBackEndOutput(0.0), true);
        serve(150, 4);
        frontEnd->addBackEndOutput(test_support::frontEndBackEndOutput(t), true);
        serve(2, 1);
    }

    // Pairs with nothing asked: only the propagation runs.
    void idle(int pairs) {
        for (int i = 0; i < pairs; ++i) add();
    }

    // Each request waits for the pair after it and is drained at once.
    void serve(int requests, int pairsPerRequest) {
        for (int r = 0; r < requests; ++r) {
            frontEnd->addTrigger(t + imuStep / 2, r);
            for (int i = 0; i < pairsPerRequest; ++i) add();
            while (frontEnd->popOutput(out)) ++served;
        }
    }

    void add() {
        t += imuStep;
        frontEnd->addImu(test_support::turningImuPair(t));
    }

    std::unique_ptr<odometry::FrontEnd> frontEnd;
    odometry::Output out;
    double t = 0;
    int served = 0;
};

TEST(FrontEndAllocationTest, CountingWorks) {
    EXPECT_GE(allocation_counter::allocationsOf([] { std::vector<double> v(100); }), 1);
}

TEST(FrontEndAllocationTest, PairsAllocateNothingOnceWarm) {
    for (bool smoothing : {false, true}) {
        SCOPED_TRACE(smoothing ? "smoothing" : "no smoothing");
        WarmFrontEnd idle(smoothing);
        EXPECT_EQ(allocation_counter::allocationsOf([&] { idle.idle(400); }), 0);

        // A request beyond the IMU waits while the pairs carry the state up to it.
        WarmFrontEnd waiting(smoothing);
        waiting.frontEnd->addTrigger(waiting.t + 399.5 * imuStep, 1);
        EXPECT_EQ(allocation_counter::allocationsOf([&] { waiting.idle(399); }), 0);
        EXPECT_FALSE(waiting.frontEnd->popOutput(waiting.out));
        waiting.idle(1);
        EXPECT_TRUE(waiting.frontEnd->popOutput(waiting.out));
    }
}

TEST(FrontEndAllocationTest, ServingCostsTheSameWhateverThePairsBetweenRequests) {
    // The finished outputs' queue may allocate per answered request, never per pair.
    struct Case {
        const char *name;
        int pairsPerRequest;
    };
    const Case cases[] = {{"one pair", 1}, {"four pairs", 4}, {"eight pairs", 8}};
    std::vector<long> counts;
    for (const Case &c : cases) {
        WarmFrontEnd warm(false);
        const int before = warm.served;
        counts.push_back(allocation_counter::allocationsOf([&] { warm.serve(50, c.pairsPerRequest); }));
        EXPECT_EQ(warm.served - before, 50) << c.name;
    }
    EXPECT_EQ(counts[1], counts[0]);
    EXPECT_EQ(counts[2], counts[0]);
}

} // namespace
