#ifndef VEXOLAN_TRACKER_DESCRIPTOR_TRACK_CULLING_HPP
#define VEXOLAN_TRACKER_DESCRIPTOR_TRACK_CULLING_HPP

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "tracker/track.hpp"
#include "util/point_grid.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

// Shuffles from the back with one 32-bit draw u per step, swapping element
// k - 1 with element u mod k, so that orders are reproducible for a seed on
// every standard library. Fewer than two elements draw nothing.
template <class T>
void shuffleWithEngine(std::vector<T> &elements, std::mt19937 &rng) {
    for (std::size_t k = elements.size(); k >= 2; --k) {
        const std::size_t j = static_cast<std::uint32_t>(rng()) % k;
        std::swap(elements[k - 1], elements[j]);
    }
}

// Keeps the number of descriptor tracks observed in a frame at a target:
// tracks seen by one camera may take only a share of it and tracks seen by two
// cameras fill the rest. The bucketed mode spreads removals over the image,
// taking from the fullest (camera, cell) buckets first and the youngest track
// of a bucket first; the plain mode removes the youngest tracks overall.
// Culled tracks get status 8 in both slots.
class DescriptorTrackCulling {
public:
    // Reads the one-camera share, the stereo overlap mode and the cell factor
    // from the record at every call, so it must outlive the object.
    DescriptorTrackCulling(const odometry::Parameters &parameters, bool bucketed, int targetTrackCount);

    // tracks: every track of the tracker, in ascending id. Tracks observed at
    // frameNumber with a valid first slot are counted; the ids of culled tracks
    // are appended to droppedTrackIds. Positions of a camera whose image size
    // differs from the first frame's are scaled into the first frame's image.
    void cull(const std::vector<const Frame *> &frames, const std::vector<Track *> &tracks,
        std::vector<int> &droppedTrackIds, int frameNumber, std::mt19937 &rng);

private:
    // A listed track: its age and its position in the caller's list.
    struct Listed {
        std::uint64_t age;
        std::size_t track;
    };
    // A bucket's size, its index, and its place after shuffling.
    struct BucketCount {
        std::size_t count;
        std::size_t bucket;
        std::size_t order;
    };

    void cullBucketed(const std::vector<const Frame *> &frames, const std::vector<Track *> &tracks, int frameNumber,
        int allowance, std::mt19937 &rng);
    void cullPlain(const std::vector<Track *> &tracks, int frameNumber, int allowance, std::mt19937 &rng);
    void levelBuckets(const std::vector<Track *> &tracks, std::size_t remove, std::mt19937 &rng);
    void cullTrack(Track &track);

    const odometry::Parameters *parameters;
    const bool bucketed;
    const int targetTrackCount;
    // Used only to find the cell of a position.
    util::PointGrid cullingGrid;
    std::vector<std::vector<Listed>> buckets;
    std::vector<BucketCount> bucketCounts;
    std::vector<std::pair<std::size_t, Listed>> ordered;
    std::vector<int> *dropped = nullptr;
};

} // namespace tracker

#endif
