#ifndef VEXOLAN_TOOLS_SYNTHETIC_ROOM_HPP
#define VEXOLAN_TOOLS_SYNTHETIC_ROOM_HPP

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace synthetic {

// One textured face of the room: a rectangle with its own texture image.
struct RoomPlane {
    // Corner of the rectangle where both texture coordinates are 0, world frame.
    Eigen::Vector3d origin;
    // Unit direction of the texture's columns (u) and rows (v), world frame.
    Eigen::Vector3d uAxis, vAxis;
    // Unit normal pointing into the room.
    Eigen::Vector3d normal;
    // Extent along u and along v, metres.
    double uExtent = 0, vExtent = 0;
    // Texture intensities, 8-bit, one texel per `Room::texelSize` along u and v.
    cv::Mat texture;
};

// A closed box room, floor at the lowest z, whose six faces carry a procedural,
// high-contrast, non-repeating texture. Seen from inside, every ray meets
// exactly one face first, so there is no occlusion to handle.
class Room {
public:
    // Texel edge, metres: features of the texture span four texels or more, so
    // they stay sharp up close and do not alias at the far walls.
    static constexpr double texelSize = 0.01;

    // The faces of the box [minCorner, maxCorner]; the seed chooses the texture.
    Room(const Eigen::Vector3d &minCorner, const Eigen::Vector3d &maxCorner, std::uint32_t seed);

    const std::vector<RoomPlane> &planes() const { return faces; }
    const Eigen::Vector3d &minCorner() const { return lower; }
    const Eigen::Vector3d &maxCorner() const { return upper; }

    // The first face met by the ray from `origin` (inside the room) along
    // `direction` (any length): its index and the point hit. False when the
    // origin is outside or the direction is zero.
    bool intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction, int &plane,
        Eigen::Vector3d &point) const;

    // Bilinearly interpolated texture intensity, 0 to 255, at a point of a face.
    double intensity(int plane, const Eigen::Vector3d &point) const;

    // Whether the point is inside the room and at least `margin` metres from every face.
    bool contains(const Eigen::Vector3d &point, double margin) const;

private:
    Eigen::Vector3d lower, upper;
    std::vector<RoomPlane> faces;
};

// Bilinear lookup in an 8-bit texture at texel coordinates (u, v), clamped to
// the texture; texel (i, j) is sampled exactly at u = i, v = j.
inline float sampleTexture(const cv::Mat &texture, float u, float v) {
    const float maxU = static_cast<float>(texture.cols - 1) - 1e-3f;
    const float maxV = static_cast<float>(texture.rows - 1) - 1e-3f;
    u = u < 0 ? 0 : (u > maxU ? maxU : u);
    v = v < 0 ? 0 : (v > maxV ? maxV : v);
    const int i = static_cast<int>(u);
    const int j = static_cast<int>(v);
    const float fu = u - i;
    const float fv = v - j;
    const unsigned char *row0 = texture.ptr<unsigned char>(j) + i;
    const unsigned char *row1 = row0 + texture.step[0];
    const float top = row0[0] + fu * (row0[1] - row0[0]);
    const float bottom = row1[0] + fu * (row1[1] - row1[0]);
    return top + fv * (bottom - top);
}

} // namespace synthetic

#endif
