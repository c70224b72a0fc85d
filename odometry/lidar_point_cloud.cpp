#include "odometry/lidar_point_cloud.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "odometry/vio_adapter.hpp"
#include "util/error.hpp"
#include "util/gnss_converter.hpp"
#include "util/lidar_sample.hpp"
#include "util/parameters.hpp"
#include "util/point_cloud.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

// Points within this many seconds of the one that last fixed the pose share its transform.
constexpr double POSE_BUCKET_SECONDS = 0.0005;
// The shared pose is taken at the middle of its bucket.
constexpr double POSE_BUCKET_OFFSET = 0.00025;
// Degrees to radians in single precision, as the sector's centre is kept.
constexpr double DEGREES_TO_RADIANS_CENTRE = 0.01745329238474369;
constexpr double DEGREES_TO_RADIANS_WIDTH = 0.017453292;

// The azimuth sector whose near points are dropped, in the lidar's x-y plane.
struct IgnoreSector {
    bool active = false;
    float sinCentre = 0;
    float cosCentre = 0;
    float cosHalfWidth = 0;
    // Points farther than this (squared, metres²) are kept whatever their azimuth.
    float radiusSquared = std::numeric_limits<float>::infinity();

    explicit IgnoreSector(const std::vector<double> &sector) {
        if (sector.size() < 2) return;
        active = true;
        const float start = static_cast<float>(sector[0]);
        float end = static_cast<float>(sector[1]);
        if (start > end) end += 360.0f;
        const double centre = std::fmod((static_cast<double>(start) + end) * 0.5, 360.0) * DEGREES_TO_RADIANS_CENTRE;
        const double halfWidth = (static_cast<double>(end) - start) * DEGREES_TO_RADIANS_WIDTH * 0.5;
        sinCentre = static_cast<float>(std::sin(centre));
        cosCentre = static_cast<float>(std::cos(centre));
        cosHalfWidth = static_cast<float>(std::cos(halfWidth));
        // A sector of two numbers has no radius: it reaches out without limit.
        if (sector.size() >= 3) radiusSquared = static_cast<float>(sector[2] * sector[2]);
    }

    bool drops(float x, float y, float squaredRange) const {
        if (!active || squaredRange > radiusSquared) return false;
        const float planar = x * x + y * y;
        if (planar > 0) {
            const float length = std::sqrt(planar);
            x /= length;
            y /= length;
        }
        return cosCentre * x + sinCentre * y > cosHalfWidth;
    }
};

// The scan grid: lasers by firing steps, stored column by column.
struct ScanGrid {
    int rows = 1;
    int columns = 0;
    const std::vector<util::LidarSample::Point> *points = nullptr;

    const util::LidarSample::Point *at(int row, int column) const {
        if (row < 0 || row >= rows || column < 0 || column >= columns) return nullptr;
        const std::size_t index = static_cast<std::size_t>(column) * static_cast<std::size_t>(rows) +
                                  static_cast<std::size_t>(row);
        if (index >= points->size()) return nullptr;
        const util::LidarSample::Point &point = (*points)[index];
        return point.valid ? &point : nullptr;
    }
};

ScanGrid gridOf(const util::LidarSample &scan) {
    ScanGrid grid;
    grid.points = &scan.points;
    if (scan.model == static_cast<std::uint32_t>(util::LidarModel::HESAI_PANDAR_XT_32)) {
        grid.rows = 32;
        grid.columns = 2000;
    } else {
        grid.columns = static_cast<int>(std::min<std::size_t>(scan.points.size(), std::numeric_limits<int>::max()));
    }
    return grid;
}

// Collects the returns that pass the selection, with their normals, into the scratch list.
void selectPoints(const util::LidarSample &scan, const Parameters &parameters, LidarScratch &scratch) {
    const TrackerParameters &tracker = parameters.tracker;
    const ScanGrid grid = gridOf(scan);
    // A stride of 0 would never advance; it means every column like 1.
    const int stride = static_cast<int>(std::max<std::uint32_t>(parameters.odometry.lidarPointStride, 1));
    const IgnoreSector sector(parameters.odometry.lidarIgnoreSector);
    const float maxRange = tracker.pointCloudMaxRange;
    const float minRange = tracker.pointCloudMinRange;
    const float maxSquared = maxRange * maxRange;
    const float minSquared = minRange * minRange;
    const bool normals = tracker.estimatePointNormals;
    const int radius = tracker.normalRadius;
    const float neighbourSquared = tracker.normalMaxDistance * tracker.normalMaxDistance;

    for (int row = 0; row < grid.rows; ++row) {
        for (int column = 0; column < grid.columns; column += stride) {
            const util::LidarSample::Point *point = grid.at(row, column);
            if (!point) continue;
            const Eigen::Vector3f p(point->x, point->y, point->z);
            const float squared = p.squaredNorm();
            if (maxRange > 0 && squared > maxSquared) continue;
            if (minRange > 0 && squared < minSquared) continue;
            if (sector.drops(p.x(), p.y(), squared)) continue;

            LidarScratchPoint &out = scratch.points.emplace_back();
            if (normals) {
                scratch.neighbourhood.clear();
                scratch.neighbourhood.push_back(p);
                for (int i = -radius; i <= radius; ++i) {
                    for (int j = -radius; j <= radius; ++j) {
                        if ((i == 0 && j == 0) || i * i + j * j > radius * radius) continue;
                        const util::LidarSample::Point *n = grid.at(row + i, column + j * stride);
                        if (!n) continue;
                        const Eigen::Vector3f q(n->x, n->y, n->z);
                        if ((q - p).squaredNorm() < neighbourSquared) scratch.neighbourhood.push_back(q);
                    }
                }
                Eigen::Vector3f normal;
                if (!estimateLidarNormal(p, scratch.neighbourhood, normal)) {
                    scratch.points.pop_back();
                    continue;
                }
                out.nx = normal.x();
                out.ny = normal.y();
                out.nz = normal.z();
            }
            out.x = p.x();
            out.y = p.y();
            out.z = p.z();
            out.time = point->time;
            out.intensity = point->intensity;
        }
    }
}

