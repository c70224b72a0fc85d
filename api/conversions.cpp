/*
 * Translates between the engine's Eigen types and the public structs, arrays and feature records.
 * The functions keep no state and check no input. Matrices go through two templates that copy by
 * row and column index, so the differing storage orders cannot transpose the result. Both feature
 * converters share one loop and differ only in the callback that fills in the pixels.
 */
#include "api/conversions.hpp"

#include <cstddef>

namespace api {

namespace {

template <std::size_t N>
std::array<std::array<double, N>, N> toRows(const Eigen::Matrix<double, N, N> &m) {
    std::array<std::array<double, N>, N> a;
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) a[i][j] = m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    return a;
}

template <std::size_t N>
Eigen::Matrix<double, N, N> fromRows(const std::array<std::array<double, N>, N> &a) {
    Eigen::Matrix<double, N, N> m;
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = a[i][j];
    return m;
}

} // namespace

vexolan::Vector3d toVector3d(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

// The size is spelled out because Eigen's dimensions are int, from which a std::size_t N cannot be
// deduced.
Array3x3 toArray3x3(const Eigen::Matrix3d &m) { return toRows<3>(m); }
Eigen::Matrix3d fromArray3x3(const Array3x3 &a) { return fromRows<3>(a); }
Array4x4 toArray4x4(const Eigen::Matrix4d &m) { return toRows<4>(m); }
Eigen::Matrix4d fromArray4x4(const Array4x4 &a) { return fromRows<4>(a); }

// Entries are read by index because Vector4d's own x() would return entry 0, which is w here.
vexolan::Quaternion toPublicQuaternion(const Eigen::Vector4d &q) { return {q(1), q(2), q(3), q(0)}; }

Eigen::Vector4d toWFirstQuaternion(const vexolan::Quaternion &q) { return {q.w, q.x, q.y, q.z}; }

vexolan::Pose toPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
    vexolan::Pose pose;
    pose.time = time;
    pose.position = toVector3d(position);
    // Negating the vector part inverts a unit quaternion: the engine's (w, x, y, z) = (0.8, 0.6,
    // 0, 0) becomes x = -0.6, w = 0.8. toPublicQuaternion only reorders, so it cannot stand in
    // here.
    pose.orientation = {-orientation(1), -orientation(2), -orientation(3), orientation(0)};
    return pose;
}

namespace {

// One record per feature with its id; setPixels writes the observations.
template <class Feature, class SetPixels>
void featuresToTracks(const Feature *features, std::size_t count, std::vector<tracker::Track> &tracks,
    SetPixels setPixels) {
    // Clearing keeps the vector's capacity, so a caller that passes the same one again avoids
    // reallocation. With a count of 0 the feature pointer is not read.
    tracks.clear();
    tracks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tracker::Track track;
        track.id = features[i].id;
        setPixels(features[i], track);
        tracks.push_back(track);
    }
}

} // namespace

void monoFeaturesToTracks(const vexolan::MonocularFeature *features, std::size_t count,
    std::vector<tracker::Track> &tracks) {
    featuresToTracks(features, count, tracks, [](const vexolan::MonocularFeature &feature, tracker::Track &track) {
        track.point[0] = {feature.x, feature.y};
    });
}

void stereoFeaturesToTracks(const vexolan::StereoFeature *features, std::size_t count,
    std::vector<tracker::Track> &tracks) {
    featuresToTracks(features, count, tracks, [](const vexolan::StereoFeature &feature, tracker::Track &track) {
        track.point[0] = {feature.x0, feature.y0};
        track.point[1] = {feature.x1, feature.y1};
    });
}

// Accuracies of 2 m and 3 m give the diagonal 4, 4, 9; the braces zero the remaining entries, so
// the axes are uncorrelated.
Array3x3 accuracyToCovariance(double horizontal, double vertical) {
    Array3x3 covariance{};
    covariance[0][0] = horizontal * horizontal;
    covariance[1][1] = horizontal * horizontal;
    covariance[2][2] = vertical * vertical;
    return covariance;
}

} // namespace api
