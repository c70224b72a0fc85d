#ifndef VEXOLAN_SLAM_DEBUG_PUBLISHER_HPP
#define VEXOLAN_SLAM_DEBUG_PUBLISHER_HPP

// The sink of the SLAM back end's debug visualisation. The embedding
// application supplies it; this system has no implementation of its own. Every
// caller tests its publisher pointer first: without one no debug image is
// rendered and no debug bookkeeping runs.

#include <bitset>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace cv {
class Mat;
}
namespace util {
struct PointCloud;
}

namespace slam {

struct PosePrior;
struct TagDetection;

class DebugPublisher {
public:
    virtual ~DebugPublisher() = default;

    // Whether debug images of a channel are wanted: 0 detector, 1 descriptors,
    // 2 triangulator, 3 reprojection search, 4 re-recognition, 5 pose
    // optimiser, 6 single-shot localiser.
    virtual bool isEnabled(int channel) = 0;
    // Brackets one publication of the whole map.
    virtual void beginMap() = 0;
    // Map frame, metres.
    virtual void publishMapPoint(int id, const Eigen::Vector3d &position, const std::bitset<11> &flags) = 0;
    // Camera-to-map pose; id -2 is a live pose that is not a stored key frame.
    virtual void publishKeyFrame(int id, double timeSeconds, const Eigen::Matrix4d &pose,
        const std::bitset<11> &flags) = 0;
    // kind 0: odometry link to the previous key frame, 1: covisibility, 2: relocalisation.
    virtual void publishLink(int keyFrameIdA, int keyFrameIdB, int kind) = 0;
    virtual void publishPointCloud(int keyFrameId, std::shared_ptr<util::PointCloud> cloud) = 0;
    // An ICP attempt: the reference placed by the initial guess, by the result,
    // and the reference key frame itself, with the two aligned clouds.
    virtual void publishIcp(bool success, const Eigen::Matrix4d &guessPose, const Eigen::Matrix4d &resultPose,
        const Eigen::Matrix4d &referencePose, std::shared_ptr<util::PointCloud> reading,
        std::shared_ptr<util::PointCloud> reference) = 0;
    virtual void publishLoopClosure(bool success, const Eigen::Matrix4d &guessPose, const Eigen::Matrix4d &resultPose,
        const Eigen::Matrix4d &referencePose, std::shared_ptr<util::PointCloud> reading,
        std::shared_ptr<util::PointCloud> reference) = 0;
    virtual void publishLoopClosureCandidate(bool success, const Eigen::Matrix4d &guessPose,
        const Eigen::Matrix4d &resultPose, const Eigen::Matrix4d &referencePose,
        std::shared_ptr<util::PointCloud> reading, std::shared_ptr<util::PointCloud> reference) = 0;
    virtual void publishAprilTag(const TagDetection &detection) = 0;
    // Map frame, metres.
    virtual void publishLoopClosureLink(const Eigen::Vector3d &a, const Eigen::Vector3d &b, double weight) = 0;
    // Map-frame positions of a trajectory, metres.
    virtual void publishTrajectory(const std::vector<Eigen::Vector3d> &trajectory) = 0;
    // 0: a re-recognition loop attempt starts, 6: it failed, 7: the loop was closed.
    virtual void reportEvent(int code) = 0;
    virtual void publishPosePrior(const PosePrior &prior, const Eigen::Matrix4d &keyFramePose) = 0;
    virtual void publishLandmark(const Eigen::Matrix4d &pose) = 0;
    virtual void publishLandmarkObservation(const Eigen::Matrix4d &landmarkPose,
        const Eigen::Matrix4d &observedPose) = 0;
    virtual void publishImage(int channel, const cv::Mat &image) = 0;
    virtual void endMap() = 0;
};

} // namespace slam

#endif
