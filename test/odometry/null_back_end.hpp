#ifndef VEXOLAN_TEST_ODOMETRY_NULL_BACK_END_HPP
#define VEXOLAN_TEST_ODOMETRY_NULL_BACK_END_HPP

#include <string>

#include "odometry/back_end.hpp"

// A back end that estimates nothing and never initialises. It has no filter
// state, so the state queries keep the base answers.
struct NullBackEnd : odometry::BackEnd {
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

#endif
