#include "odometry/back_end.hpp"

#include <gtest/gtest.h>

namespace {

// A back end without a full filter state keeps the base answers.
struct StatelessBackEnd : odometry::BackEnd {
    void lockBiases() override {}
    void conditionOnLastPose() override {}
    void connectDebugAPI(odometry::DebugAPI &) override {}
    std::string getStatusString() const override { return ""; }
    int processSample(odometry::SyncedSample &, odometry::Output &) override { return 0; }
    void addPoseSamples(const odometry::SampleSync::PoseSample &) override {}
    void getTriggerOutput(double, odometry::Output &, bool) override {}
    void setInitialPose(const Eigen::Vector3d &, const Eigen::Vector4d &) override {}
    bool getTime(double &) const override { return false; }
    double getTimeOffset() const override { return 0; }
    Eigen::Vector3d getInitialPosition() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d getOrientation() const override { return Eigen::Vector4d::Zero(); }
};

TEST(BackEndTest, StateQueriesWithoutAFilterStateFailTheirChecks) {
    const StatelessBackEnd backEnd;
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    EXPECT_DEATH(backEnd.getStateCovariance(), "^Vexolan ERROR: x:81\n");
    EXPECT_DEATH(backEnd.getPointStateIndex(), "^Vexolan ERROR: x:82\n");
    EXPECT_DEATH(backEnd.getInertialState(state, covariance), "^Vexolan ERROR: x:85\n");
}

} // namespace
