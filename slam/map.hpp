#ifndef VEXOLAN_SLAM_MAP_HPP
#define VEXOLAN_SLAM_MAP_HPP

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/map_records.hpp"

namespace slam {

// A begin/end pair over storage of the map, valid until that part of the map changes.
template <class Iterator>
struct Range {
    Iterator first;
    Iterator last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
    bool empty() const { return first == last; }
    std::size_t size() const { return static_cast<std::size_t>(std::distance(first, last)); }
};

// The sparse SLAM map: key frames, map points, their observations and
// descriptors, cameras, odometry links, loop closures, pose priors and AprilTag
// landmarks, with the indices that tie them together. Removals cascade so that
// no index names a record that is gone. One current key frame may be open: it
// and the map points created for it (pending points) stay apart from the map
// until committed or discarded. Lookups of absent entries throw
// std::out_of_range; the find operations return null. Used by one thread at a time.
class Map {
public:
    using KeyFrames = std::map<int, KeyFrame>;
    using MapPoints = std::map<int, MapPoint>;
    using Cameras = std::map<int, Camera>;
    using Landmarks = std::map<int, Landmark>;
    using LoopClosures = std::map<int, LoopClosure>;
    using PosePriors = std::vector<PosePrior>;
    using IdSet = absl::flat_hash_set<int>;

    // Looks up, on dereference, the record of entry `index` of a key frame's list.
    template <class MapType, class Record, class Reader>
    class LazyIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_const_t<Record>;
        using difference_type = std::ptrdiff_t;
        using pointer = Record *;
        using reference = Record &;

        LazyIterator() = default;
        LazyIterator(MapType *map, int key, std::size_t index) : map(map), key(key), index(index) {}
        Record &operator*() const { return Reader::read(*map, key, index); }
        Record *operator->() const { return &**this; }
        LazyIterator &operator++() {
            ++index;
            return *this;
        }
        LazyIterator operator++(int) {
            LazyIterator before = *this;
            ++index;
            return before;
        }
        bool operator==(const LazyIterator &other) const { return index == other.index && key == other.key; }
        bool operator!=(const LazyIterator &other) const { return !(*this == other); }

    private:
        MapType *map = nullptr;
        int key = 0;
        std::size_t index = 0;
    };

    struct ObservationReader {
        static MapPointObservation &read(Map &map, int keyFrameId, std::size_t index);
        static const MapPointObservation &read(const Map &map, int keyFrameId, std::size_t index);
    };
    struct LandmarkObservationReader {
        static LandmarkObservation &read(Map &map, int keyFrameId, std::size_t index);
        static const LandmarkObservation &read(const Map &map, int keyFrameId, std::size_t index);
    };

    using ObservationIterator = LazyIterator<Map, MapPointObservation, ObservationReader>;
    using ConstObservationIterator = LazyIterator<const Map, const MapPointObservation, ObservationReader>;
    using LandmarkObservationIterator = LazyIterator<Map, LandmarkObservation, LandmarkObservationReader>;
    using ConstLandmarkObservationIterator =
        LazyIterator<const Map, const LandmarkObservation, LandmarkObservationReader>;

    // Element `index` of a map point's descriptor list of the map's descriptor length.
    class DescriptorIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = DescriptorObservation;
        using difference_type = std::ptrdiff_t;
        using pointer = const DescriptorObservation *;
        using reference = const DescriptorObservation &;

        DescriptorIterator() = default;
        DescriptorIterator(const std::vector<DescriptorObservationImpl<32>> *list32,
            const std::vector<DescriptorObservationImpl<64>> *list64, std::size_t index)
            : list32(list32), list64(list64), index(index) {}
        const DescriptorObservation &operator*() const;
        const DescriptorObservation *operator->() const { return &**this; }
        DescriptorIterator &operator++() {
            ++index;
            return *this;
        }
        bool operator==(const DescriptorIterator &other) const { return index == other.index; }
        bool operator!=(const DescriptorIterator &other) const { return index != other.index; }