// Two neighbouring trail poses and the pose between them at a given time.
class TrailInterpolator {
public:
    TrailInterpolator(const VioAdapter &adapter, int oldest) : adapter(adapter), older(oldest) { load(); }

    double olderTime() const { return olderPoseTime; }
    double newerTime() const { return newerPoseTime; }

    // Moves to the next newer pair; false when the older pose would be the current one's successor.
    bool advance() {
        if (--older < 0) return false;
        load();
        return true;
    }

    // T(p, q) at time t, with q interpolated on the shorter arc.
    Eigen::Matrix4d poseAt(double t) const {
        const double span = newerPoseTime - olderPoseTime;
        // Two poses of one time (the current pose right after it entered the
        // trail) leave nothing to interpolate.
        const double f = span > 0 ? (t - olderPoseTime) / span : 0.0;
        const Eigen::Quaterniond q = olderOrientation.slerp(f, newerOrientation);
        const Eigen::Vector3d p = olderPosition + f * (newerPosition - olderPosition);
        return util::poseToMatrix(p, Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
    }

private:
    void load() {
        olderPoseTime = adapter.getTrailTime(older);
        newerPoseTime = adapter.getTrailTime(older - 1);
        olderPosition = adapter.getTrailPosition(older);
        newerPosition = adapter.getTrailPosition(older - 1);
        olderOrientation = toQuaternion(adapter.getTrailOrientation(older));
        newerOrientation = toQuaternion(adapter.getTrailOrientation(older - 1));
    }

    static Eigen::Quaterniond toQuaternion(const Eigen::Vector4d &q) { return {q(0), q(1), q(2), q(3)}; }

    const VioAdapter &adapter;
    // Trail index of the older pose; the newer one is older - 1 (-1 the current pose).
    int older;
    double olderPoseTime = 0, newerPoseTime = 0;
    Eigen::Vector3d olderPosition, newerPosition;
    Eigen::Quaterniond olderOrientation, newerOrientation;
};

} // namespace

bool estimateLidarNormal(const Eigen::Vector3f &point, const std::vector<Eigen::Vector3f> &neighbourhood,
    Eigen::Vector3f &normal) {
    if (neighbourhood.size() < 5) return false;
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (const Eigen::Vector3f &q : neighbourhood) mean += q;
    mean /= static_cast<float>(neighbourhood.size());
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const Eigen::Vector3f &q : neighbourhood) scatter += (q - mean) * (q - mean).transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
    normal = svd.matrixU().col(2);
    if (-point.dot(normal) < 0) normal = -normal;
    if (normal.squaredNorm() > 0) normal.normalize();
    return true;
}

void lidarToPointCloud(const util::LidarSample &scan, const Eigen::Matrix4d &worldToTarget,
    util::PointCloud &output, const LidarCalibration &calibration, const VioAdapter &adapter,
    const Parameters &parameters, LidarScratch &scratch) {
    const bool normals = parameters.tracker.estimatePointNormals;
    if (normals && scan.model != static_cast<std::uint32_t>(util::LidarModel::HESAI_PANDAR_XT_32))
        util::fatal("Point cloud normal computation only supported for HESAI lidar.");
    const bool grayColors = parameters.odometry.lidarIntensityColors;

    output.positions.clear();
    output.normals.clear();
    output.colors.clear();
    output.centroid.setZero();
    scratch.points.clear();
    // Without a trail pose there is no pair of poses to place points between.
    if (adapter.getTrailSize() < 1) return;

    selectPoints(scan, parameters, scratch);
    std::sort(scratch.points.begin(), scratch.points.end(),
        [](const LidarScratchPoint &a, const LidarScratchPoint &b) { return a.time < b.time; });

    const Eigen::Matrix4d lidarToImu =
        util::invertRigidTransform(Eigen::Map<const Eigen::Matrix4d>(calibration.imuToLidar.data()));
    TrailInterpolator trail(adapter, adapter.getTrailSize() - 1);
    double lastTime = -std::numeric_limits<double>::infinity();
    double poseTime = -std::numeric_limits<double>::infinity();
    Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
    for (const LidarScratchPoint &point : scratch.points) {
        if (point.time > lastTime + POSE_BUCKET_SECONDS) {
            lastTime = point.time;
            poseTime = point.time + POSE_BUCKET_OFFSET;
            if (!(trail.olderTime() > poseTime)) {
                while (poseTime > trail.newerTime()) {
                    if (!trail.advance()) {
                        util::warn("Lidar times past current pose time");
                        return;
                    }
                }
                transform = (worldToTarget * trail.poseAt(poseTime) * lidarToImu).cast<float>();
            }
        }
        // Older than the oldest trail pose.
        if (trail.olderTime() > poseTime) continue;
        output.positions.push_back((transform * Eigen::Vector4f(point.x, point.y, point.z, 1.0f)).head<3>());
        if (normals)
            output.normals.push_back(transform.topLeftCorner<3, 3>() * Eigen::Vector3f(point.nx, point.ny, point.nz));
        if (grayColors) output.colors.addGray(static_cast<int>(point.intensity));
    }

    if (output.positions.empty()) return;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f &position : output.positions) sum += position.cast<double>();
    output.centroid = (sum / static_cast<double>(output.positions.size())).cast<float>();
}

} // namespace odometry
