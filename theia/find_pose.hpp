#ifndef VEXOLAN_THEIA_FIND_POSE_HPP
#define VEXOLAN_THEIA_FIND_POSE_HPP

#include "theia/absolute_pose_estimator.hpp"
#include "theia/sample_consensus_parameters.hpp"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace util {

// Robust camera pose from 2D-3D matches with outliers: sample consensus, then a DLS
// re-solve on the inliers, taking among the candidates that fit the inliers no worse
// than the sample-consensus pose the one nearest a prior (the sample-consensus pose
// stays when none does), or else a 3-D to 3-D alignment of the inliers.
struct FindPose {
    // What solve found; the matrices are transforms from the reference frame into the camera frame.
    struct Result {
        // [R | t] over (0, 0, 0, 1): the accepted pose.
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        // Indices of the sample-consensus inliers into the correspondences.
        std::vector<int> inliers;
        // The pose comes from the DLS re-solve.
        bool refinedByDls = false;
        // The pose comes from the 3-D to 3-D alignment.
        bool alignedIn3d = false;
        // Never written by solve; callers that copy results carry it along with the flags.
        std::vector<int> callerIndices;
        // The sample-consensus pose.
        Eigen::Matrix4f ransacPoseF = Eigen::Matrix4f::Identity();
        // The aligned pose, when the alignment ran.
        Eigen::Matrix4f alignedPoseF = Eigen::Matrix4f::Identity();
    };

    virtual ~FindPose() = default;

    // Returns true when result.pose holds an accepted pose. cameraPoints[i] is the 3D
    // point of correspondences[i] measured in the frame of the camera whose pose is
    // sought; prior is a pose in the convention of Result::pose. The method of the
    // first call is kept for the object's life. Fewer correspondences than the minimum
    // inlier count leave the result untouched; every other failure resets it first.
    // Throws std::out_of_range when cameraPoints is shorter than an inlier index.
    virtual bool solve(
        const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<Eigen::Vector3d> &cameraPoints,
        const Eigen::Matrix4d &prior,
        Result &result,
        theia::SampleConsensusMethod method) = 0;

    // Sample-consensus settings come from the tracker's absolute-pose group; with
    // fixedMinInlierRatio the minimum inlier ratio is 0.01 instead of the tracker's.
    // The two refinement switches are read from the record at every solve, so it
    // must outlive the object. Reseeds the building thread's random engine.
    static std::unique_ptr<FindPose> build(
        const odometry::Parameters &parameters, int minInliers, bool fixedMinInlierRatio);
};

} // namespace util

#endif
