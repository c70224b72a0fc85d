/*
 * Stores the map in memory: key frames, points, landmarks, their observations, descriptors, and
 * the links, loop closures and priors between or on key frames. One key frame at a time can be
 * open; it lives outside the store together with its pending points until it is committed or
 * discarded. Observations are indexed from both sides, so the add and remove methods update
 * several containers together. Removals cascade: a point or landmark that loses its last observer
 * through them is removed too. Callers walk observations through index-based iterators, which look
 * up each record by key frame and id.
 */
#include "slam/map.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include "util/checked_access.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// One 64-bit key for a (key frame, map point or landmark) pair.
std::uint64_t pairKey(int keyFrameId, int otherId) {
    // The inner cast to 32 bits stops a negative id from spilling its sign into the key frame's
    // half. Key frame 1 with id 2 gives 0x100000002, and with id -1 it gives 0x1FFFFFFFF.
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(keyFrameId)) << 32) |
           static_cast<std::uint32_t>(otherId);
}

template <class Container, class Key>
auto &hashedAt(Container &container, const Key &key) {
    // operator[] would quietly insert an empty entry for an unknown id; this lookup throws
    // instead.
    auto it = container.find(key);
    if (it == container.end()) util::throwOutOfRange("invalid unordered_map<K, T> key");
    return it->second;
}

