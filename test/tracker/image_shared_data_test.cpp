/*
 * Checks the data that images share: the transform between the first two cameras, worked out from
 * the extrinsic matrices, and the copies made of incoming depth images. One test follows a point
 * through both cameras; the other changes the source after copying and keeps the earlier copy
 * alive while asking for another.
 */
#include "tracker/image_with_depth_map.hpp"

#include "tracker/depth_frame.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstdint>

namespace {

using SharedData = tracker::ImageWithDepthMap::SharedDataBase;

TEST(ImageSharedDataTest, RelativeTransformCarriesFirstCameraPointsIntoTheSecond) {
    const odometry::Parameters parameters;
    const Eigen::Matrix4d imuToFirst = util::rigidTransform(
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix(), Eigen::Vector3d(0.1, -0.2, 0.3));
    const Eigen::Matrix4d imuToSecond = util::rigidTransform(
        Eigen::AngleAxisd(-0.2, Eigen::Vector3d(0, 1, 0)).toRotationMatrix(), Eigen::Vector3d(-0.12, 0, 0.01));

    const SharedData single(parameters, {imuToFirst});
    EXPECT_TRUE(single.relativeTransform.isIdentity());
    EXPECT_TRUE(single.inverseRelativeTransform.isIdentity());
    // An empty list is accepted here and gives the identity, the same as a single camera.
    const SharedData none(parameters, {});
    EXPECT_TRUE(none.relativeTransform.isIdentity());

    const SharedData pair(parameters, {imuToFirst, imuToSecond, Eigen::Matrix4d::Identity()});
    EXPECT_EQ(pair.extrinsics.size(), 3u);
    const Eigen::Vector4d inImu(0.5, -1.0, 4.0, 1.0);
    const Eigen::Vector4d inFirst = imuToFirst * inImu, inSecond = imuToSecond * inImu;
    // relativeTransform has to equal the second matrix times the inverse of the first: applied to
    // the point in the first camera, it undoes imuToFirst and then applies imuToSecond. The
    // tolerance leaves room for rounding alone.
    EXPECT_LT((pair.relativeTransform * inFirst - inSecond).norm(), 1e-12);
    EXPECT_LT((pair.inverseRelativeTransform * inSecond - inFirst).norm(), 1e-12);
}

TEST(ImageSharedDataTest, DepthCopiesArePrivateAndFollowTheirSource) {
    const odometry::Parameters parameters;
    SharedData shared(parameters, {Eigen::Matrix4d::Identity()});
    auto depth = util::Bitmap::createZeroedWithDataType(8, 6, 1, util::Bitmap::DataType::UINT16);
    depth->getOpenCvMat().at<std::uint16_t>(2, 3) = 1234;
    const std::shared_ptr<util::Bitmap> copy = shared.copyDepthImage(*depth);
    depth->getOpenCvMat().setTo(0);
    EXPECT_EQ(copy->getOpenCvMat().at<std::uint16_t>(2, 3), 1234);
    EXPECT_EQ(copy->getDataType(), util::Bitmap::DataType::UINT16);

    // A later depth image of another size is copied whole.
    auto larger = util::Bitmap::createWithDataType(16, 12, 1, util::Bitmap::DataType::UINT16);
    larger->getOpenCvMat().setTo(77);
    // The first copy is still held here, so this call has to use another bitmap; overwriting the
    // held one would lose the 1234 checked at the end.
    const std::shared_ptr<util::Bitmap> second = shared.copyDepthImage(*larger);
    EXPECT_NE(second, copy);
    ASSERT_EQ(second->getWidth(), 16);
    ASSERT_EQ(second->getHeight(), 12);
    EXPECT_EQ(cv::countNonZero(second->getOpenCvMat() != 77), 0);
    EXPECT_EQ(copy->getOpenCvMat().at<std::uint16_t>(2, 3), 1234) << "a held copy is not reused";
}

} // namespace
