#include "tracker/depth_frame.hpp"

#include "tracker/camera.hpp"
#include "tracker/stereo_disparity.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/point_cloud.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace tracker {

DepthFrame::~DepthFrame() = default;

namespace {

// Longest walk of the ray search, pixels.
constexpr int MAX_RAY_STEPS = 10000;
// Largest raw depth value, as the far end of the ray search in raw units.
constexpr double RAW_DEPTH_RANGE = 32768;

Eigen::Vector3d transformPoint(const Eigen::Matrix4d &transform, const Eigen::Vector3d &point) {
    const Eigen::Vector4d h = transform * point.homogeneous();
    return h.head<3>() / h.w();
}

class DepthFrameImpl : public DepthFrame {
public:
    explicit DepthFrameImpl(const odometry::Parameters &parameters) : parameters(&parameters) {}

    void reset(int width, int height, double depthScale, bool aligned, const std::shared_ptr<const Camera> &camera,
        const std::shared_ptr<const Camera> &depthCamera, const Eigen::Matrix4d &pose,
        const Eigen::Matrix4d *depthPose) final {
        this->width = width;
        this->height = height;
        this->depthScale = depthScale;
        this->aligned = aligned;
        this->camera = camera;
        this->depthCamera = depthCamera;
        toDepth = depthPose ? Eigen::Matrix4d(*depthPose * pose.inverse()) : Eigen::Matrix4d::Identity();
        fromDepth = toDepth.inverse();
        cloudValid = false;
        if (cloud) {
            cloud->positions.clear();
            cloud->normals.clear();
            cloud->colors.clear();
            cloud->centroid.setZero();
        }
        depthImage.reset();
        interpreter = nullptr;
    }

    void setDepthImage(std::shared_ptr<util::Bitmap> image, const StereoDisparity *interpreter) final {
        depthImage = std::move(image);
        this->interpreter = interpreter;
    }

    float getRange(const Eigen::Vector2f &pixel) const final {
        if (interpreter) return depthImage ? interpreter->getRange(*depthImage, pixel) : -1.0f;
        Eigen::Vector3d point;
        const float squared = getPoint(pixel, point);
        return squared >= 0 ? std::sqrt(squared) : squared;
    }

    float getPoint(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const final {
        if (!depthImage) return -1;
        if (!aligned) return searchAlongRay(pixel, point);
        const int x = static_cast<int>(pixel.x()), y = static_cast<int>(pixel.y());
        Eigen::Vector3f p;
        const float squared = interpreter ? interpreter->getPoint(*depthImage, Eigen::Vector2f(x, y), p)
                                          : lookUp(alignedDepthPixel(x, y), Eigen::Vector2i(x, y), p);
        point = p.cast<double>();
        return squared;
    }

    util::PointCloud &getPointCloud() final {
        if (!cloud) cloud = std::make_shared<util::PointCloud>();
        if (cloudValid) return *cloud;
        const odometry::TrackerParameters &tracker = parameters->tracker;
        // A stride of 0 would never leave the first pixel.
        if (tracker.pointCloudPixelStride == 0) util::fatal("tracker.pointCloudPixelStride must be at least 1");
        if (depthImage) fillCloud(tracker);
        cloudValid = true;
        return *cloud;
    }

    bool hasDepthImage() const final { return static_cast<bool>(depthImage); }
    std::shared_ptr<const Camera> getCamera() const final { return camera; }
    std::shared_ptr<util::Bitmap> getDepthImage() const final { return depthImage; }
    double getDepthScale() const final { return depthScale; }
    std::shared_ptr<const Camera> getDepthCamera() const final { return depthCamera; }

    float getPointAt(int x, int y, Eigen::Vector3f &point) const final {
        if (!depthImage) return -1;
        if (interpreter) return interpreter->getPoint(*depthImage, Eigen::Vector2f(x, y), point);
        const Eigen::Vector2i depthPixel = aligned ? alignedDepthPixel(x, y) : Eigen::Vector2i(x, y);
        return lookUp(depthPixel, Eigen::Vector2i(x, y), point);
    }

    float getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) const final {
        if (!depthImage) return -1;
        if (interpreter) return interpreter->getPoint(*depthImage, Eigen::Vector2f(x, y), point);
        Eigen::Vector2i pixel(x, y);
        const int depthWidth = depthImage->getWidth(), depthHeight = depthImage->getHeight();
        if (aligned && (depthWidth != width || depthHeight != height)) {
            pixel = Eigen::Vector2i(static_cast<int>(width * (static_cast<float>(x) / depthWidth)),
                static_cast<int>(height * (static_cast<float>(y) / depthHeight)));
        }
        return lookUp(Eigen::Vector2i(x, y), pixel, point);
    }

private:
    // The depth pixel of a reference pixel when the two images show the same view.
    Eigen::Vector2i alignedDepthPixel(int x, int y) const {
        const int depthWidth = depthImage->getWidth(), depthHeight = depthImage->getHeight();
        if (depthWidth == width && depthHeight == height) return {x, y};
        return {static_cast<int>(static_cast<float>(x) / width * depthWidth),
            static_cast<int>(static_cast<float>(y) / height * depthHeight)};
    }

