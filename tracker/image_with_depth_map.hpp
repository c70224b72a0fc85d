#ifndef VEXOLAN_TRACKER_IMAGE_WITH_DEPTH_MAP_HPP
#define VEXOLAN_TRACKER_IMAGE_WITH_DEPTH_MAP_HPP

#include <Eigen/Core>

#include <memory>
#include <vector>

#include "tracker/image.hpp"
#include "util/allocator.hpp"

namespace tracker {

// An image that owns a pooled depth frame and answers the depth questions from it.
class ImageWithDepthMap : public CpuImage {
public:
    // What every image of one factory points to. Images keep a plain pointer,
    // so it is never copied or moved and outlives them.
    class SharedDataBase {
    public:
        // The extrinsics may be empty, but images built on an empty list throw.
        SharedDataBase(const odometry::Parameters &parameters, const Extrinsics &extrinsics);
        virtual ~SharedDataBase();
        SharedDataBase(const SharedDataBase &) = delete;
        SharedDataBase &operator=(const SharedDataBase &) = delete;

        // A private copy of the depth image from the "depth image" pool, whose
        // element format the first depth image fixes.
        std::shared_ptr<util::Bitmap> copyDepthImage(const util::Bitmap &depth);

        // The whole record; not owned.
        const odometry::Parameters *parameters;
        // A copy of the factory's IMU-to-camera matrices.
        const Extrinsics extrinsics;
        // First camera's frame into the second's (identity with fewer than two cameras), and back.
        Eigen::Matrix4d relativeTransform;
        Eigen::Matrix4d inverseRelativeTransform;
        // Private copies of depth images; made on the first copy.
        std::unique_ptr<util::Allocator<util::Bitmap>> depthImagePool;
        // The images' depth frames.
        util::Allocator<DepthFrame> depthFramePool;
    };

    // Takes a depth frame from the shared data and resets it for the cameras
    // (the depth camera is the camera when empty) and the first two extrinsics.
    // Throws std::out_of_range when the shared data holds no extrinsics.
    ImageWithDepthMap(int width, int height, int cameraIndex, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned, SharedDataBase &sharedData);
    ~ImageWithDepthMap() override;

    bool hasDisparity() const override;
    util::PointCloud &getPointCloud() override;
    float getRange(const Eigen::Vector2f &pixel) const override;
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override;
    double getDepthScale() const override;
    std::shared_ptr<const Camera> getCamera() const override;
    std::shared_ptr<const Camera> getDepthCamera() const override;
    std::shared_ptr<DepthFrame> getDepthFrame() const override;
    // The point at a whole pixel and its squared distance; -1 without one.
    virtual float getPointAt(int x, int y, Eigen::Vector3f &point) const;
    // The point at a depth-image pixel and its squared distance; -1 without one.
    virtual double getRangeAt(int x, int y, Eigen::Vector3f &point) const;

    // Carries points of this image into the depth camera through their depth:
    // status OBSERVED with the projected pixel, or NOT_OBSERVED with the point
    // itself where there is no depth or no projection.
    void projectToDepthCamera(const std::vector<cv::Point2f> &points, std::vector<cv::Point2f> &projected,
        std::vector<TrackStatus> &statuses) const;

protected:
    // Taken from the shared data's pool at construction.
    std::shared_ptr<DepthFrame> depthFrame;
    // The factory's shared data; not owned.
    SharedDataBase *sharedData;
};

} // namespace tracker

#endif