template <class Id>
void eraseAll(std::vector<int> &list, const Id &id) {
    // The id must not refer to an element of the same list, because std::remove shifts elements
    // while it still compares against it.
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

bool poseHasNaN(const util::Pose &pose) {
    return pose.position.hasNaN() || pose.orientation.coeffs().hasNaN();
}

template <std::size_t N>
DescriptorObservationImpl<N> ownedCopy(const DescriptorObservation &observation) {
    DescriptorObservationImpl<N> copy;
    // Views and owned descriptors carry their fields in the same base.
    if (const auto *fields = dynamic_cast<const DescriptorObservationBase *>(&observation)) {
        static_cast<DescriptorObservationBase &>(copy) = *fields;
    }
    // Reads N elements, so the observation must hold a descriptor of at least that length.
    std::copy_n(observation.getDescriptor(), N, copy.descriptor.begin());
    return copy;
}

// Keeps three views of each observation in step: the record under the pair key, the key frame's
// list of ids, and the point's set of observers. Landmarks have the same three. Key frame lists
// exist from resetKeyFrame() on and observer sets from addPoint() or addLandmark() on, even when
// empty, because most lookups throw on a missing entry. The scratch sets and sortedIds are shared
// between calls, so even some const methods must not run concurrently.
class MapImpl : public Map {
public:
    // The descriptor length survives, so points added afterwards get lists for that size only.
    void clear() override {
        currentOpen = false;
        current = KeyFrame();
        keyFrameStore.clear();
        mapPointStore.clear();
        pendingStore.clear();
        cameraStore.clear();
        descriptors32.clear();
        descriptors64.clear();
        closures.clear();
        links.clear();
        priors.clear();
        landmarkStore.clear();
        mapPointObservers.clear();
        keyFrameMapPoints.clear();
        observationRecords.clear();
        landmarkObservers.clear();
        keyFrameLandmarks.clear();
        landmarkRecords.clear();
    }

    KeyFrame *currentKeyFrame() override { return currentOpen ? &current : nullptr; }
    const KeyFrame *currentKeyFrame() const override { return currentOpen ? &current : nullptr; }

    KeyFrame &beginKeyFrame(int id) override {
        // Commit or discard an open key frame before calling this, since the one object is reused
        // for each open key frame and its contents are overwritten here.
        currentOpen = true;
        resetKeyFrame(current, id);
        return current;
    }

    void discardCurrentKeyFrame() override {
        requireCurrent();
        const int id = current.id;
        // The order matters. The points are detached while the key frame's list still exists, the
        // rest then erases that list, and closing comes last because it reads the observer sets to
        // decide which pending points survive.
        detachMapPoints(id);
        if (current.previous) links.erase({current.previous->id, id});
        removeKeyFrameRest(id);
        closeCurrent();
    }

    KeyFrame &commitCurrentKeyFrame() override {
        requireCurrent();
        KeyFrame &stored = keyFrameStore[current.id];
        // Observations, links and priors are filed under the id and need no move; only the record
        // is copied. Pointers to the open key frame do not refer to the stored copy, which is what
        // gets returned.
        stored = current;
        closeCurrent();
        return stored;
    }

    KeyFrame &keyFrame(int id, bool includeCurrent) override {
        // While it is open, the current key frame hides a stored one with the same id.
        if (includeCurrent && currentOpen && current.id == id) return current;
        return util::at(keyFrameStore, id);
    }
    const KeyFrame &keyFrame(int id, bool includeCurrent) const override {
        if (includeCurrent && currentOpen && current.id == id) return current;
        return util::at(keyFrameStore, id);
    }
    KeyFrame *findKeyFrame(int id, bool includeCurrent) override {
        if (includeCurrent && currentOpen && current.id == id) return &current;
        auto it = keyFrameStore.find(id);
        return it == keyFrameStore.end() ? nullptr : &it->second;
    }
    const KeyFrame *findKeyFrame(int id, bool includeCurrent) const override {
        return const_cast<MapImpl *>(this)->findKeyFrame(id, includeCurrent);
    }

    void removeKeyFrame(int id, bool includeCurrent) override {
        if (includeCurrent && currentOpen && current.id == id) {
            discardCurrentKeyFrame();
            return;
        }
        KeyFrame &removed = util::at(keyFrameStore, id);
        KeyFrame *successor = nullptr;
        // The successor must be found before anything is erased, since its previous pointer would
        // otherwise be left pointing at the removed entry.
        if (currentOpen && current.previous == &removed) {
            successor = &current;
        } else {
            // Takes the next higher id as the successor, so the chain is expected to run in id
            // order. A next key frame without a previous one starts a trail of its own and is left
            // alone.
            auto next = keyFrameStore.upper_bound(id);
            if (next != keyFrameStore.end() && next->second.previous) successor = &next->second;
        }
        bool successorLinkRemoved = false;
        if (successor) {
            // Joins the neighbours by pointer only. With key frames 3, 5 and 8, removing 5 makes 3
            // the previous of 8 and erases link (5, 8), but no link (3, 8) is made.
            successor->previous = removed.previous;
            successorLinkRemoved = links.erase({id, successor->id}) > 0;
        }
        // At the ends of the chain one link is simply dropped: the oldest key frame has no
        // predecessor, and the newest has no successor whose link could have been removed.
        if (removed.previous) {
            const std::pair<int, int> predecessorLink(removed.previous->id, id);
            if (links.count(predecessorLink)) {
                // Removing it would leave the chain broken with no link to join: the
                // caller must remove both links first and join them itself.
                VEXOLAN_CHECK(!successorLinkRemoved, 347);
                links.erase(predecessorLink);
            }
        }
        detachMapPoints(id);
        removeKeyFrameRest(id);
        // The entry goes last because removed refers to it and its previous pointer is read above.
        keyFrameStore.erase(id);
    }

    std::size_t keyFrameCount() const override { return keyFrameStore.size(); }

    KeyFrame &addKeyFrame(int id) override {
        KeyFrame &keyFrame = keyFrameStore[id];
        resetKeyFrame(keyFrame, id);
        return keyFrame;
    }

    KeyFrame &setPreviousKeyFrame(int id, int previousId) override {
        KeyFrame &keyFrame = this->keyFrame(id, true);
        // The pointer leads into the store, so the previous key frame must already be stored. The
        // open one will not do, as committing it makes a copy elsewhere.
        keyFrame.previous = &util::at(keyFrameStore, previousId);
        return keyFrame;
    }

    Range<KeyFrames::iterator> keyFrames() override { return {keyFrameStore.begin(), keyFrameStore.end()}; }
    Range<KeyFrames::const_iterator> keyFrames() const override {
        return {keyFrameStore.cbegin(), keyFrameStore.cend()};
    }
    Range<KeyFrames::reverse_iterator> keyFramesNewestFirst() override {
        return {keyFrameStore.rbegin(), keyFrameStore.rend()};
    }
    Range<KeyFrames::const_reverse_iterator> keyFramesNewestFirst() const override {
        return {keyFrameStore.crbegin(), keyFrameStore.crend()};
    }

    Camera &addCamera(int id) override {
        Camera &camera = cameraStore[id];
        camera.id = id;
        return camera;
    }
    bool hasCamera(int id) const override { return cameraStore.count(id) > 0; }
    Camera &camera(int id) override { return util::at(cameraStore, id); }
    const Camera &camera(int id) const override { return util::at(cameraStore, id); }
    std::size_t cameraCount() const override { return cameraStore.size(); }
    Range<Cameras::const_iterator> cameras() const override { return {cameraStore.cbegin(), cameraStore.cend()}; }
    void clearCameras() override { cameraStore.clear(); }

    bool hasMapPoint(int id, bool includePending) const override {
        return mapPointStore.count(id) > 0 || (includePending && currentOpen && pendingStore.count(id) > 0);
    }
    MapPoint &mapPoint(int id, bool includePending) override {
        // A stored point takes precedence over a pending one with the same id. Pending points are
        // reachable only while a key frame is open, and an id found in neither place throws.
        auto it = mapPointStore.find(id);
        if (it != mapPointStore.end()) return it->second;
        if (includePending && currentOpen) return util::at(pendingStore, id);
        util::throwOutOfRange("invalid map<K, T> key");
    }
    const MapPoint &mapPoint(int id, bool includePending) const override {
        // The cast is harmless because the lookup changes nothing, and the result is const again
        // for the caller.
        return const_cast<MapImpl *>(this)->mapPoint(id, includePending);
    }
    MapPoint &addPendingMapPoint(int id) override { return addPoint(pendingStore, id); }
    void removeMapPoint(int id, bool includeCurrent) override {
        // Uses a set of its own, because removeMapPoints() clears notedKeyFrames while it still
        // reads the ids passed in.
        singleId.clear();
        singleId.insert(id);
        removeMapPoints(singleId, includeCurrent);
    }
    Range<MapPoints::iterator> mapPoints() override { return {mapPointStore.begin(), mapPointStore.end()}; }
    Range<MapPoints::const_iterator> mapPoints() const override {
        return {mapPointStore.cbegin(), mapPointStore.cend()};
    }
    std::size_t mapPointCount() const override { return mapPointStore.size(); }

    void removeMapPoints(const IdSet &ids, bool includeCurrent) override {
        // Looks up every id before changing anything, so an unknown one throws with the map still
        // intact.
        for (int id : ids) hashedAt(mapPointObservers, id);
        // Collecting the key frames first means each list is filtered once, however many of the
        // removed points it holds.
        notedKeyFrames.clear();
        for (int id : ids) {
            for (int keyFrameId : mapPointObservers.find(id)->second) {
                observationRecords.erase(pairKey(keyFrameId, id));
                if (includeCurrent || !(currentOpen && keyFrameId == current.id)) notedKeyFrames.insert(keyFrameId);
            }
        }
        for (int keyFrameId : notedKeyFrames) {
            auto list = keyFrameMapPoints.find(keyFrameId);
            if (list == keyFrameMapPoints.end()) continue;
            std::vector<int> &points = list->second;
            points.erase(std::remove_if(points.begin(), points.end(), [&](int p) { return ids.contains(p); }),
                points.end());
        }
        for (int id : ids) {
            mapPointStore.erase(id);
            if (includeCurrent) pendingStore.erase(id);
            mapPointObservers.erase(id);
            descriptors32.erase(id);
            descriptors64.erase(id);
        }
    }

    MapPoint &addMapPoint(int id) override { return addPoint(mapPointStore, id); }

    Range<ObservationIterator> observations(int keyFrameId) override {
        // The end index is fixed here. Removing observations of this key frame inside the loop
        // would shift later ones forward and leave the end beyond the shortened list.
        const std::size_t count = hashedAt(keyFrameMapPoints, keyFrameId).size();
        return {ObservationIterator(this, keyFrameId, 0), ObservationIterator(this, keyFrameId, count)};
    }
    Range<ConstObservationIterator> observations(int keyFrameId) const override {
        const std::size_t count = hashedAt(keyFrameMapPoints, keyFrameId).size();
        return {ConstObservationIterator(this, keyFrameId, 0), ConstObservationIterator(this, keyFrameId, count)};
    }

    void removeObservations(int keyFrameId) override {
        std::vector<int> &list = hashedAt(keyFrameMapPoints, keyFrameId);
        unobserved.clear();
        for (int id : list) {
            observationRecords.erase(pairKey(keyFrameId, id));
            auto observers = mapPointObservers.find(id);
            if (observers == mapPointObservers.end()) continue;
            observers->second.erase(keyFrameId);
            // Points that other key frames still see stay in the map; only those left without an
            // observer are noted for removal.
            if (observers->second.empty()) unobserved.insert(id);
        }
        list.clear();
        // The observer sets of these points are already empty, so this drops just their store
        // entries, sets and descriptors. Passing true includes pending points.
        if (!unobserved.empty()) removeMapPoints(unobserved, true);
    }

    std::size_t observationCount(int mapPointId) const override {
        return hashedAt(mapPointObservers, mapPointId).size();
    }
    Range<std::vector<int>::const_iterator> observingKeyFrames(int mapPointId) const override {
        const IdSet &observers = hashedAt(mapPointObservers, mapPointId);
        // The sorted copy gives ascending ids whatever order the set has. It lives in a shared
        // member, so the returned range is valid only until the next call of this method, for any
        // point.
        sortedIds.assign(observers.begin(), observers.end());
        std::sort(sortedIds.begin(), sortedIds.end());
        return {sortedIds.cbegin(), sortedIds.cend()};
    }
    const IdSet &observers(int mapPointId) const override { return hashedAt(mapPointObservers, mapPointId); }
    const std::vector<int> &observedMapPoints(int keyFrameId) const override {
        return hashedAt(keyFrameMapPoints, keyFrameId);
    }
    bool hasObservation(int keyFrameId, int mapPointId) const override {
        return observationRecords.contains(pairKey(keyFrameId, mapPointId));
    }
    MapPointObservation &observation(int keyFrameId, int mapPointId) override {
        return hashedAt(observationRecords, pairKey(keyFrameId, mapPointId));
    }
    const MapPointObservation &observation(int keyFrameId, int mapPointId) const override {
        return hashedAt(observationRecords, pairKey(keyFrameId, mapPointId));
    }
    const MapPointObservation *findObservation(int keyFrameId, int mapPointId) const override {
        auto it = observationRecords.find(pairKey(keyFrameId, mapPointId));
        return it == observationRecords.end() ? nullptr : &it->second;
    }

    MapPointObservation &addObservation(int keyFrameId, int mapPointId) override {
        // An existing record is reused and its key points are cleared; its other fields stay as
        // they were until the caller sets them. The returned reference stays good while further
        // observations are added.
        MapPointObservation &record = observationRecords[pairKey(keyFrameId, mapPointId)];
        record.mapPointId = mapPointId;
        record.keyPoints.clear();
        mapPointObservers[mapPointId].insert(keyFrameId);
        // Appends without looking for the id, so add a pair only once; a second call would make a
        // loop over the key frame visit the observation twice.
        keyFrameMapPoints[keyFrameId].push_back(mapPointId);
        return record;
    }

    void removeObservation(int keyFrameId, int mapPointId) override {
        // Both lookups come before the first change, so an unknown key frame or point throws and
        // leaves the map as it was.
        IdSet &observers = hashedAt(mapPointObservers, mapPointId);
        std::vector<int> &list = hashedAt(keyFrameMapPoints, keyFrameId);
        observers.erase(keyFrameId);
        eraseAll(list, mapPointId);
        observationRecords.erase(pairKey(keyFrameId, mapPointId));
        // Losing the last observer removes the point itself, pending or stored. The observers
        // reference is dead after this call.
        if (observers.empty()) removeMapPoint(mapPointId, true);
    }

    bool hasDescriptors(int mapPointId) const override {
        // The length selects the list. While it is still 0 the 32-byte lists are read, which works
        // because addPoint() creates both kinds until a length is known.
        if (descriptorLength == 64) return !hashedAt(descriptors64, mapPointId).empty();
        return !hashedAt(descriptors32, mapPointId).empty();
    }
    Range<DescriptorIterator> descriptors(int mapPointId) override {
        return static_cast<const MapImpl *>(this)->descriptors(mapPointId);
    }
    Range<DescriptorIterator> descriptors(int mapPointId) const override {
        if (descriptorLength == 64) {
            // Exactly one of the two list pointers is set, and the iterator's operator* chooses by
            // that.
            const auto &list = hashedAt(descriptors64, mapPointId);
            return {DescriptorIterator(nullptr, &list, 0), DescriptorIterator(nullptr, &list, list.size())};
        }
        const auto &list = hashedAt(descriptors32, mapPointId);
        return {DescriptorIterator(&list, nullptr, 0), DescriptorIterator(&list, nullptr, list.size())};
    }
    void clearDescriptors(int mapPointId) override {
        // operator[] creates the list if it was missing, so the point can be queried for
        // descriptors afterwards. With the length still 0, both kinds are prepared.
        if (descriptorLength != 64) descriptors32[mapPointId].clear();
        if (descriptorLength != 32) descriptors64[mapPointId].clear();
    }
    void addDescriptor(int mapPointId, const DescriptorObservation &observation, std::size_t length) override {
        // The length applies to the whole map, not to one point. After a change, descriptors of
        // the other size stay stored but are no longer read, so use one length per map.
        descriptorLength = length;
        if (length == 32) descriptors32[mapPointId].push_back(ownedCopy<32>(observation));
        if (length == 64) descriptors64[mapPointId].push_back(ownedCopy<64>(observation));
    }
    void copyDescriptors(int mapPointId, Map &target) const override {
        // The cast to a reference throws std::bad_cast when the target is another kind of map. The
        // target takes over the length as well, and its list for this point is replaced, not
        // extended.
        MapImpl &to = dynamic_cast<MapImpl &>(target);
        to.descriptorLength = descriptorLength;
        if (descriptorLength == 32) {
            to.descriptors32[mapPointId] = hashedAt(descriptors32, mapPointId);
        } else {
            to.descriptors64[mapPointId] = hashedAt(descriptors64, mapPointId);
        }
    }

    bool hasLandmark(int id) const override { return landmarkStore.count(id) > 0; }
    Landmark &landmark(int id) override { return util::at(landmarkStore, id); }
    const Landmark &landmark(int id) const override { return util::at(landmarkStore, id); }
    Landmark &addLandmark(int id) override {
        Landmark &landmark = landmarkStore[id];
        landmark.id = id;
        landmarkObservers[id].clear();
        return landmark;
    }
    void removeLandmark(int id) override {
        const IdSet &observers = hashedAt(landmarkObservers, id);
        for (int keyFrameId : observers) {
            auto list = keyFrameLandmarks.find(keyFrameId);
            if (list != keyFrameLandmarks.end()) eraseAll(list->second, id);
            landmarkRecords.erase(pairKey(keyFrameId, id));
        }
        landmarkStore.erase(id);
        // observers refers to this entry, so it can be erased only after the loop above has
        // finished.
        landmarkObservers.erase(id);
    }
    Range<Landmarks::iterator> landmarks() override { return {landmarkStore.begin(), landmarkStore.end()}; }
    Range<Landmarks::const_iterator> landmarks() const override {
        return {landmarkStore.cbegin(), landmarkStore.cend()};
    }
    std::size_t landmarkCount() const override { return landmarkStore.size(); }
    Range<LandmarkObservationIterator> landmarkObservations(int keyFrameId) override {
        const std::size_t count = hashedAt(keyFrameLandmarks, keyFrameId).size();
        return {LandmarkObservationIterator(this, keyFrameId, 0), LandmarkObservationIterator(this, keyFrameId, count)};
    }
    Range<ConstLandmarkObservationIterator> landmarkObservations(int keyFrameId) const override {
        const std::size_t count = hashedAt(keyFrameLandmarks, keyFrameId).size();
        return {ConstLandmarkObservationIterator(this, keyFrameId, 0),
            ConstLandmarkObservationIterator(this, keyFrameId, count)};
    }
    std::size_t landmarkObservationCount(int landmarkId) const override {
        return hashedAt(landmarkObservers, landmarkId).size();
    }
    const std::vector<int> &observedLandmarks(int keyFrameId) const override {
        return hashedAt(keyFrameLandmarks, keyFrameId);
    }
    bool hasLandmarkObservation(int keyFrameId, int landmarkId) const override {
        return landmarkRecords.contains(pairKey(keyFrameId, landmarkId));
    }
    LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId) override {
        return hashedAt(landmarkRecords, pairKey(keyFrameId, landmarkId));
    }
    const LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId) const override {
        return hashedAt(landmarkRecords, pairKey(keyFrameId, landmarkId));
    }
    LandmarkObservation &addLandmarkObservation(int keyFrameId, int landmarkId) override {
        LandmarkObservation &record = landmarkRecords[pairKey(keyFrameId, landmarkId)];
        record.landmarkId = landmarkId;
        landmarkObservers[landmarkId].insert(keyFrameId);
        // As with map points, the id is appended without a search, so add each pair once.
        keyFrameLandmarks[keyFrameId].push_back(landmarkId);
        return record;
    }
    void removeLandmarkObservation(int keyFrameId, int landmarkId) override {
        IdSet &observers = hashedAt(landmarkObservers, landmarkId);
        std::vector<int> &list = hashedAt(keyFrameLandmarks, keyFrameId);
        observers.erase(keyFrameId);
        eraseAll(list, landmarkId);
        landmarkRecords.erase(pairKey(keyFrameId, landmarkId));
        // A landmark goes with its last observation, just as a map point does.
        if (observers.empty()) removeLandmark(landmarkId);
    }

    // The pair is directed: (a, b) and (b, a) are separate links. The removals here look for the
    // older key frame first, as in (previous, id). Adding an existing link returns it unchanged.
    PoseLink &addOdometryLink(int a, int b) override { return links[{a, b}]; }
    PoseLink &odometryLink(int a, int b) override { return util::at(links, std::pair<int, int>(a, b)); }
    const PoseLink &odometryLink(int a, int b) const override {
        return util::at(links, std::pair<int, int>(a, b));
    }
    const PoseLink *findOdometryLink(int a, int b) const override {
        auto it = links.find({a, b});
        return it == links.end() ? nullptr : &it->second;
    }
    bool hasOdometryLink(int a, int b) const override { return links.count({a, b}) > 0; }
    void removeOdometryLink(int a, int b) override { links.erase({a, b}); }

    LoopClosure &addLoopClosure(int a, int b) override {
        // Filed under a alone. loopClosures(b) does not list it, and hasLoopClosure(b, a) stays
        // false.
        LoopClosure &closure = closures[a][b];
        closure.keyFrameA = a;
        closure.keyFrameB = b;
        return closure;
    }
    bool hasLoopClosure(int a, int b) const override {
        auto it = closures.find(a);
        return it != closures.end() && it->second.count(b) > 0;
    }
    // Inserts a blank entry when the pair is absent, where odometryLink() throws; ask
    // hasLoopClosure() first if that matters.
    LoopClosure &loopClosure(int a, int b) override { return closures[a][b]; }
    Range<LoopClosures::iterator> loopClosures(int keyFrameId) override {
        auto it = closures.find(keyFrameId);
        // A shared empty container provides a valid empty range, so callers can loop without
        // testing for closures.
        if (it == closures.end()) return {noClosures.begin(), noClosures.end()};
        return {it->second.begin(), it->second.end()};
    }
    Range<LoopClosures::const_iterator> loopClosures(int keyFrameId) const override {
        auto it = closures.find(keyFrameId);
        if (it == closures.end()) return {noClosures.cbegin(), noClosures.cend()};
        return {it->second.cbegin(), it->second.cend()};
    }

    Range<PosePriors::const_iterator> posePriors(int keyFrameId) const override {
        auto it = priors.find(keyFrameId);
        if (it == priors.end()) return {noPriors.cbegin(), noPriors.cend()};
        return {it->second.cbegin(), it->second.cend()};
    }
    PosePrior &addPosePrior(int keyFrameId) override { return priors[keyFrameId].emplace_back(); }
    void removePosePriors(int keyFrameId) override { priors.erase(keyFrameId); }
    const PosePrior *findPosePrior(int keyFrameId, int kind) const override {
        // With several priors of one kind, the first in stored order is returned.
        for (const PosePrior &prior : posePriors(keyFrameId)) {
            if (prior.kind == kind) return &prior;
        }
        return nullptr;
    }

    bool hasNaN() const override {
        // Covers the positions of stored and pending points and the map poses of key frames.
        // Landmarks, links and odometry poses are not examined.
        for (const auto &entry : mapPointStore) {
            if (entry.second.position.hasNaN()) return true;
        }
        for (const auto &entry : pendingStore) {
            if (entry.second.position.hasNaN()) return true;
        }
        for (const auto &entry : keyFrameStore) {
            if (poseHasNaN(entry.second.pose)) return true;
        }
        return currentOpen && poseHasNaN(current.pose);
    }
    std::size_t descriptorSize() const override { return descriptorLength; }
    bool gaugeFixed() const override { return false; }

