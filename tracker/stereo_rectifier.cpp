/*
 * Works out, at construction, the two cameras of a rectified stereo pair and the 4x4 matrix that
 * takes a disparity of the first image to a 3D point. The constructor runs OpenCV's stereoRectify
 * on distortion-free pinhole matrices, scales and shifts the resulting intrinsics, builds one
 * camera per side and then derives the matrix from those finished cameras. That order matters,
 * because the matrix depends on the final focal length and principal points; of OpenCV's own Q
 * only one entry is used. Afterwards the getters just hand out the stored results.
 */
#include "tracker/stereo_rectifier.hpp"

#include "tracker/camera.hpp"
#include "tracker/undistorter.hpp"
#include "util/error.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

namespace tracker {
namespace {

cv::Mat rectificationCameraMatrix(const CameraIntrinsics &intrinsics, double focalScale) {
    // The focal length is scaled, the principal point is not.
    return (cv::Mat_<double>(3, 3) << intrinsics.focalLengthX * focalScale, 0, intrinsics.principalPointX,
        0, intrinsics.focalLengthY * focalScale, intrinsics.principalPointY,
        0, 0, 1);
}

class RectifierImplementation : public StereoRectifier {
public:
    RectifierImplementation(int width, int height, const CameraIntrinsics &first, const CameraIntrinsics &second,
        const std::vector<Eigen::Matrix4d> &imuToCameras, const odometry::Parameters &parameters) {
        const odometry::TrackerParameters &tracker = parameters.tracker;
        // Without the stereo switch the second camera matrix would be all zero,
        // which leaves the rectification undefined.
        if (!tracker.useStereo) util::fatal("Stereo rectifier requires tracker.useStereo.");
        const cv::Mat K1 = rectificationCameraMatrix(first, tracker.undistortFocalScale);
        const cv::Mat K2 = rectificationCameraMatrix(second, tracker.undistortFocalScale);

        // Maps the first camera's frame into the second's.
        const Eigen::Matrix4d firstToSecond = util::at(imuToCameras, 1) * util::at(imuToCameras, 0).inverse();
        // The product goes from the first camera to the IMU and on to the second camera, so X2 = R
        // * X1 + t, which is the form stereoRectify expects.
        const Eigen::Matrix3d R = firstToSecond.topLeftCorner<3, 3>();
        const Eigen::Vector3d t = firstToSecond.topRightCorner<3, 1>();
        // The baseline length is a divisor in Q, so without one a disparity says nothing about
        // depth.
        if (t.norm() == 0) util::fatal("Stereo rectifier requires non-zero translation between cameras.");

        cv::Mat cvR, cvT, R1, R2, P1, P2, Q;
        cv::eigen2cv(R, cvR);
        cv::eigen2cv(t, cvT);
        const cv::Mat noDistortion = cv::Mat::zeros(1, 5, CV_64F);
        // CALIB_ZERO_DISPARITY gives both cameras the same principal point, so before the offsets
        // below a point at infinity has disparity 0. The size (0, 0) keeps the input size; scaling
        // to the target size follows separately.
        cv::stereoRectify(K1, noDistortion, K2, noDistortion, cv::Size(width, height), cvR, cvT, R1, R2, P1, P2, Q,
            cv::CALIB_ZERO_DISPARITY, -1, cv::Size(0, 0));

        const TargetSize size = targetSizeFor(width, height, tracker.undistortTargetWidth);
        const float scale = size.scale;

        const std::array<cv::Mat, 2> P = {P1, P2};
        const std::array<cv::Mat, 2> rectifications = {R1, R2};
        for (int i = 0; i < 2; ++i) {
            // The horizontal offset, a fraction of the focal length, is added for the first camera
            // and subtracted for the second. With offset 0.1 and focal length 500 the principal
            // points move by +50 and -50 pixels and end up 100 apart. The vertical offset has the
            // same sign for both, or matching rows would no longer line up.
            const float sign = i == 0 ? 1.0f : -1.0f;
            CameraIntrinsics intrinsics;
            intrinsics.focalLengthX = scale * P[i].at<double>(0, 0);
            intrinsics.focalLengthY = scale * P[i].at<double>(1, 1);
            intrinsics.principalPointX =
                sign * tracker.rectifiedPrincipalOffsetX * intrinsics.focalLengthX + scale * P[i].at<double>(0, 2);
            intrinsics.principalPointY =
                tracker.rectifiedPrincipalOffsetY * intrinsics.focalLengthY + scale * P[i].at<double>(1, 2);
            intrinsics.model = tracker.cylindricalTarget ? 3 : 0;
            Eigen::Matrix3d rectification;
            cv::cv2eigen(rectifications[i], rectification);
            // The transpose turns rectified rays back into the camera's own frame.
            const Eigen::Matrix3d rotation = rectification.transpose();
            rectifiedCameras[i] = Camera::build(intrinsics, size.width, size.height, &rotation);
        }

        const CameraIntrinsics firstRectified = rectifiedCameras[0]->getIntrinsics();
        const double cx1 = firstRectified.principalPointX;
        const double cy1 = firstRectified.principalPointY;
        const double f1 = rectifiedCameras[0]->getFocalLength();
        const double cx2 = rectifiedCameras[1]->getIntrinsics().principalPointX;
        // For a horizontal pair this entry is the inverse baseline, which image scaling does not
        // change.
        const double q = Q.at<double>(3, 2);
        Eigen::Matrix4d D;
        // The last row gives W = q * (disparity - (cx1 - cx2)), and depth is f1 / W. With f1 =
        // 500, q = 10 and equal principal points, disparity 25 gives 500 / 250 = 2; with the
        // points 100 apart, disparity 125 gives the same depth.
        D << 1, 0, 0, -cx1,
            0, 1, 0, -cy1,
            0, 0, 0, f1,
            0, 0, q, -q * (cx1 - cx2);
        Eigen::Matrix3d rectification;
        cv::cv2eigen(R1, rectification);
        Eigen::Matrix4d A = Eigen::Matrix4d::Zero();
        A.topLeftCorner<3, 3>() = rectification.transpose();
        A(3, 3) = 1;
        disparityToDepth = A * D;
    }

    std::array<std::shared_ptr<const Camera>, 2> getRectifiedCameras() const override { return rectifiedCameras; }

    Eigen::Matrix4d getDisparityToDepth() const override { return disparityToDepth; }

private:
    // (u, v, disparity, 1) of the first rectified image to the first camera's frame.
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Identity();
    // First and second rectified camera.
    std::array<std::shared_ptr<const Camera>, 2> rectifiedCameras;
};

} // namespace

StereoRectifier::~StereoRectifier() = default;

std::unique_ptr<StereoRectifier> StereoRectifier::build(int width, int height, const CameraIntrinsics &first,
    const CameraIntrinsics &second, const std::vector<Eigen::Matrix4d> &imuToCameras,
    const odometry::Parameters &parameters) {
    return std::make_unique<RectifierImplementation>(width, height, first, second, imuToCameras, parameters);
}

} // namespace tracker
