#ifndef VEXOLAN_SLAM_MAP_SLICE_HPP
#define VEXOLAN_SLAM_MAP_SLICE_HPP

#include <cstddef>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/map.hpp"

namespace slam {

// A window of the map for one optimisation: the key frames, map points and
// cameras that take part (by id), which of them stay fixed, and the key frame
// that anchors the gauge. Owns no map data.
struct MapSlice {
    struct Entry {
        // 0 map point, 1 key frame, 2 camera.
        int kind = 0;
        int id = 0;

        bool operator==(const Entry &other) const { return kind == other.kind && id == other.id; }
        bool operator!=(const Entry &other) const { return !(*this == other); }
        template <class H>
        friend H AbslHashValue(H hash, const Entry &entry) {
            return H::combine(std::move(hash), entry.kind, entry.id);
        }
    };
    static constexpr int kMapPoint = 0;
    static constexpr int kKeyFrame = 1;
    static constexpr int kCamera = 2;

    // Condition on the map points of the filtered additions.
    struct MapPointFilter {
        // Points added through the filter are flagged fixed too.
        bool fixed = false;
        // 0: no condition; else at least this many observing key frames.
        int minObservations = 0;
        // 0: no condition; 1: the point must have descriptors; other: it must have none.
        int descriptorRule = 0;
    };

    // Assembles a slice from a map with chained calls; reused by its owner.
    class Builder {
    public:
        using Scorer = std::function<float(int, const Builder &)>;

        // Attaches the map and starts an empty slice.
        Builder &reset(const Map &map);
        // Every camera of the map, ascending id.
        Builder &addCameras(bool fixed);
        Builder &addVariableCameras() { return addCameras(false); }
        Builder &addFixedCameras() { return addCameras(true); }
        // Every stored key frame, ascending id, then the open current one when asked.
        Builder &addKeyFrames(bool includeCurrent);
        Builder &addKeyFrame(int id);
        Builder &addFixedKeyFrame(int id);
        Builder &addKeyFrameIfMissing(int id);
        Builder &addMapPoint(int id);
        // Every stored map point that passes the filter, ascending id.
        Builder &addMapPoints(const MapPointFilter &filter);
        // The key frame's observed points not added yet, in its list order.
        Builder &addMapPointsOf(int keyFrameId);
        Builder &addFilteredMapPointsOf(int keyFrameId, const MapPointFilter &filter);
        Builder &setFixed(const Entry &entry, bool fixed);
        Builder &setKeyFrameFixed(int id, bool fixed);
        // Moves map points behind the other entries; with minKeyFrames > 0 drops the
        // variable points that fewer of the slice's key frames observe.
        Builder &pruneMapPoints(int minKeyFrames);
        // Keeps the count best-scored map points (ties: higher id first).
        Builder &keepBestMapPoints(std::size_t count, const Scorer &scorer);
        std::size_t keyFrameCount() const { return keyFrameIds.size(); }
        std::size_t mapPointCount() const { return mapPointIds.size(); }
        bool containsKeyFrame(int id) const { return keyFrameIds.contains(id); }
        bool containsMapPoint(int id) const { return mapPointIds.contains(id); }
        // Copies the slice out and detaches the map.
        void build(MapSlice &out);

    private:
        bool passes(int mapPointId, const MapPointFilter &filter) const;

        const Map *map = nullptr;
        std::vector<Entry> entries;
        absl::flat_hash_set<Entry> fixedEntries;
        Map::IdSet mapPointIds;
        Map::IdSet keyFrameIds;
        std::vector<std::pair<int, float>> scores;
    };

    static Builder builder() { return Builder(); }

    // No entries, nothing fixed, no gauge key frame.
    void reset();
    // The given slice when it has entries; else every camera, stored key frame
    // and stored map point, with the given slice's fixed set.
    void wholeMap(const Map &map, const MapSlice *given = nullptr);

    // In the order added; the copy back depends on it.
    std::vector<Entry> entries;
    absl::flat_hash_set<Entry> fixed;
    // The key frame whose rotation about the vertical the optimiser ties down; -1 none.
    int gaugeKeyFrameId = -1;
};

// The state of one copy back from an optimised map, kept by its optimiser.
struct MapSliceCopyBack {
    // Holds the optimised values.
    const Map *from = nullptr;
    // Receives them.
    Map *to = nullptr;
    // Metres and degrees: the least change of a key frame carried over to the
    // points it observes outside the slice; both 0 or less: always carried.
    float minTranslation = 0;
    float minRotationDegrees = 0;
    // Points outside the slice move with their key frame; else they are placed
    // again from the observation's depth.
    bool movePointsRigidly = true;
    // Points already placed during this copy back.
    std::set<int> visitedMapPoints;
    // Results: points outside the slice moved, variable key frames whose correction was carried.
    int movedMapPoints = 0;
    int correctedKeyFrames = 0;
};

// Clears the target and copies the slice's part of the source into it.
void copyMapSlice(const MapSlice &slice, const Map &source, Map &target);
// Copies optimised key-frame poses, map points and loop-closure weights back
// and carries each key frame's correction to the points it observes outside the slice.
void copyMapSliceBack(const MapSlice &slice, MapSliceCopyBack &copyBack);

} // namespace slam

#endif
