/*
 * Keeps a newest-first list of recent frames with the track observations made in them, and picks
 * the frame that leaves once the list is full. addFrame opens an empty element 0; the ingestion
 * code then fills it, calls updateTrackVelocity per track and finishes with pruneObservations,
 * which ends the tracks element 0 no longer holds. The SLAM frame lists and a running counter
 * steer the drop rule. Inserting and dropping shift the elements, so an index is good only until
 * the next addFrame or removeNewestFrame.
 */
#include "odometry/frame_trail.hpp"

#include <algorithm>
#include <cmath>

#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace odometry {
namespace {

bool contains(const std::vector<int> &list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The drop rule indexes the trail with these settings; anything else would pick
// elements outside the trail or loop on bits that do not exist.
void checkThinningSettings(const OdometryParameters &p) {
    if (p.trailThinningLevels < 0 || p.trailThinningLevels > 31)
        util::fatal("trailThinningLevels must be between 0 and 31, got %d", p.trailThinningLevels);
    if (p.trailThinningOffset < 0)
        util::fatal("trailThinningOffset must not be negative, got %d", p.trailThinningOffset);
    // Keeps denseEnd in chooseDroppedFrame at 2 or more, so the dense loop has an index to try and
    // thinning stays off elements 0 and 1. With length 20, levels 3 and offset 2, the sum 5 is
    // within 18 and denseEnd is 15.
    if (p.trailThinningLevels + p.trailThinningOffset > p.cameraTrailLength - 2)
        util::fatal("trailThinningLevels + trailThinningOffset must be at most cameraTrailLength - 2 = %d, got %d",
            p.cameraTrailLength - 2, p.trailThinningLevels + p.trailThinningOffset);
    if (p.trailThinningOffset > 0 && p.trailThinningStride < 1)
        util::fatal("trailThinningStride must be at least 1 with a trailThinningOffset, got %d", p.trailThinningStride);
}

} // namespace

FrameTrail::FrameTrail(const Parameters &parameters)
    : parameters(&parameters), pointSlots(parameters.odometry.statePointCount, -1) {
    checkThinningSettings(parameters.odometry);
}

int FrameTrail::addFrame(int frameNumber, double time) {
    const int length = parameters->odometry.cameraTrailLength;
    int dropIndex = length;
    // The drop comes before the insert, so the returned index counts positions in the old trail.
    // That trail holds length + 1 elements, 0 to length, and has the same size again after the
    // insert.
    if (static_cast<int>(frames.size()) > length) dropIndex = chooseDroppedFrame();
    Frame frame;
    frame.frameNumber = frameNumber;
    frame.time = time;
    frames.insert(frames.begin(), std::move(frame));
    return dropIndex;
}

// Needs a full trail of cameraTrailLength + 1 elements, since it probes index length and
// tryDropFrame throws outside the trail. With length 20, levels 3 and offset 2, dense turns pick
// from 2 to 15 and sparse turns from 17 to 20; thinning does not pick 16.
int FrameTrail::chooseDroppedFrame() {
    const OdometryParameters &p = parameters->odometry;
    const int length = p.cameraTrailLength;
    const int levels = p.trailThinningLevels;
    const int offset = p.trailThinningOffset;
    const int stride = offset > 0 ? p.trailThinningStride : 1;
    const int denseEnd = length - offset - levels;

    // Frames that lost all their observations carry nothing for the visual
    // update; drop the oldest of them before thinning the rest.
    if (!p.trailThinningOnly) {
        // Stops at the newest empty element behind element 0. Pruning has emptied everything
        // behind it, so j need not test for observations again. If those frames are protected, the
        // thinning below decides. A drop made here leaves dropCounter unchanged.
        for (std::size_t i = 1; i < frames.size(); ++i) {
            if (!frames[i].observations.empty()) continue;
            for (int j = length; j >= static_cast<int>(i); --j) {
                if (tryDropFrame(j)) return j;
            }
            break;
        }
    }

    // The lowest set bit of the counter picks among the sparse positions, so
    // their spacing doubles towards the end of the trail.
    const std::size_t attempts = frames.size();
    // A protected candidate uses up one attempt but still advances the counter, so the next
    // attempt can land on another position.
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
        const int counter = ++dropCounter;
        if (levels > 0 && counter % stride == 0) {
            // With stride 2, levels 3 and length 20, counters 2, 4 and 8 give q = 1, 2 and 4 and
            // targets 17, 18 and 19. Counter 16 gives q = 8, whose low three bits are clear, so
            // the target stays 20. Odd counters take the dense branch.
            const unsigned q = static_cast<unsigned>(counter / stride);
            int target = length;
            for (int bit = 0; bit < levels; ++bit) {
                if (q & (1u << bit)) {
                    target = length - levels + bit;
                    break;
                }
            }
            if (tryDropFrame(target)) return target;
        } else {
            // Tries the oldest dense frame first and moves to newer ones past protected frames.
            // Stopping at 2 spares element 1, which updateTrackVelocity needs for its differences.
            for (int j = denseEnd; j >= 2; --j) {
                if (tryDropFrame(j)) return j;
            }
        }
    }