    // The raw depth at depthPixel, back-projected along the depth camera's ray
    // of backProjection and brought into the reference camera.
    float lookUp(const Eigen::Vector2i &depthPixel, const Eigen::Vector2i &backProjection,
        Eigen::Vector3f &point) const {
        const float raw = depthImage->getUint16(depthPixel.x(), depthPixel.y(), 1);
        if (raw <= 0 || !depthCamera) return -1;
        const float z = static_cast<float>(raw * depthScale);
        Eigen::Vector3d ray;
        if (!depthCamera->pixelToRay(backProjection.cast<double>(), ray) || ray.z() <= 0) return -1;
        const double k = z / ray.z();
        Eigen::Vector3d p(ray.x() * k, ray.y() * k, k * ray.z());
        if (!aligned) p = transformPoint(fromDepth, p);
        point = p.cast<float>();
        return point.x() * point.x() + point.y() * point.y() + point.z() * point.z();
    }

    // Walks the reference pixel's viewing ray, as the depth camera sees it, from
    // the near to the far bound and returns the point where the depth surface
    // crosses the ray: the first depth sample on the other side of the ray than
    // the first sample found.
    float searchAlongRay(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const {
        Eigen::Vector3d ray;
        if (!camera || !depthCamera || !camera->pixelToRay(pixel.cast<double>(), ray)) return -1;
        const odometry::Parameters &p = *parameters;
        const float nearDistance = std::max(static_cast<float>(p.odometry.triangulationMinDistance),
            p.tracker.pointCloudMinRange);
        const float farDistance =
            static_cast<float>(std::min(depthScale * RAW_DEPTH_RANGE, p.odometry.triangulationMaxDistance));
        Eigen::Vector2d nearPixel, farPixel;
        if (!depthCamera->rayToPixel(transformPoint(toDepth, ray * nearDistance), nearPixel) ||
            !depthCamera->rayToPixel(transformPoint(toDepth, ray * farDistance), farPixel)) {
            return -1;
        }
        float du = static_cast<float>(farPixel.x() - nearPixel.x());
        float dv = static_cast<float>(farPixel.y() - nearPixel.y());
        const float length = std::max(0.000001f, std::sqrt(du * du + dv * dv));
        du /= length;
        dv /= length;
        const float x0 = static_cast<float>(nearPixel.x()), y0 = static_cast<float>(nearPixel.y());

        Eigen::Vector2i previous(-1, -1);
        bool haveReference = false;
        Eigen::Vector3d reference;
        for (int step = 0; step < MAX_RAY_STEPS && static_cast<float>(step) < length; ++step) {
            const float t = static_cast<float>(step);
            const float x = du * t + x0, y = dv * t + y0;
            if (!depthCamera->isValidPixel(Eigen::Vector2d(x, y))) {
                // Leaving the depth image after the surface was found means it never crosses the ray.
                if (haveReference) return -1;
                continue;
            }
            const Eigen::Vector2i current(static_cast<int>(x), static_cast<int>(y));
            if (current == previous) continue;
            previous = current;
            const float raw = depthImage->getUint16(current.x(), current.y(), 1);
            if (raw <= 0) continue;
            const float z = static_cast<float>(raw * depthScale);
            Eigen::Vector3d depthRay;
            if (!depthCamera->pixelToRay(Eigen::Vector2d(x, y), depthRay) || depthRay.z() <= 0) continue;
            const Eigen::Vector3d sample = transformPoint(fromDepth, depthRay * (z / depthRay.z()));
            const Eigen::Vector3d side = sample.cross(ray);
            if (!haveReference) {
                reference = side;
                haveReference = true;
            } else if (side.dot(reference) < 0) {
                point = ray * sample.dot(ray);
                return static_cast<float>(point.squaredNorm());
            }
        }
        return -1;
    }

    void fillCloud(const odometry::TrackerParameters &tracker) {
        const int stride = static_cast<int>(tracker.pointCloudPixelStride);
        const float minSquared = static_cast<float>(static_cast<double>(tracker.pointCloudMinRange) *
                                                    tracker.pointCloudMinRange);
        const float maxSquared = static_cast<float>(static_cast<double>(tracker.pointCloudMaxRange) *
                                                    tracker.pointCloudMaxRange);
        const int depthWidth = depthImage->getWidth(), depthHeight = depthImage->getHeight();
        for (int y = 0; y < depthHeight; y += stride) {
            for (int x = 0; x < depthWidth; x += stride) {
                Eigen::Vector3f p;
                const float squared = getPointAtDepthPixel(x, y, p);
                if (!(squared > minSquared && squared < maxSquared)) continue;
                if (tracker.estimatePointNormals) {
                    Eigen::Vector3f normal;
                    if (!estimateNormal(x, y, p, tracker, normal)) continue;
                    cloud->normals.push_back(normal);
                }
                cloud->positions.push_back(p);
            }
        }
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3f &position : cloud->positions) sum += position.cast<double>();
        const float count = static_cast<float>(cloud->positions.size());
        cloud->centroid = cloud->positions.empty() ? Eigen::Vector3f::Zero() : Eigen::Vector3f(sum.cast<float>() / count);
    }

