/*
 * Checks that state queries on a back end holding no filter state end the process, each with its
 * own check number on the standard error.
 */
#include "odometry/back_end.hpp"

#include <gtest/gtest.h>

#include "test/odometry/null_back_end.hpp"

namespace {

TEST(BackEndTest, StateQueriesWithoutAFilterStateFailTheirChecks) {
    const NullBackEnd backEnd;
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    EXPECT_DEATH(backEnd.getStateCovariance(), "^Vexolan ERROR: x:81\n");
    EXPECT_DEATH(backEnd.getPointStateIndex(), "^Vexolan ERROR: x:82\n");
    EXPECT_DEATH(backEnd.getInertialState(state, covariance), "^Vexolan ERROR: x:85\n");
}

} // namespace
