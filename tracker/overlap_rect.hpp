#ifndef VEXOLAN_TRACKER_OVERLAP_RECT_HPP
#define VEXOLAN_TRACKER_OVERLAP_RECT_HPP

#include <Eigen/Core>

#include <cstddef>

namespace tracker {

class Frame;

// The axis-aligned part of the other camera's image that a camera also sees.
struct OverlapRect {
    // The camera that sees the region.
    std::size_t camera;
    // The camera in whose image the rectangle lies.
    std::size_t otherCamera;
    // Pixels of the other camera's image; x1 and y1 are exclusive.
    float x0, y0, x1, y1;
};

// Fills out with the part of frameB's image that frameA's camera also sees,
// starting from the whole image and narrowing it with the projections of the
// midpoints of frameA's image edges at the given depth (metres; negative
// projects them at infinity). Returns whether any edge projected into frameB's
// image; the caller keeps the rectangle only then. Both frames must be configured.
bool computeOverlapRect(std::size_t camera, std::size_t otherCamera, const Frame &frameA, const Frame &frameB,
    OverlapRect &out, float depth);

// Projects a pixel of frameA's image into frameB's image through the point at
// the given depth along its ray (negative: rotation only, a point at infinity).
// True when the result lies inside frameB's image; otherwise out may hold
// anything, +infinity when nothing projected.
bool projectPixelToFrame(const Eigen::Vector2d &pixel, Eigen::Vector2d &out, const Frame &frameA,
    const Frame &frameB, float depth);

} // namespace tracker

#endif