    private:
        const std::vector<DescriptorObservationImpl<32>> *list32 = nullptr;
        const std::vector<DescriptorObservationImpl<64>> *list64 = nullptr;
        std::size_t index = 0;
    };

    // An empty map.
    static std::unique_ptr<Map> build();

    virtual ~Map();
    // Empties every part and closes the current key frame; the descriptor length stays.
    virtual void clear() = 0;
    // The open current key frame, or null.
    virtual KeyFrame *currentKeyFrame() = 0;
    virtual const KeyFrame *currentKeyFrame() const = 0;
    // Opens a fresh current key frame with empty observed lists; only while none is open.
    virtual KeyFrame &beginKeyFrame(int id) = 0;
    // Drops the current key frame with its exclusive points, links, closures and priors.
    virtual void discardCurrentKeyFrame() = 0;
    // Stores the current key frame and the pending points it observes.
    virtual KeyFrame &commitCurrentKeyFrame() = 0;
    virtual KeyFrame &keyFrame(int id, bool includeCurrent) = 0;
    virtual const KeyFrame &keyFrame(int id, bool includeCurrent) const = 0;
    virtual KeyFrame *findKeyFrame(int id, bool includeCurrent) = 0;
    virtual const KeyFrame *findKeyFrame(int id, bool includeCurrent) const = 0;
    // Removes a key frame with everything that only it holds; a key frame
    // linked to both neighbours is fatal ("x:347"); an absent id throws.
    virtual void removeKeyFrame(int id, bool includeCurrent) = 0;
    // Stored key frames, the current one not counted.
    virtual std::size_t keyFrameCount() const = 0;
    // Creates or resets a stored key frame, with empty observed lists.
    virtual KeyFrame &addKeyFrame(int id) = 0;
    // Points the key frame's previous at the stored key frame previousId.
    virtual KeyFrame &setPreviousKeyFrame(int id, int previousId) = 0;
    virtual Range<KeyFrames::iterator> keyFrames() = 0;
    virtual Range<KeyFrames::const_iterator> keyFrames() const = 0;
    virtual Range<KeyFrames::reverse_iterator> keyFramesNewestFirst() = 0;
    virtual Range<KeyFrames::const_reverse_iterator> keyFramesNewestFirst() const = 0;

    // Gets or creates the camera and sets its id.
    virtual Camera &addCamera(int id) = 0;
    virtual bool hasCamera(int id) const = 0;
    virtual Camera &camera(int id) = 0;
    virtual const Camera &camera(int id) const = 0;
    virtual std::size_t cameraCount() const = 0;
    virtual Range<Cameras::const_iterator> cameras() const = 0;
    virtual void clearCameras() = 0;

    // Stored points first; pending points only with includePending and an open key frame.
    virtual bool hasMapPoint(int id, bool includePending) const = 0;
    virtual MapPoint &mapPoint(int id, bool includePending) = 0;
    virtual const MapPoint &mapPoint(int id, bool includePending) const = 0;
    // A point created for the current key frame, with an empty observer set and descriptor list.
    virtual MapPoint &addPendingMapPoint(int id) = 0;
    virtual void removeMapPoint(int id, bool includeCurrent) = 0;
    // Stored points only.
    virtual Range<MapPoints::iterator> mapPoints() = 0;
    virtual Range<MapPoints::const_iterator> mapPoints() const = 0;
    virtual std::size_t mapPointCount() const = 0;
    // Removes the points with all their observations and descriptors.
    virtual void removeMapPoints(const IdSet &ids, bool includeCurrent) = 0;
    // A stored point with an empty observer set and descriptor list.
    virtual MapPoint &addMapPoint(int id) = 0;

    // The key frame's observations in the order of its observed list.
    virtual Range<ObservationIterator> observations(int keyFrameId) = 0;
    virtual Range<ConstObservationIterator> observations(int keyFrameId) const = 0;
    // Removes every observation of the key frame; points left unobserved go too.
    virtual void removeObservations(int keyFrameId) = 0;
    virtual std::size_t observationCount(int mapPointId) const = 0;
    // Ascending ids, in a buffer that the next call overwrites.
    virtual Range<std::vector<int>::const_iterator> observingKeyFrames(int mapPointId) const = 0;
    virtual const IdSet &observers(int mapPointId) const = 0;
    virtual const std::vector<int> &observedMapPoints(int keyFrameId) const = 0;
    virtual bool hasObservation(int keyFrameId, int mapPointId) const = 0;
    virtual MapPointObservation &observation(int keyFrameId, int mapPointId) = 0;
    virtual const MapPointObservation &observation(int keyFrameId, int mapPointId) const = 0;
    virtual const MapPointObservation *findObservation(int keyFrameId, int mapPointId) const = 0;
    // Gets or creates the record (depth kept, key points emptied) and lists the point once more.
    virtual MapPointObservation &addObservation(int keyFrameId, int mapPointId) = 0;
    // Removes the observation; a point left unobserved goes too.
    virtual void removeObservation(int keyFrameId, int mapPointId) = 0;

    virtual bool hasDescriptors(int mapPointId) const = 0;
    virtual Range<DescriptorIterator> descriptors(int mapPointId) = 0;
    virtual Range<DescriptorIterator> descriptors(int mapPointId) const = 0;
    virtual void clearDescriptors(int mapPointId) = 0;
    // Sets the map's descriptor length and stores a copy of a 32- or 64-byte descriptor.
    virtual void addDescriptor(int mapPointId, const DescriptorObservation &observation, std::size_t length) = 0;
    // Replaces the target's descriptor list of the point with this map's.
    virtual void copyDescriptors(int mapPointId, Map &target) const = 0;

    virtual bool hasLandmark(int id) const = 0;
    virtual Landmark &landmark(int id) = 0;
    virtual const Landmark &landmark(int id) const = 0;
    virtual Landmark &addLandmark(int id) = 0;
    virtual void removeLandmark(int id) = 0;
    virtual Range<Landmarks::iterator> landmarks() = 0;
    virtual Range<Landmarks::const_iterator> landmarks() const = 0;
    virtual std::size_t landmarkCount() const = 0;
    virtual Range<LandmarkObservationIterator> landmarkObservations(int keyFrameId) = 0;
    virtual Range<ConstLandmarkObservationIterator> landmarkObservations(int keyFrameId) const = 0;
    virtual std::size_t landmarkObservationCount(int landmarkId) const = 0;
    virtual const std::vector<int> &observedLandmarks(int keyFrameId) const = 0;
    virtual bool hasLandmarkObservation(int keyFrameId, int landmarkId) const = 0;
    virtual LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId) = 0;
    virtual const LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId) const = 0;
    virtual LandmarkObservation &addLandmarkObservation(int keyFrameId, int landmarkId) = 0;
    virtual void removeLandmarkObservation(int keyFrameId, int landmarkId) = 0;

    // Gets or creates the link (a, b); a new one has kind 0.
    virtual PoseLink &addOdometryLink(int a, int b) = 0;
    virtual PoseLink &odometryLink(int a, int b) = 0;
    virtual const PoseLink &odometryLink(int a, int b) const = 0;
    virtual const PoseLink *findOdometryLink(int a, int b) const = 0;
    virtual bool hasOdometryLink(int a, int b) const = 0;
    virtual void removeOdometryLink(int a, int b) = 0;
    // Gets or creates the closure stored under a, then b, and sets its two ids.
    virtual LoopClosure &addLoopClosure(int a, int b) = 0;
    virtual bool hasLoopClosure(int a, int b) const = 0;
    // Gets or creates; a new one keeps ids 0.
    virtual LoopClosure &loopClosure(int a, int b) = 0;
    virtual Range<LoopClosures::iterator> loopClosures(int keyFrameId) = 0;
    virtual Range<LoopClosures::const_iterator> loopClosures(int keyFrameId) const = 0;
    virtual Range<PosePriors::const_iterator> posePriors(int keyFrameId) const = 0;
    // Appends a default prior to the key frame's list.
    virtual PosePrior &addPosePrior(int keyFrameId) = 0;
    virtual void removePosePriors(int keyFrameId) = 0;
    virtual const PosePrior *findPosePrior(int keyFrameId, int kind) const = 0;
    // A NaN in a map point's position (pending too) or a key frame's pose (current too).
    virtual bool hasNaN() const = 0;
    // 0 until the first descriptor, then 32 or 64.
    virtual std::size_t descriptorSize() const = 0;
    // The map never fixes the gauge itself.
    virtual bool gaugeFixed() const = 0;
};

} // namespace slam

#endif
