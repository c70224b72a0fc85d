/*
 * Chooses the part of a map that takes part in an optimisation, copies that part into a separate
 * map and brings the optimised values back. The builder keeps an ordered entry list with id sets
 * beside it for membership tests, and a set of fixed entries. A chain starts with reset, which
 * attaches the map, and ends with build, which detaches it. The copy out creates the objects first
 * and connects them in a second pass; the copy back handles the slice's map points before its key
 * frames, so that points outside the slice can be told apart.
 */
#include "slam/map_slice.hpp"

#include <algorithm>
#include <cmath>

namespace slam {
namespace {

constexpr double kRadiansToDegrees = 180.0 / M_PI;

// Rotation angle of a pose, degrees.
double rotationDegrees(const util::Pose &pose) {
    // The trace of a rotation matrix is 1 + 2 cos(angle): a quarter turn has trace 1, cosine 0 and
    // gives 90. The result lies between 0 and 180 and does not tell the direction of the turn.
    const Eigen::Matrix3d rotation = pose.normalized().rotationMatrix();
    // Rounding can push the cosine slightly past 1 or -1, where acos would return NaN.
    const double cosine = std::min(1.0, std::max(-1.0, (rotation.trace() - 1.0) * 0.5));
    return std::acos(cosine) * kRadiansToDegrees;
}

} // namespace

MapSlice::Builder &MapSlice::Builder::reset(const Map &map) {
    // Kept as a pointer, so the map must stay alive until build.
    this->map = &map;
    entries.clear();
    fixedEntries.clear();
    mapPointIds.clear();
    keyFrameIds.clear();
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addCameras(bool fixed) {
    for (const auto &entry : map->cameras()) {
        entries.push_back({kCamera, entry.first});
        if (fixed) fixedEntries.insert({kCamera, entry.first});
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addKeyFrames(bool includeCurrent) {
    for (const auto &entry : map->keyFrames()) {
        entries.push_back({kKeyFrame, entry.first});
        keyFrameIds.insert(entry.first);
    }
    if (includeCurrent && map->currentKeyFrame()) addKeyFrame(map->currentKeyFrame()->id);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addKeyFrame(int id) {
    // No test for duplicates: adding an id twice gives two entries but one member in keyFrameIds.
    // Use addKeyFrameIfMissing where the id may be present already.
    entries.push_back({kKeyFrame, id});
    keyFrameIds.insert(id);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addFixedKeyFrame(int id) {
    addKeyFrame(id);
    fixedEntries.insert({kKeyFrame, id});
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addKeyFrameIfMissing(int id) {
    if (!keyFrameIds.contains(id)) addKeyFrame(id);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addMapPoint(int id) {
    // The id set and the entry list must change together, since pruning, scoring and the counts
    // rely on the set.
    mapPointIds.insert(id);
    entries.push_back({kMapPoint, id});
    return *this;
}

bool MapSlice::Builder::passes(int mapPointId, const MapPointFilter &filter) const {
    // Both conditions must hold: with minObservations 3 and descriptorRule 1, a point with four
    // observations but no descriptors is rejected.
    if (filter.minObservations != 0 &&
        static_cast<long>(map->observationCount(mapPointId)) < filter.minObservations) {
        return false;
    }
    return filter.descriptorRule == 0 || map->hasDescriptors(mapPointId) == (filter.descriptorRule == 1);
}

MapSlice::Builder &MapSlice::Builder::addMapPoints(const MapPointFilter &filter) {
    // Points already in the slice are not skipped here, while the additions per key frame do skip
    // them. A chain that uses both needs this call first.
    for (const auto &entry : map->mapPoints()) {
        if (!passes(entry.first, filter)) continue;
        addMapPoint(entry.first);
        if (filter.fixed) fixedEntries.insert({kMapPoint, entry.first});
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addMapPointsOf(int keyFrameId) {
    for (int id : map->observedMapPoints(keyFrameId)) {
        if (!mapPointIds.contains(id)) addMapPoint(id);
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addFilteredMapPointsOf(int keyFrameId, const MapPointFilter &filter) {
    for (const MapPointObservation &observation : map->observations(keyFrameId)) {
        const int id = observation.mapPointId;
        // A point that is already present keeps the fixed or variable state it had; the filter's
        // flag applies only to points added here.
        if (mapPointIds.contains(id) || !passes(id, filter)) continue;
        addMapPoint(id);
        if (filter.fixed) fixedEntries.insert({kMapPoint, id});
    }
    return *this;
}

// Changes the flag only. The entry itself is neither added to the slice nor removed from it.
MapSlice::Builder &MapSlice::Builder::setFixed(const Entry &entry, bool fixed) {
    if (fixed) {
        fixedEntries.insert(entry);
    } else {
        fixedEntries.erase(entry);
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::setKeyFrameFixed(int id, bool fixed) {
    return setFixed({kKeyFrame, id}, fixed);
}

MapSlice::Builder &MapSlice::Builder::pruneMapPoints(int minKeyFrames) {
    std::size_t front = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Everything before front is a key frame or camera, and these keep their relative order.
        // Map points may change theirs: point 1, point 2, key frame 1 becomes key frame 1, point
        // 2, point 1.
        if (entries[i].kind != kMapPoint) std::swap(entries[front++], entries[i]);
    }
    // Placed after the partition, so 0 still moves the map points to the back.
    if (minKeyFrames == 0) return *this;
    // Compacts in place: kept never runs ahead of i, so no unread entry is overwritten.
    std::size_t kept = front;
    for (std::size_t i = front; i < entries.size(); ++i) {
        const Entry entry = entries[i];
        bool keep = fixedEntries.contains(entry);
        if (!keep) {
            int seenBy = 0;
            // Only observers inside the slice count. A point seen by key frames 1, 2 and 7 in a
            // slice holding 1 and 2 scores 2, and is dropped when minKeyFrames is 3 unless it is
            // fixed.
            for (int keyFrameId : map->observers(entry.id)) seenBy += keyFrameIds.contains(keyFrameId) ? 1 : 0;
            keep = seenBy >= minKeyFrames;
        }
        if (keep) {
            entries[kept++] = entry;
        } else {
            mapPointIds.erase(entry.id);
        }
    }
    entries.resize(kept);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::keepBestMapPoints(std::size_t count, const Scorer &scorer) {
    // A count of 0 means no limit. Returning here also guarantees that count is below the number
    // of scores, as the partial sort needs.
    if (count == 0 || count >= mapPointIds.size()) return *this;
    scores.clear();
    // The scorer receives this builder and may query it; the id sets stay unchanged until every
    // point has its score. It must not return NaN, which would break the ordering below.
    for (int id : mapPointIds) scores.emplace_back(id, scorer(id, *this));
    const auto better = [](const std::pair<int, float> &a, const std::pair<int, float> &b) {
        // Ids are unique, so the tie-break makes the selection independent of the order in which
        // the set was walked.
        return a.second != b.second ? a.second > b.second : a.first > b.first;
    };
    // Only separates the best count scores from the rest; neither part is sorted.
    std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(count), scores.end(), better);
    mapPointIds.clear();
    for (std::size_t i = 0; i < count; ++i) mapPointIds.insert(scores[i].first);
    // Surviving entries keep their order. Fixed points compete like the others here, unlike in
    // pruneMapPoints.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                      [&](const Entry &entry) {
                          return entry.kind == kMapPoint && !mapPointIds.contains(entry.id);
                      }),
        entries.end());
    return *this;
}

void MapSlice::Builder::build(MapSlice &out) {
    // Copied rather than moved, so the builder keeps its contents until the next reset. The gauge
    // key frame is left for the caller to choose.
    out.entries = entries;
    out.fixed = fixedEntries;
    out.gaugeKeyFrameId = -1;
    map = nullptr;
}

void MapSlice::reset() {
    entries.clear();
    fixed.clear();
    gaugeKeyFrameId = -1;
}

void MapSlice::wholeMap(const Map &map, const MapSlice *given) {
    // Runs before given is read, so given must be a different slice from this one.
    reset();
    if (given && !given->entries.empty()) {
        *this = *given;
        return;
    }
    for (const auto &entry : map.cameras()) entries.push_back({kCamera, entry.first});
    for (const auto &entry : map.keyFrames()) entries.push_back({kKeyFrame, entry.first});
    for (const auto &entry : map.mapPoints()) entries.push_back({kMapPoint, entry.first});
    // Reached with a given slice only when it has no entries; its gauge key frame is not taken
    // over.
    if (given) fixed = given->fixed;
}

void copyMapSlice(const MapSlice &slice, const Map &source, Map &target) {
    target.clear();
    for (const MapSlice::Entry &entry : slice.entries) {
        if (entry.kind == MapSlice::kKeyFrame) {
            KeyFrame &keyFrame = target.addKeyFrame(entry.id);
            keyFrame = source.keyFrame(entry.id, true);
            // The assignment above also copied a pointer into the source map. It is cleared here
            // and set again below to the target's own key frame, if there is one.
            keyFrame.previous = nullptr;
        } else if (entry.kind == MapSlice::kMapPoint) {
            target.addMapPoint(entry.id) = source.mapPoint(entry.id, true);
            if (source.hasDescriptors(entry.id)) source.copyDescriptors(entry.id, target);
        } else if (entry.kind == MapSlice::kCamera) {
            Camera::assign(source.camera(entry.id), target.addCamera(entry.id));
        }
    }

    // A second pass, because a connection is copied only if both of its ends exist in the target,
    // which is known once all entries are in.
    for (auto &entry : target.keyFrames()) {
        KeyFrame &keyFrame = entry.second;
        const int id = keyFrame.id;
        const KeyFrame &original = source.keyFrame(id, true);
        if (original.previous) {
            const int previousId = original.previous->id;
            keyFrame.previous = target.findKeyFrame(previousId, false);
            if (keyFrame.previous) {
                if (const PoseLink *link = source.findOdometryLink(previousId, id)) {
                    target.addOdometryLink(previousId, id) = *link;
                }
            }
        }
        const bool keyFrameFixed = slice.fixed.contains({MapSlice::kKeyFrame, id});
        for (int mapPointId : source.observedMapPoints(id)) {
            if (!target.hasMapPoint(mapPointId, false)) continue;
            // An observation between a fixed key frame and a fixed point has nothing left to
            // adjust, so it is left out.
            if (keyFrameFixed && slice.fixed.contains({MapSlice::kMapPoint, mapPointId})) continue;
            const MapPointObservation &observation = source.observation(id, mapPointId);
            target.addObservation(id, mapPointId) = observation;
        }
        if (!keyFrameFixed) {
            for (int landmarkId : source.observedLandmarks(id)) {
                // Landmarks are not slice entries; each is copied when the first variable key
                // frame observing it comes up.
                if (!target.hasLandmark(landmarkId)) target.addLandmark(landmarkId) = source.landmark(landmarkId);
            }
            for (const LandmarkObservation &observation : source.landmarkObservations(id)) {
                target.addLandmarkObservation(id, observation.landmarkId) = observation;
            }
        }
        for (const auto &closure : source.loopClosures(id)) {
            if (!target.findKeyFrame(closure.first, false)) continue;
            // As with observations, a closure between two fixed key frames constrains nothing that
            // can move.
            if (keyFrameFixed && slice.fixed.contains({MapSlice::kKeyFrame, closure.first})) continue;
            target.addLoopClosure(id, closure.first) = closure.second;
        }
        for (const PosePrior &prior : source.posePriors(id)) target.addPosePrior(id) = prior;
    }
}

void copyMapSliceBack(const MapSlice &slice, MapSliceCopyBack &copyBack) {
    const Map &from = *copyBack.from;
    Map &to = *copyBack.to;
    copyBack.visitedMapPoints.clear();
    for (const MapSlice::Entry &entry : slice.entries) {
        if (entry.kind != MapSlice::kMapPoint) continue;
        // Fixed points are marked as well, so that no key frame's correction below moves a point
        // belonging to the slice.
        copyBack.visitedMapPoints.insert(entry.id);
        if (!slice.fixed.contains(entry)) to.mapPoint(entry.id, true).position = from.mapPoint(entry.id, true).position;
    }
    copyBack.movedMapPoints = 0;
    copyBack.correctedKeyFrames = 0;

    const double minTranslationSquared = static_cast<double>(copyBack.minTranslation) * copyBack.minTranslation;
    for (const MapSlice::Entry &entry : slice.entries) {
        if (entry.kind != MapSlice::kKeyFrame) continue;
        const KeyFrame &optimised = from.keyFrame(entry.id, true);
        KeyFrame &updated = to.keyFrame(entry.id, true);
        const bool isFixed = slice.fixed.contains(entry);
        bool carry = true;
        if (minTranslationSquared > 0 || copyBack.minRotationDegrees > 0) {
            if (isFixed) {
                carry = false;
            } else {
                const util::Pose change = util::composePoses(util::invertPose(updated.pose), optimised.pose);
                // Either threshold is enough: with limits of 0.1 m and 1 degree, a move of 0.05 m
                // with a turn of 2 degrees is carried. A limit of 0 is met by any change, so both
                // must be positive to hold a correction back.
                carry = change.position.squaredNorm() >= minTranslationSquared ||
                        rotationDegrees(change) >= copyBack.minRotationDegrees;
            }
        }
        if (carry) {
            // Maps old map positions to new ones, so it must be computed while updated still has
            // its old pose. If a key frame goes from x = 1 to x = 1.5 without turning, a point at
            // x = 3 moves to 3.5.
            const util::Pose correction = util::composePoses(optimised.pose, util::invertPose(updated.pose));
            if (!isFixed) ++copyBack.correctedKeyFrames;
            for (const MapPointObservation &observation : to.observations(entry.id)) {
                const int mapPointId = observation.mapPointId;
                // The first key frame in entry order that carries its correction decides, so a
                // point seen by several moves once. A fixed key frame that gets here still marks
                // its points, which holds them in place for later key frames.
                if (!copyBack.visitedMapPoints.insert(mapPointId).second || isFixed) continue;
                Eigen::Vector3d &position = to.mapPoint(mapPointId, true).position;
                if (copyBack.movePointsRigidly) {
                    position = correction.transformPoint(position);
                } else {
                    observation.positionFromDepth(optimised.pose, from, position);
                }
                ++copyBack.movedMapPoints;
            }
        }
        for (const auto &closure : from.loopClosures(entry.id)) {
            if (to.hasLoopClosure(entry.id, closure.first)) {
                // An existing closure takes over only the weight, limited to 0 to 1; one missing
                // from the receiving map is copied whole.
                to.loopClosure(entry.id, closure.first).weight = std::min(1.0, std::max(0.0, closure.second.weight));
            } else {
                to.addLoopClosure(entry.id, closure.first) = closure.second;
            }
        }
        // Must come last, since the change and the correction above are measured against the old
        // pose.
        updated.pose = optimised.pose;
    }
}

} // namespace slam