    // Every candidate is protected: the trail must still shrink to stay in
    // step with the filter.
    eraseElement(denseEnd);
    return denseEnd;
}

// A pending frame is protected under any settings; a matched one only with a fixed map or live-map
// updates, and only in modes 1, 2, 5 and 6.
bool FrameTrail::isProtected(int frameNumber) const {
    if (contains(pendingSlamFrames, frameNumber)) return true;
    const SlamParameters &slam = parameters->slam;
    const int mode = slam.vioUpdateMode;
    const bool keepsMatchedFrames = mode == 1 || mode == 2 || mode == 5 || mode == 6;
    return (slam.fixedMap || slam.vioUpdatesFromLiveMap) && keepsMatchedFrames &&
           contains(slamResultFrames, frameNumber);
}

bool FrameTrail::tryDropFrame(int index) {
    if (isProtected(util::at(frames, static_cast<std::size_t>(index)).frameNumber)) return false;
    eraseElement(index);
    return true;
}

void FrameTrail::eraseElement(int index) {
    // vector::erase does not check its iterator, so the range is tested here; on an empty trail
    // even index 0 throws.
    if (index < 0 || static_cast<std::size_t>(index) >= frames.size()) {
        util::throwOutOfRange("invalid vector subscript");
    }
    frames.erase(frames.begin() + index);
}

void FrameTrail::removeNewestFrame() {
    eraseElement(0);
    // addTrackerOutput inserts with try_emplace, so a record left in this element would win over a
    // new measurement of the same track.
    if (!frames.empty()) frames.front().observations.clear();
}

int FrameTrail::findFrame(int frameNumber) const {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].frameNumber == frameNumber) return static_cast<int>(i);
    }
    return -1;
}

int FrameTrail::findNearest(double time) const {
    int best = 0;
    double bestDifference = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double difference = std::abs(frames[i].time - time);
        // The first element seeds the search; the strict comparison then keeps the newer element
        // on a tie.
        if (i == 0 || difference < bestDifference) {
            best = static_cast<int>(i);
            bestDifference = difference;
        }
    }
    return best;
}

int FrameTrail::getFrameNumber(int index) const {
    return util::at(frames, static_cast<std::size_t>(index)).frameNumber;
}

double FrameTrail::getTime(int index) const {
    return util::at(frames, static_cast<std::size_t>(index)).time;
}

FrameTrail::Frame &FrameTrail::getFrame(std::size_t index) {
    return util::at(frames, index);
}

const FrameTrail::Frame &FrameTrail::getFrame(std::size_t index) const {
    return util::at(frames, index);
}

std::size_t FrameTrail::findOldestObservation(int trackId) const {
    for (std::size_t i = frames.size(); i > 0; --i) {
        if (frames[i - 1].observations.contains(trackId)) return i - 1;
    }
    return frames.size();
}