private:
    void requireCurrent() const {
        if (!currentOpen) util::fatal("no current key frame");
    }

    void resetKeyFrame(KeyFrame &keyFrame, int id) {
        keyFrame = KeyFrame();
        keyFrame.id = id;
        // Creates the lists as well as emptying them, so that observations() and its siblings
        // accept a key frame that has seen nothing yet.
        keyFrameMapPoints[id].clear();
        keyFrameLandmarks[id].clear();
    }

    MapPoint &addPoint(MapPoints &store, int id) {
        // An id that is added again loses its observers and descriptors, but a point already in
        // the store keeps its position.
        mapPointObservers[id].clear();
        // Before the first descriptor the length is 0 and both lists are made, because either size
        // may follow. Once it is 32, only the 32-byte list is made.
        if (descriptorLength != 64) descriptors32[id].clear();
        if (descriptorLength != 32) descriptors64[id].clear();
        MapPoint &point = store[id];
        point.id = id;
        return point;
    }

    // Points the key frame shares lose it; points only it sees are removed.
    void detachMapPoints(int keyFrameId) {
        std::vector<int> &list = hashedAt(keyFrameMapPoints, keyFrameId);
        sharedPoints.clear();
        exclusivePoints.clear();
        for (int id : list) {
            // Sorts the points into two sets before any observer set changes. If key frame 7 sees
            // point 1 together with key frame 5, and point 2 alone, point 1 stays with observer 5
            // and point 2 is removed.
            if (hashedAt(mapPointObservers, id).size() > 1) {
                sharedPoints.insert(id);
            } else {
                exclusivePoints.insert(id);
            }
        }
        for (int id : sharedPoints) {
            mapPointObservers.find(id)->second.erase(keyFrameId);
            observationRecords.erase(pairKey(keyFrameId, id));
        }
        list.erase(std::remove_if(list.begin(), list.end(), [&](int id) { return sharedPoints.contains(id); }),
            list.end());
        // The list still holds the exclusive ids here; removeMapPoints() filters them out. Passing
        // true makes it do so for the open key frame and for pending points too.
        removeMapPoints(exclusivePoints, true);
    }

    // Landmark observations, loop closures both ways, pose priors and the observed lists.
    void removeKeyFrameRest(int keyFrameId) {
        auto landmarkList = keyFrameLandmarks.find(keyFrameId);
        if (landmarkList != keyFrameLandmarks.end()) {
            // A copy is needed because both eraseAll() and removeLandmark() below shorten the
            // original list during the loop.
            const std::vector<int> seen = landmarkList->second;
            for (int landmarkId : seen) {
                auto observers = landmarkObservers.find(landmarkId);
                if (observers != landmarkObservers.end() && observers->second.size() > 1) {
                    observers->second.erase(keyFrameId);
                    landmarkRecords.erase(pairKey(keyFrameId, landmarkId));
                    eraseAll(keyFrameLandmarks.find(keyFrameId)->second, landmarkId);
                } else if (observers != landmarkObservers.end()) {
                    // This key frame was the last observer, so the landmark goes as a whole,
                    // including its record and list entry.
                    removeLandmark(landmarkId);
                } else {
                    landmarkRecords.erase(pairKey(keyFrameId, landmarkId));
                }
            }
        }
        closures.erase(keyFrameId);
        // Closures are filed under their first key frame, so those that end at this one have to be
        // looked for in every other entry.
        for (auto &entry : closures) entry.second.erase(keyFrameId);
        priors.erase(keyFrameId);
        keyFrameMapPoints.erase(keyFrameId);
        keyFrameLandmarks.erase(keyFrameId);
    }

    // Closes the current key frame. A pending point that a stored key frame
    // observes becomes a stored point (a point merged into it by relocalisation
    // must not leave observations of a vanished point); the others go with
    // their observer sets and descriptors.
    void closeCurrent() {
        for (const auto &entry : pendingStore) {
            const int id = entry.first;
            // An id that is already stored keeps its stored point, observers and descriptors; only
            // the pending copy is dropped.
            if (mapPointStore.count(id)) continue;
            auto observers = mapPointObservers.find(id);
            if (observers != mapPointObservers.end() && !observers->second.empty()) {
                mapPointStore.emplace(id, entry.second);
            } else {
                mapPointObservers.erase(id);
                descriptors32.erase(id);
                descriptors64.erase(id);
            }
        }
        pendingStore.clear();
        currentOpen = false;
    }

    // 0 until a descriptor is added or copied in; then the size that decides which descriptor
    // lists are read.
    std::size_t descriptorLength = 0;
    bool currentOpen = false;
    KeyFrame current;
    // KeyFrame::previous points at entries in here, so the container must keep their addresses
    // when others come and go.
    KeyFrames keyFrameStore;
    MapPoints mapPointStore;
    // Points created for the open key frame; closeCurrent() moves them to mapPointStore or drops
    // them.
    MapPoints pendingStore;
    Cameras cameraStore;
    Landmarks landmarkStore;
    std::map<std::pair<int, int>, PoseLink> links;
    // The outer key is keyFrameA, the inner one keyFrameB.
    std::map<int, LoopClosures> closures;
    absl::flat_hash_map<int, PosePriors> priors;
    absl::flat_hash_map<int, IdSet> mapPointObservers;
    absl::flat_hash_map<int, std::vector<int>> keyFrameMapPoints;
    // Node maps: records keep their address while others are added.
    absl::node_hash_map<std::uint64_t, MapPointObservation> observationRecords;
    absl::flat_hash_map<int, std::vector<DescriptorObservationImpl<32>>> descriptors32;
    absl::flat_hash_map<int, std::vector<DescriptorObservationImpl<64>>> descriptors64;
    absl::flat_hash_map<int, IdSet> landmarkObservers;
    absl::flat_hash_map<int, std::vector<int>> keyFrameLandmarks;
    absl::node_hash_map<std::uint64_t, LandmarkObservation> landmarkRecords;
    // Must stay empty: it is handed out as the range of every key frame without closures.
    LoopClosures noClosures;
    const PosePriors noPriors{};
    // Scratch containers of the removals, reused to avoid allocating per call.
    IdSet notedKeyFrames;
    IdSet sharedPoints;
    IdSet exclusivePoints;
    IdSet unobserved;
    IdSet singleId;
    mutable std::vector<int> sortedIds;
};

} // namespace