    // The normal of the surface around the point of depth pixel (x, y) from the
    // close neighbours within the radius; false with fewer than four of them.
    bool estimateNormal(int x, int y, const Eigen::Vector3f &p, const odometry::TrackerParameters &tracker,
        Eigen::Vector3f &normal) {
        const int radius = tracker.normalRadius;
        const float maxSquared = tracker.normalMaxDistance * tracker.normalMaxDistance;
        neighbours.clear();
        neighbours.push_back(p);
        for (int a = -radius; a <= radius; ++a) {
            for (int b = -radius; b <= radius; ++b) {
                if ((a == 0 && b == 0) || a * a + b * b > radius * radius) continue;
                if (!depthImage->isInside(x + a, y + b)) continue;
                Eigen::Vector3f q;
                if (getPointAtDepthPixel(x + a, y + b, q) > 0 && (q - p).squaredNorm() < maxSquared) {
                    neighbours.push_back(q);
                }
            }
        }
        if (neighbours.size() < 5) return false;
        Eigen::Vector3f mean = Eigen::Vector3f::Zero();
        for (const Eigen::Vector3f &q : neighbours) mean += q;
        mean /= static_cast<float>(neighbours.size());
        Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
        for (const Eigen::Vector3f &q : neighbours) scatter += (q - mean) * (q - mean).transpose();
        // The direction of least spread. The scatter matrix is symmetric, so its
        // left singular vector of the smallest singular value is the eigenvector
        // of its smallest eigenvalue (eigenvalues come in increasing order).
        eigenSolver.compute(scatter);
        normal = eigenSolver.eigenvectors().col(0);
        // Facing the camera.
        if (normal.dot(-p) < 0) normal = -normal;
        if (normal.squaredNorm() > 0) normal.normalize();
        return true;
    }

    // Size of the reference image, pixels.
    int width = 0;
    int height = 0;
    // Metres per raw depth unit.
    double depthScale = 1.0;
    // Depth pixels correspond to reference pixels.
    bool aligned = true;
    // The camera whose pixels are queried and in whose frame points are given.
    std::shared_ptr<const Camera> camera;
    // The camera of the depth image.
    std::shared_ptr<const Camera> depthCamera;
    // Reference-camera points into the depth camera, and back.
    Eigen::Matrix4d toDepth = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d fromDepth = Eigen::Matrix4d::Identity();
    // The whole record; not owned.
    const odometry::Parameters *parameters;
    // The cached cloud is up to date.
    bool cloudValid = false;
    // Kept across uses so that its vectors keep their capacity.
    std::shared_ptr<util::PointCloud> cloud;
    // Raw 16-bit depth, or disparity read by the interpreter.
    std::shared_ptr<util::Bitmap> depthImage;
    // Reads a disparity image; null for raw depth. Not owned.
    const StereoDisparity *interpreter = nullptr;
    // Scratch list of a normal's neighbourhood.
    std::vector<Eigen::Vector3f> neighbours;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> eigenSolver;
};

} // namespace

std::unique_ptr<DepthFrame> DepthFrame::build(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameImpl>(parameters);
}

} // namespace tracker