bool FrameTrail::getObservation(int trackId, std::size_t &index, int &camera, Eigen::Vector3d &point,
    std::size_t begin, std::size_t end) const {
    if (end == 0) end = frames.size();
    for (index = begin; index < end; ++index) {
        const auto &observations = util::at(frames, index).observations;
        const auto it = observations.find(trackId);
        if (it == observations.end()) {
            // The current frame may not have been ingested yet; any older gap ends the track.
            if (index == 0) continue;
            return false;
        }
        // A record without a positive inverse depth does not end the search, which goes on to
        // older elements. Otherwise the inverse-depth form is undone: (0.2, -0.1, 0.5) becomes
        // (0.4, -0.2, 2).
        const Eigen::Vector3d &s = it->second.stereoPoint;
        if (s.z() > 0) {
            point = Eigen::Vector3d(s.x() / s.z(), s.y() / s.z(), 1 / s.z());
            camera = it->second.cameraIndex[0];
            return true;
        }
    }
    return false;
}

bool FrameTrail::findRecentObservation(int trackId, Eigen::Vector2f &pixel, std::size_t &index, int &camera) const {
    const std::size_t last = std::min<std::size_t>(2, frames.size());
    for (index = 0; index < last; ++index) {
        const auto &observations = frames[index].observations;
        const auto it = observations.find(trackId);
        if (it == observations.end() || it->second.cameraIndex[0] < 0) continue;
        camera = it->second.cameraIndex[0];
        pixel = it->second.camera[0].pixel.cast<float>();
        return true;
    }
    return false;
}

bool FrameTrail::findTriangulationPair(int trackId, std::size_t &newest, std::size_t &oldest, int &camera,
    Eigen::Vector2d &newestCoords, Eigen::Vector2d &oldestCoords) const {
    if (frames.size() < 2) return false;
    const Observation *newestObservation = nullptr;
    const Observation *oldestObservation = nullptr;
    // The first hit is kept as newest, while oldest is overwritten until the loop ends. A track
    // held by one element returns false with the outputs already written.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto it = frames[i].observations.find(trackId);
        if (it == frames[i].observations.end() || it->second.cameraIndex[0] < 0) continue;
        if (!newestObservation) {
            newestObservation = &it->second;
            newest = i;
        }
        oldestObservation = &it->second;
        oldest = i;
    }
    if (!newestObservation) return false;
    camera = newestObservation->cameraIndex[0];
    newestCoords = newestObservation->camera[0].normalized;
    oldestCoords = oldestObservation->camera[0].normalized;
    return newest != oldest;
}

void FrameTrail::pruneObservations() {
    const auto &current = util::at(frames, 0).observations;
    // Slots are freed before the size test, so this also works with one element. Pruning before
    // element 0 is filled would end the tracks not yet ingested.
    for (int &slot : pointSlots) {
        if (slot != -1 && !current.contains(slot)) slot = -1;
    }
    if (frames.size() < 2) return;
    // Only element 0 ever gains observations and every prune leaves each older
    // element with a subset of the ids of the one before it, so a track that
    // has ended is one that element 1 holds and element 0 does not.
    endedTracks.clear();
    for (const auto &entry : frames[1].observations) {
        if (!current.contains(entry.first)) endedTracks.push_back(entry.first);
    }
    // With ids {3, 7} in element 0, {3, 5, 7} in element 1 and {5, 7} in element 2, track 5 has
    // ended and the older elements become {3, 7} and {7}.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        auto &observations = frames[i].observations;
        for (const int trackId : endedTracks) observations.erase(trackId);
        if (observations.empty()) {
            // A track is followed without gaps, so nothing older can belong to a current track.
            for (std::size_t k = i + 1; k < frames.size(); ++k) frames[k].observations.clear();
            break;
        }
    }
}

