/*
 * Cuts the tracks observed in one frame down to a target count by marking the surplus as thinned
 * and reporting their ids. The entry point turns the target into an allowance for one-camera
 * tracks and then runs either the bucketed or the plain variant. Both settle the one-camera tracks
 * first, because the room left for two-camera tracks depends on how many of those stay. The
 * working lists are members that are refilled when used, and the random engine belongs to the
 * caller, so ties are broken in the caller's random sequence.
 */
#include "tracker/descriptor_track_culling.hpp"

#include <algorithm>

#include "tracker/frame.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace tracker {
namespace {

// Code of the stereo overlap mode in which no camera pair overlaps.
constexpr int OVERLAP_NONE = 1;

} // namespace

DescriptorTrackCulling::DescriptorTrackCulling(
    const odometry::Parameters &parameters, bool bucketed, int targetTrackCount)
    : parameters(&parameters), bucketed(bucketed), targetTrackCount(targetTrackCount) {}

void DescriptorTrackCulling::cull(const std::vector<const Frame *> &frames, const std::vector<Track *> &tracks,
    std::vector<int> &droppedTrackIds, int frameNumber, std::mt19937 &rng) {
    const odometry::TrackerParameters &t = parameters->tracker;
    // Without overlapping cameras every track is a one-camera track.
    const float fraction = t.stereoOverlapMode == OVERLAP_NONE ? 1.0f : t.maxMonoTrackRatio;
    // The product is cut toward zero: a target of 70 with a ratio of 0.25 gives 17.5 and so an
    // allowance of 17.
    const int allowance = static_cast<int>(static_cast<float>(targetTrackCount) * fraction);
    // cullTrack appends through this pointer, so it has to be set before either variant runs.
    dropped = &droppedTrackIds;
    if (bucketed) {
        cullBucketed(frames, tracks, frameNumber, allowance, rng);
    } else {
        cullPlain(tracks, frameNumber, allowance, rng);
    }
}

void DescriptorTrackCulling::cullTrack(Track &track) {
    track.status = {TrackStatus::THINNED, TrackStatus::THINNED};
    dropped->push_back(track.id);
}

void DescriptorTrackCulling::cullBucketed(const std::vector<const Frame *> &frames,
    const std::vector<Track *> &tracks, int frameNumber, int allowance, std::mt19937 &rng) {
    const Frame &first = *util::at(frames, 0);
    const int width = first.getImageWidth(), height = first.getImageHeight();
    cullingGrid.reset(width, height, parameters->tracker.descriptorBucketCell);
    const std::size_t cells = cullingGrid.cellCount();
    if (buckets.empty()) buckets.resize(cells * frames.size());

    std::int64_t keptOneCamera = 0;
    // One-camera tracks go first because the second pass needs keptOneCamera. With a target of
    // 100, an allowance of 30, 50 one-camera and 90 two-camera tracks, the first pass removes 20
    // and sets keptOneCamera to 30; the second removes 90 - 100 + 30 = 20, which leaves 30 + 70
    // tracks.
    for (const bool twoCameraPass : {false, true}) {
        for (std::vector<Listed> &bucket : buckets) bucket.clear();
        std::int64_t n = 0;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const Track &track = *tracks[i];
            if (track.id < 0 || track.frameNumber < frameNumber || track.camera[0] < 0) continue;
            if (!isValid(track.status[0]) || isValid(track.status[1]) != twoCameraPass) continue;
            const std::size_t camera = static_cast<std::size_t>(track.camera[0]);
            const Frame &frame = *util::at(frames, camera);
            float x = track.point[0].x, y = track.point[0].y;
            if (frame.getImageWidth() != width || frame.getImageHeight() != height) {
                // All cameras share one grid laid out for the first frame, so x = 800 in a
                // 1280-pixel-wide image becomes 400 when the first frame is 640 wide.
                x = x / static_cast<float>(frame.getImageWidth()) * static_cast<float>(width);
                y = y / static_cast<float>(frame.getImageHeight()) * static_cast<float>(height);
            }
            const std::size_t cell = cullingGrid.insert(x, y, i);
            // Each camera has its own run of cells: with 12 cells, cell 5 of camera 1 is bucket
            // 17.
            util::at(buckets, camera * cells + cell).push_back({track.age, i});
            ++n;
        }
        const std::int64_t remove = twoCameraPass ? n - targetTrackCount + keptOneCamera : n - allowance;
        if (!twoCameraPass) keptOneCamera = remove < 0 ? n : allowance;
        if (remove <= 0) continue;
        // This happens when the allowance is 0 or when the kept one-camera tracks fill the whole
        // target. Everything listed goes, so no order and no random draw is needed.
        if (remove == n) {
            for (const std::vector<Listed> &bucket : buckets) {
                for (const Listed &listed : bucket) cullTrack(*tracks[listed.track]);
            }
            continue;
        }
        levelBuckets(tracks, static_cast<std::size_t>(remove), rng);
    }
}

