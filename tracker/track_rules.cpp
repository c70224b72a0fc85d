/*
 * Holds the rules that decide which feature tracks are admitted, rejected or thinned out, and how
 * far apart features should be. Rejection changes a track's statuses but leaves it in its list, so
 * indices stay good and the rules that test isValid pass over it. FeatureSpacing carries its
 * exponent from one call to the next, which makes its result depend on earlier calls.
 * TrackThinning refills its work lists whenever it needs them and keeps no decisions between
 * calls.
 */
#include "tracker/track_rules.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "util/checked_access.hpp"

namespace tracker {
namespace {

void rejectBoth(Track &track, TrackStatus status) { track.status = {status, status}; }

int validSlots(const Track &track) {
    return static_cast<int>(isValid(track.status[0])) + static_cast<int>(isValid(track.status[1]));
}

// Bounds of the spacing exponent: the spacing ranges from 1.3^-5 to 1.3^5 times its base.
constexpr double MAX_SPACING_EXPONENT = 5.0;
// The smallest minimum spacing, pixels.
constexpr double MIN_SPACING = 2.0;

} // namespace

// A shortage lowers the exponent by a full step, while enough tracks raise it by half a step, so
// spacing shrinks faster than it grows. For a 640 by 480 image and factor 0.05 the base is 24
// pixels: from exponent 0 a shortage gives 24 / 1.3, rounded to 18, and a following call with
// enough tracks gives 21.
int FeatureSpacing::update(std::size_t heldTracks, int targetCount, int width, int height, double factor) {
    const bool tooFew = static_cast<std::int64_t>(heldTracks) < targetCount;
    // Clamping the stored exponent, not just the result, lets the spacing turn back at once after
    // a long shortage or surplus.
    spacingExponent =
        std::clamp(spacingExponent + (tooFew ? -1.0 : 0.5), -MAX_SPACING_EXPONENT, MAX_SPACING_EXPONENT);
    const double spacing = std::round(std::pow(1.3, spacingExponent) * std::min(width, height) * factor);
    // Compared and clamped in double: a configured factor can make a value no int holds (or NaN).
    if (!(spacing > MIN_SPACING)) return static_cast<int>(MIN_SPACING);
    return static_cast<int>(std::min(spacing, static_cast<double>(std::numeric_limits<int>::max())));
}

// Appends valid candidates in list order until the room is used up; with stereoFirst, stereo
// tracks go ahead of the others. For room 3 and candidates mono A, stereo B, mono C, stereo D, the
// result is B, D, A. The two lists must be different vectors, since appending could invalidate the
// loop over the candidates.
void admitTracks(std::vector<Track> &candidates, std::vector<Track> &tracks, std::int64_t room, bool stereoFirst,
    std::int32_t frameNumber, std::int32_t &nextId) {
    std::int64_t admitted = 0;
    for (int pass = 0; pass < (stereoFirst ? 2 : 1); ++pass) {
        for (Track &track : candidates) {
            if (admitted >= room) return;
            if (!isValid(track.status[0])) continue;
            // The first pass takes the stereo tracks, the second the rest.
            if (stereoFirst && (pass == 0) != isValid(track.status[1])) continue;
            // A number is taken only on admission, so refused candidates use up none.
            track.id = nextId++;
            track.frameNumber = frameNumber;
            tracks.push_back(track);
            ++admitted;
        }
    }
}

// One bad slot rejects the whole track, which is why the slot loop stops there. A usable fraction
// of 1 or more means no border band.
void rejectInvalidPoints(std::vector<Track> &tracks, const std::vector<const Frame *> &frames, bool requireRay,
    double usableFraction) {
    const bool band = usableFraction < 1;
    if (!requireRay && !band) return;
    for (Track &track : tracks) {
        for (std::size_t s = 0; s < 2; ++s) {
            if (track.camera[s] == -1 || !isValid(track.status[s])) continue;
            const Frame &frame = *util::at(frames, static_cast<std::size_t>(track.camera[s]));
            const double w = frame.getImageWidth(), h = frame.getImageHeight();
            const double x = track.point[s].x, y = track.point[s].y;
            if (requireRay) {
                Eigen::Vector3d ray;
                if (!frame.camera->pixelToRay(Eigen::Vector2d(x, y), ray)) {
                    rejectBoth(track, TrackStatus::REJECTED);
                    break;
                }
            }
            if (band) {
                // With fraction 0.9 and width 640 the band is 32 pixels wide on each side, so x is
                // kept from 32 up to but not including 608.
                const double bx = (1 - usableFraction) * w * 0.5, by = (1 - usableFraction) * h * 0.5;
                if (!(bx <= x && x < w - bx && by <= y && y < h - by)) {
                    rejectBoth(track, TrackStatus::REJECTED);
                    break;
                }
            }
        }
    }
}

std::vector<ExclusionRect> exclusionRectsInPixels(const std::vector<double> &fractions, int width, int height) {
    std::vector<ExclusionRect> rects;
    if (fractions.size() <= 1) return rects;
    // Truncated in double: a whole-pixel corner without converting a value that may not fit an int.
    for (std::size_t i = 0; i + 4 <= fractions.size(); i += 4) {
        // Four fractions make two corners: 0.33 of width 640 is 211.2 and becomes 211. A last
        // group of fewer than four values is ignored.
        rects.push_back({std::trunc(width * fractions[i]), std::trunc(height * fractions[i + 1]),
            std::trunc(width * fractions[i + 2]), std::trunc(height * fractions[i + 3])});
    }
    return rects;
}

void applyExclusionRects(std::vector<Track> &tracks, const std::vector<ExclusionRect> &rects) {
    for (const ExclusionRect &rect : rects) {
        for (Track &track : tracks) {
            for (std::size_t s = 0; s < 2; ++s) {
                // The rectangles apply only to the first camera in the list of frames, whichever
                // slot it fills.
                if (track.camera[s] != 0) continue;
                const float x = track.point[s].x, y = track.point[s].y;
                if (!std::isfinite(x) || !std::isfinite(y)) continue;
                const double px = std::trunc(static_cast<double>(x)), py = std::trunc(static_cast<double>(y));
                // Both edges belong to the rectangle. As positions are truncated too, x = 211.9
                // still lies inside one that ends at 211.
                if (rect.x0 <= px && px <= rect.x1 && rect.y0 <= py && py <= rect.y1) {
                    // The status is not tested beforehand, so this replaces an earlier rejection
                    // reason as well.
                    rejectBoth(track, TrackStatus::EXCLUDED);
                }
            }
        }
    }
}

void TrackThinning::thinByProximity(std::vector<Track> &tracks, int minSpacing) {
    const double spacing = minSpacing;
    // The limit is a squared distance, and 0.0625 is a quarter squared: spacing 20 gives 25, so
    // tracks within 5 pixels compete. The floor of 2 takes over when the spacing is 5 or less.
    const double limit = std::max(2.0, spacing * spacing * 0.0625);
    // Only pairs within the limit can lose a track, so no other pair is kept.
    pairs.clear();
    for (std::size_t j = 0; j < tracks.size(); ++j) {
        const Track &a = tracks[j];
        if (!isValid(a.status[0])) continue;
        for (std::size_t k = j + 1; k < tracks.size(); ++k) {
            const Track &b = tracks[k];
            if (!isValid(b.status[0]) || a.camera[0] != b.camera[0]) continue;
            // Tracks paired with different second cameras do not compete, but one without a second
            // camera competes with either.
            if (a.camera[1] >= 0 && b.camera[1] >= 0 && a.camera[1] != b.camera[1]) continue;
            const float dx = a.point[0].x - b.point[0].x, dy = a.point[0].y - b.point[0].y;
            const double squaredDistance = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
            if (squaredDistance <= limit) pairs.push_back({squaredDistance, j, k});
        }
    }
    // Collection order is by (first, second), so this is the stable order by distance.
    std::sort(pairs.begin(), pairs.end(), [](const Pair &p, const Pair &q) {
        return std::tie(p.squaredDistance, p.first, p.second) < std::tie(q.squaredDistance, q.first, q.second);
    });
    for (const Pair &pair : pairs) {
        Track &a = tracks[pair.first];
        Track &b = tracks[pair.second];
        // A removed track no longer counts against its neighbours. If B lost to A in a closer
        // pair, the pair of B and C is skipped and C can stay.
        if (a.status[0] == TrackStatus::THINNED || b.status[0] == TrackStatus::THINNED) continue;
        const int slotsA = validSlots(a), slotsB = validSlots(b);
        // The track with fewer valid slots goes, then the younger one, and on a full tie the one
        // later in the list.
        Track *removed = &b;
        if (slotsA != slotsB) {
            removed = slotsA < slotsB ? &a : &b;
        } else if (a.age != b.age) {
            removed = a.age < b.age ? &a : &b;
        }
        removed->status[0] = TrackStatus::THINNED;
        // An empty slot keeps NONE, so it is not mistaken for an observation that was removed.
        if (removed->status[1] != TrackStatus::NONE) removed->status[1] = TrackStatus::THINNED;
    }
}

void TrackThinning::capOneCameraTracks(std::vector<Track> &tracks, int targetCount, float share) {
    const float allowed = static_cast<float>(targetCount) * share;
    // Compared in float first: a share no int can hold, or NaN, caps nothing.
    if (!(allowed < static_cast<float>(std::numeric_limits<std::int32_t>::max()))) return;
    // The fraction is cut off and a negative share allows none: 200 tracks at share 0.25 allow 50.
    const std::int64_t maxCount = allowed > 0 ? static_cast<std::int64_t>(allowed) : 0;
    ages.clear();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (isValid(tracks[i].status[0]) && !isValid(tracks[i].status[1])) ages.emplace_back(tracks[i].age, i);
    }
    const std::int64_t excess = static_cast<std::int64_t>(ages.size()) - maxCount;
    if (excess <= 0) return;
    // Ordering by position among equal ages is the stable order, without the
    // temporary buffer a stable sort allocates.
    std::sort(ages.begin(), ages.end());
    const std::size_t removed = std::min(ages.size(), static_cast<std::size_t>(excess));
    // Ages are sorted upwards, so the youngest go first: with 60 one-camera tracks and 50 allowed,
    // the 10 youngest are thinned.
    for (std::size_t e = 0; e < removed; ++e) rejectBoth(tracks[ages[e].second], TrackStatus::THINNED);
}

} // namespace tracker
