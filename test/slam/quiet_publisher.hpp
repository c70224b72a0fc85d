/*
 * Gives the debug publisher interface empty bodies, so a test double has to override just the
 * callbacks whose calls it checks.
 */
#ifndef VEXOLAN_TEST_SLAM_QUIET_PUBLISHER_HPP
#define VEXOLAN_TEST_SLAM_QUIET_PUBLISHER_HPP

// A debug publisher that wants nothing and ignores everything: tests derive
// from it and record only what they look at.

#include <bitset>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "slam/debug_publisher.hpp"

namespace slam_test {

// Holds no state of its own, so one object can serve several maps. The bodies are marked override:
// when a signature in the interface changes, compilation stops here instead of leaving a stale
// method behind.
class QuietPublisher : public slam::DebugPublisher {
public:
    // Answers no for whatever kind is asked about. A derived class that wants data which callers
    // prepare only on request has to override this as well as the matching publish method.
    bool isEnabled(int) override { return false; }
    void beginMap() override {}
    void publishMapPoint(int, const Eigen::Vector3d &, const std::bitset<11> &) override {}
    void publishKeyFrame(int, double, const Eigen::Matrix4d &, const std::bitset<11> &) override {}
    void publishLink(int, int, int) override {}
    // The shared pointer arrives by value and is let go on return, so this class keeps no cloud
    // alive.
    void publishPointCloud(int, std::shared_ptr<util::PointCloud>) override {}
    void publishIcp(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
        std::shared_ptr<util::PointCloud>, std::shared_ptr<util::PointCloud>) override {}
    void publishLoopClosure(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
        std::shared_ptr<util::PointCloud>, std::shared_ptr<util::PointCloud>) override {}
    void publishLoopClosureCandidate(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
        const Eigen::Matrix4d &, std::shared_ptr<util::PointCloud>, std::shared_ptr<util::PointCloud>) override {}
    void publishAprilTag(const slam::TagDetection &) override {}
    void publishLoopClosureLink(const Eigen::Vector3d &, const Eigen::Vector3d &, double) override {}
    void publishTrajectory(const std::vector<Eigen::Vector3d> &) override {}
    void reportEvent(int) override {}
    void publishPosePrior(const slam::PosePrior &, const Eigen::Matrix4d &) override {}
    void publishLandmark(const Eigen::Matrix4d &) override {}
    void publishLandmarkObservation(const Eigen::Matrix4d &, const Eigen::Matrix4d &) override {}
    void publishImage(int, const cv::Mat &) override {}
    void endMap() override {}
};

} // namespace slam_test

#endif