void DescriptorTrackCulling::levelBuckets(
    const std::vector<Track *> &tracks, std::size_t remove, std::mt19937 &rng) {
    bucketCounts.clear();
    for (std::size_t b = 0; b < buckets.size(); ++b) bucketCounts.push_back({buckets[b].size(), b, 0});
    shuffleWithEngine(bucketCounts, rng);
    // Fullest first; buckets of equal count keep their shuffled order.
    for (std::size_t k = 0; k < bucketCounts.size(); ++k) bucketCounts[k].order = k;
    std::sort(bucketCounts.begin(), bucketCounts.end(), [](const BucketCount &a, const BucketCount &b) {
        return a.count != b.count ? a.count > b.count : a.order < b.order;
    });
    // Oldest first, so that a bucket's youngest tracks are at its end.
    for (std::vector<Listed> &bucket : buckets) {
        if (bucket.size() > 1) {
            std::sort(bucket.begin(), bucket.end(), [](const Listed &a, const Listed &b) { return a.age > b.age; });
        }
    }
    // Each round takes one track from every bucket that holds the current
    // maximum, walking from the first entry again after every round.
    std::size_t removed = 0;
    // Entries are sorted by starting size, so the buckets at the current maximum form a run from
    // the front. Sizes 5, 3 and 3 with four tracks to remove shrink to 4, then 3, and then one
    // track leaves each of the first two, ending at 2, 2 and 3.
    while (removed < remove) {
        const std::size_t m = buckets[bucketCounts.front().bucket].size();
        if (m == 0) {
            util::warn("Track culling removed too much.");
            break;
        }
        for (const BucketCount &entry : bucketCounts) {
            std::vector<Listed> &bucket = buckets[entry.bucket];
            if (bucket.size() != m || removed == remove) break;
            cullTrack(*tracks[bucket.back().track]);
            bucket.pop_back();
            ++removed;
        }
    }
    if (removed != remove) util::warn("Track culling did not remove correct number of tracks.");
}

void DescriptorTrackCulling::cullPlain(
    const std::vector<Track *> &tracks, int frameNumber, int allowance, std::mt19937 &rng) {
    buckets.resize(2);
    buckets[0].clear();
    buckets[1].clear();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const Track &track = *tracks[i];
        if (track.frameNumber < frameNumber || !isValid(track.status[0])) continue;
        buckets[isValid(track.status[1]) ? 1 : 0].push_back({track.age, i});
    }
    const std::int64_t a = static_cast<std::int64_t>(buckets[0].size());
    const std::int64_t b = static_cast<std::int64_t>(buckets[1].size());
    const std::int64_t removeOneCamera = a - allowance;
    // What the one-camera removal takes is subtracted from the total surplus. With a target of
    // 100, an allowance of 30, a = 10 and b = 95, no one-camera track goes and 105 - 100 - 0 = 5
    // two-camera tracks do, so these may use the unused part of the allowance.
    const std::int64_t removeTwoCamera = b + a - targetTrackCount - std::max<std::int64_t>(removeOneCamera, 0);
    for (const auto &[bucketIndex, requested] : {std::pair<std::size_t, std::int64_t>{0, removeOneCamera},
             {1, removeTwoCamera}}) {
        if (requested <= 0) continue;
        std::vector<Listed> &bucket = buckets[bucketIndex];
        // A one-camera share above 1 can ask for more than the bucket holds.
        const std::size_t remove = std::min(static_cast<std::size_t>(requested), bucket.size());
        // Reached only when something must go, so a frame within its limits leaves the random
        // sequence untouched.
        shuffleWithEngine(bucket, rng);
        // Youngest first; equal ages keep their shuffled order.
        ordered.clear();
        for (std::size_t k = 0; k < bucket.size(); ++k) ordered.emplace_back(k, bucket[k]);
        std::sort(ordered.begin(), ordered.end(), [](const auto &x, const auto &y) {
            return x.second.age != y.second.age ? x.second.age < y.second.age : x.first < y.first;
        });
        for (std::size_t k = 0; k < remove; ++k) cullTrack(*tracks[ordered[k].second.track]);
    }
}

} // namespace tracker