void FrameTrail::updateTrackVelocity(int trackId, double readoutTime) {
    if (frames.size() < 2 || !(frames[1].time < frames[0].time)) return;
    const auto find = [&](std::size_t element) -> Observation * {
        auto it = frames[element].observations.find(trackId);
        return it == frames[element].observations.end() ? nullptr : &it->second;
    };
    Observation *observations[3] = {find(0), find(1), frames.size() >= 3 ? find(2) : nullptr};
    // A track without a record in element 1 leaves here and keeps its measured coordinates.
    if (!observations[0] || !observations[1]) return;
    // The rolling shutter is always modelled; a camera without one reports a readout time of 0.
    const bool rollingShutter = readoutTime > 0;

    const auto velocity = [&](std::size_t a, std::size_t b, int part, Eigen::Vector2d &out) {
        const CameraObservation &ca = observations[a]->camera[part];
        const CameraObservation &cb = observations[b]->camera[part];
        // The features were read out at different moments within their frames. With frames 0.05 s
        // apart, readout positions 0.6 and 0.5 and a 0.02 s readout, dt is 0.05 + 0.1 * 0.02 =
        // 0.052 s, and a move of 0.026 gives 0.5 per second.
        double dt = frames[a].time - frames[b].time;
        if (rollingShutter) dt += (ca.readoutPosition - cb.readoutPosition) * readoutTime;
        if (!(dt > 0)) return false;
        out = (ca.measuredNormalized - cb.measuredNormalized) / dt;
        return true;
    };

    for (int part = 0; part < 2; ++part) {
        if (!velocity(0, 1, part, observations[0]->camera[part].normalizedVelocity)) return;
        // Replaces the velocity element 1 got while it was the newest, now that its successor is
        // known. A failure returns before the correction below, which leaves normalized untouched.
        Eigen::Vector2d &previous = observations[1]->camera[part].normalizedVelocity;
        if (observations[2]) {
            if (!(frames[2].time < frames[0].time)) return;
            // A central difference around element 1.
            if (!velocity(0, 2, part, previous)) return;
        } else if (!velocity(0, 1, part, previous)) {
            return;
        }
    }

    if (!rollingShutter) return;
    for (int element = 0; element < 2; ++element) {
        for (CameraObservation &c : observations[element]->camera) {
            // Starts from measuredNormalized so that element 1, already corrected as element 0, is
            // not shifted twice. Position 0.75, a 0.02 s readout and 0.5 per second give a shift
            // of 0.25 * 0.02 * 0.5 = 0.0025.
            c.normalized = c.measuredNormalized - (c.readoutPosition - 0.5) * readoutTime * c.normalizedVelocity;
        }
    }
}

void FrameTrail::collectTrackHistory(std::map<int, TrackHistory> &history) const {
    history.clear();
    const auto *current = frames.empty() ? nullptr : &frames[0].observations;
    for (const Frame &frame : frames) {
        for (const auto &[trackId, observation] : frame.observations) {
            const auto [it, created] = history.try_emplace(trackId);
            // current is null only for an empty trail, where this loop does not run.
            if (created) it->second.inCurrentFrame = current->contains(trackId);
            it->second.pixels.push_back(observation.camera[0].pixel);
        }
    }
}

void FrameTrail::listTrailPairs(std::vector<FrameChoice> &out, std::size_t camera) const {
    out.clear();
    for (std::size_t e = 0; e < frames.size(); ++e) out.push_back({static_cast<std::int32_t>(e), camera});
}

int FrameTrail::findPointSlot(int trackId) {
    // Does not look whether trackId already has a slot; a second call for the same track would
    // claim another.
    for (std::size_t i = 0; i < pointSlots.size(); ++i) {
        if (pointSlots[i] == -1) {
            pointSlots[i] = trackId;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void FrameTrail::resetPointSlots() {
    std::fill(pointSlots.begin(), pointSlots.end(), -1);
}

void FrameTrail::addSlamFrame(int frameNumber) {
    pendingSlamFrames.push_back(frameNumber);
}

void FrameTrail::dropSlamFramesBefore(int frameNumber) {
    // Relies on the ascending order: {12, 15, 18} with 15 keeps {15, 18}.
    const auto firstKept = std::find_if(
        pendingSlamFrames.begin(), pendingSlamFrames.end(), [&](int pending) { return pending >= frameNumber; });
    pendingSlamFrames.erase(pendingSlamFrames.begin(), firstKept);
}

void FrameTrail::setSlamResultFrames(const std::vector<int> &frameNumbers) {
    // Replaces the old list, so frames matched only by an earlier result lose that protection.
    slamResultFrames = frameNumbers;
}

} // namespace odometry
