#ifndef VEXOLAN_TRACKER_TRACK_RULES_HPP
#define VEXOLAN_TRACKER_TRACK_RULES_HPP

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tracker/track.hpp"

namespace tracker {

class Frame;

// The minimum distance between new features, adapted every frame: while
// fewer tracks are held than wanted it narrows, so that detection finds more,
// and while the list is full it widens, spreading the new ones out.
class FeatureSpacing {
public:
    // Steps the exponent e by -1 when heldTracks is below targetCount, else by
    // +0.5, within [-5, 5], and returns max(2, round(1.3^e * min(width, height)
    // * factor)) pixels.
    int update(std::size_t heldTracks, int targetCount, int width, int height, double factor);
    double exponent() const { return spacingExponent; }

private:
    double spacingExponent = 0;
};

// Appends new tracks to tracks until room of them are admitted, in list order,
// skipping those not observed in their first camera; with stereoFirst those
// observed in both slots go first, in a pass of their own. Admitted ones get
// the next ids and the frame number, also in candidates.
void admitTracks(std::vector<Track> &candidates, std::vector<Track> &tracks, std::int64_t room, bool stereoFirst,
    std::int32_t frameNumber, std::int32_t &nextId);

// Rejects (status 6 in both slots) every track with an observed slot whose
// pixel the slot's camera cannot turn into a ray (when requireRay is set) or
// that lies outside the centred usableFraction of the image (when it is below
// 1); a non-finite pixel lies outside. frames are indexed by the slots' camera
// values; an index beyond them throws std::out_of_range.
void rejectInvalidPoints(std::vector<Track> &tracks, const std::vector<const Frame *> &frames, bool requireRay,
    double usableFraction);

// A rectangle of the first camera's image in which tracks are rejected,
// pixels, edges included; corners are whole pixels.
struct ExclusionRect {
    double x0, y0, x1, y1;
};

// The rectangles of the quadruples of image fractions (x0, y0, x1, y1), for an
// image of this size; values that do not fill a quadruple are ignored, and a
// single value means none.
std::vector<ExclusionRect> exclusionRectsInPixels(const std::vector<double> &fractions, int width, int height);

// Gives status 9 in both slots to each track with a slot in camera 0 whose
// pixel, truncated to a whole pixel, lies inside one of the rectangles. A
// non-finite pixel lies in none.
void applyExclusionRects(std::vector<Track> &tracks, const std::vector<ExclusionRect> &rects);

// Removes (status 8) tracks that crowd each other, and the youngest of the
// tracks seen by one camera beyond their share. Keeps its scratch lists so
// that thinning every frame allocates nothing once warm.
class TrackThinning {
public:
    // Of two observed tracks of the same first camera closer than
    // max(sqrt(2), minSpacing / 4) pixels, the one with fewer observed slots
    // goes, else the younger, else the later; closest pairs first. Tracks
    // matched into two different second cameras are never compared.
    void thinByProximity(std::vector<Track> &tracks, int minSpacing);
    // Beyond targetCount * share (in float, truncated) tracks observed in their
    // first camera only, the youngest go; ties keep the list order.
    void capOneCameraTracks(std::vector<Track> &tracks, int targetCount, float share);

private:
    struct Pair {
        double squaredDistance;
        std::size_t first, second;
    };
    std::vector<Pair> pairs;
    std::vector<std::pair<std::uint64_t, std::size_t>> ages;
};

} // namespace tracker

#endif