std::unique_ptr<Map> Map::build() { return std::make_unique<MapImpl>(); }

Map::~Map() = default;

MapPointObservation &Map::ObservationReader::read(Map &map, int keyFrameId, std::size_t index) {
    // Goes from the index to the id in the key frame's list, then to the record. The index is
    // resolved anew on each read, so iterators survive growth of the list.
    return map.observation(keyFrameId, util::at(map.observedMapPoints(keyFrameId), index));
}
const MapPointObservation &Map::ObservationReader::read(const Map &map, int keyFrameId, std::size_t index) {
    return map.observation(keyFrameId, util::at(map.observedMapPoints(keyFrameId), index));
}
LandmarkObservation &Map::LandmarkObservationReader::read(Map &map, int keyFrameId, std::size_t index) {
    return map.landmarkObservation(keyFrameId, util::at(map.observedLandmarks(keyFrameId), index));
}
const LandmarkObservation &Map::LandmarkObservationReader::read(const Map &map, int keyFrameId, std::size_t index) {
    return map.landmarkObservation(keyFrameId, util::at(map.observedLandmarks(keyFrameId), index));
}

const DescriptorObservation &Map::DescriptorIterator::operator*() const {
    // A null list64 means the range was built over 32-byte descriptors.
    if (list64) return util::at(*list64, index);
    return util::at(*list32, index);
}

bool MapPointObservation::positionFromDepth(const util::Pose &keyFramePose, const Map &map,
    Eigen::Vector3d &out) const {
    // A negative depth means there is none. On this and the other false return, out is left
    // unwritten, so callers may pass the point's own position.
    if (depth < 0) return false;
    VEXOLAN_CHECK(!keyPoints.empty(), 17);
    // The depth is applied to the first key point, and that key point names the camera to use.
    const ObservationKeyPoint &keyPoint = keyPoints.front();
    const Camera &camera = map.camera(keyPoint.cameraId);
    const float model[2] = {keyPoint.x, keyPoint.y};
    double ray[3];
    if (!camera.model->unprojectToRay(model, ray)) return false;
    const Eigen::Vector3d inCamera = static_cast<double>(depth) * Eigen::Vector3d(ray[0], ray[1], ray[2]);
    // The inverse camera pose leads from the camera to the key frame, and the key frame's pose
    // from there to the map. With depth 2, ray (0, 0, 1), an identity camera pose and an unrotated
    // key frame at (1, 0, 0), the point lands at (1, 0, 2).
    out = keyFramePose.transformPoint(util::invertPose(camera.pose).transformPoint(inCamera));
    return true;
}

} // namespace slam
