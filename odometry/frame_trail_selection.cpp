/*
 * Decides which stored frames of a feature track feed an update, gathers the measurements for them
 * and scores tracks against each other. chooseTrackFrames writes a list of frame and camera pairs;
 * getTrackMeasurements and getStereoPoints then fill their outputs in that list's order, so entry
 * i means the same observation in all of them. flagTrackUsed closes the cycle by setting the used
 * flags that the next selection reads, so it has to run after the choice and with the same mode.
 * scoreTrack stands beside this path and ranks a track by its motion, depth and status.
 */
#include "odometry/frame_trail.hpp"

#include <algorithm>
#include <cmath>

#include "odometry/visual_update_solver.hpp"
#include "tracker/track.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace odometry {
namespace {

// Gives a null pointer when the frame did not observe the track; the pointer refers into the
// frame's own map, so it must not outlive that entry.
const FrameTrail::Observation *find(const FrameTrail::Frame &frame, int trackId) {
    const auto it = frame.observations.find(trackId);
    return it == frame.observations.end() ? nullptr : &it->second;
}

// A negative camera index means that camera has no observation, so both have to be 0 or above.
bool isStereo(const FrameTrail::Observation &o) {
    return o.cameraIndex[0] >= 0 && o.cameraIndex[1] >= 0;
}

} // namespace

// Mode 0 takes unused observations plus the oldest one, mode 1 takes every observation reached,
// and mode 2 draws a random share of the unused ones. The result tells how choice is laid out: 0
// for separate per-camera lists, 1 for all frames in the first camera and then again in the
// second, 2 for one camera only. selection and candidates are members refilled on each call, so
// calls on one trail must not overlap.
int FrameTrail::chooseTrackFrames(int trackId, std::vector<FrameChoice> &choice, int mode, std::mt19937 &engine,
    bool stereo, std::size_t &count) {
    choice.clear();
    selection.clear();
    candidates.clear();
    count = 0;
    const bool independent = parameters->tracker.useStereoMatchedTracks;
    // Outside mode 0 this is frames.size(), an index the loop never reaches.
    const std::size_t oldest = mode == 0 ? findOldestObservation(trackId) : frames.size();

    for (std::size_t e = 0; e < frames.size(); ++e) {
        const Observation *o = find(frames[e], trackId);
        if (!o) {
            // With independent cameras a gap in the track is skipped, otherwise the track ends
            // there: seen in frames 0, 1 and 3, it yields 0, 1, 3 or just 0, 1.
            if (independent) continue;
            break;
        }
        const int element = static_cast<int>(e);
        switch (mode) {
        case 0:
            if (!o->used || e == oldest) selection.push_back(element);
            break;
        case 1: selection.push_back(element); break;
        case 2:
            if (!o->used) candidates.push_back(element);
            break;
        default: VEXOLAN_CHECK(false, 158);
        }
    }

    if (mode == 2) {
        // Must be read before the draws, which reorder and shrink candidates. The list is still
        // ascending here, so frame 0 can only be at the front.
        const bool hadCurrent = !candidates.empty() && candidates.front() == 0;
        // Halves round away from zero: a factor of 0.5 with 5 candidates gives 3 draws.
        const auto k = static_cast<std::size_t>(
            std::round(parameters->odometry.trailFrameSelectionFactor * static_cast<double>(candidates.size())));
        for (std::size_t draw = 0; draw < k && !candidates.empty(); ++draw) {
            const std::size_t h = engine() % candidates.size();
            selection.push_back(candidates[h]);
            // Filling the hole with the last element draws without repeats in constant time: from
            // {0, 2, 3, 5}, h = 1 selects 2 and leaves {0, 5, 3}.
            candidates[h] = candidates.back();
            candidates.pop_back();
        }
        // The current frame is always used; a share that rounds to no frame at
        // all still takes it, rather than leaving the track without a choice.
        if (std::find(selection.begin(), selection.end(), 0) == selection.end()) {
            if (!selection.empty()) {
                // Overwriting a draw instead of adding one keeps the number of frames at the drawn
                // share.
                selection.front() = 0;
            } else if (hadCurrent) {
                selection.push_back(0);
            }
        }
        // Draws come in random order; sorting puts the lowest frame index first again, which the
        // camera lookup below relies on.
        std::sort(selection.begin(), selection.end());
    }

    if (stereo && independent) {
        // Per camera: each part keeps the camera index it was observed in.
        for (int part = 0; part < 2; ++part) {
            for (int e : selection) {
                const Observation &o = *find(frames[e], trackId);
                if (o.cameraIndex[part] >= 0)
                    choice.push_back({e, static_cast<std::uint64_t>(o.cameraIndex[part])});
            }
        }
        // Here count is the number of selected frames seen by both cameras, not the length of
        // choice.
        for (int e : selection) count += isStereo(*find(frames[e], trackId)) ? 1 : 0;
        return 0;
    }

    count = selection.size();
    int result = 2;
    if (stereo) {
        result = 1;
        for (int e : selection) {
            // One frame lacking either camera turns the whole track into a single-camera one.
            if (!isStereo(*find(frames[e], trackId))) {
                result = 2;
                break;
            }
        }
    }
    // The first selected frame supplies the camera indices for all entries, so selection must not
    // be empty here.
    const Observation &first = *find(frames[util::at(selection, 0)], trackId);
    const auto c0 = static_cast<std::uint64_t>(first.cameraIndex[0]);
    const auto c1 = static_cast<std::uint64_t>(first.cameraIndex[1]);
    for (int e : selection) choice.push_back({e, c0});
    if (result == 1) {
        // Frames {0, 2} in cameras 0 and 1 give (0,0), (2,0), (0,1), (2,1).
        for (int e : selection) choice.push_back({e, c1});
    }
    return result;
}

void FrameTrail::getTrackMeasurements(int trackId, const std::vector<FrameChoice> &choice,
    std::vector<Eigen::Vector2d> &normalizedList, std::vector<Eigen::Vector2d> &velocityList,
    Eigen::VectorXd &z) const {
    normalizedList.clear();
    velocityList.clear();
    // Entry i owns rows 2i and 2i + 1, so three choices make six rows and the last fills rows 4
    // and 5.
    z.setZero(2 * static_cast<Eigen::Index>(choice.size()));
    for (std::size_t i = 0; i < choice.size(); ++i) {
        const Frame &frame = util::at(frames, static_cast<std::size_t>(choice[i].element));
        const auto it = frame.observations.find(trackId);
        if (it == frame.observations.end()) util::throwOutOfRange("invalid vector subscript");
        const Observation &o = it->second;
        // Any camera that differs from this observation's first index is read from the second
        // slot.
        const int part = static_cast<std::int64_t>(choice[i].camera) == o.cameraIndex[0] ? 0 : 1;
        const CameraObservation &c = o.camera[part];
        normalizedList.push_back(c.normalized);
        velocityList.push_back(c.normalizedVelocity);
        z.segment<2>(2 * static_cast<Eigen::Index>(i)) = c.normalized;
    }
}

// Returns true only if each chosen frame has a valid stereo point, which includes an empty choice.
// Records without one are left untouched, hasStereo included, so the caller has to pass them in
// already initialised, at least one per choice.
bool FrameTrail::getStereoPoints(
    int trackId, const std::vector<FrameChoice> &choice, std::vector<CameraPoseRecord> &records) const {
    bool all = true;
    for (std::size_t i = 0; i < choice.size(); ++i) {
        CameraPoseRecord &record = util::at(records, i);
        const Frame &frame = util::at(frames, static_cast<std::size_t>(choice[i].element));
        const Observation *o = find(frame, trackId);
        if (o && o->stereoValid) {
            record.hasStereo = true;
            record.stereoPoint = o->stereoPoint;
            record.stereoJacobian = o->stereoJacobian;
            record.stereoCovariance = o->stereoCovariance;
        } else {
            all = false;
        }
    }
    return all;
}

// Mode 0 retires the track's observations in all frames, even those not chosen; mode 2 retires
// just the drawn ones, so the rest can be drawn later. Mode 1 sets no flags and can select the
// same observations again.
void FrameTrail::flagTrackUsed(int trackId, const std::vector<FrameChoice> &choice, int mode) {
    if (mode == 0) {
        for (Frame &frame : frames) {
            const auto it = frame.observations.find(trackId);
            if (it != frame.observations.end()) it->second.used = true;
        }
    } else if (mode == 2) {
        for (const FrameChoice &c : choice) {
            Frame &frame = util::at(frames, static_cast<std::size_t>(c.element));
            const auto it = frame.observations.find(trackId);
            if (it != frame.observations.end()) it->second.used = true;
        }
    }
}

// Walks the frames from index 0 with the same gap rule as chooseTrackFrames and stops at the first
// qualifying observation whose predecessor shares its first camera.
float FrameTrail::trackMotion(int trackId, float monoWeight, int mode) const {
    const bool independent = parameters->tracker.useStereoMatchedTracks;
    const std::size_t oldest = mode == 0 ? findOldestObservation(trackId) : frames.size();
    int count = 0;
    const Observation *previous = nullptr;
    double result = 0;
    for (std::size_t e = 0; e < frames.size(); ++e) {
        const Observation *o = find(frames[e], trackId);
        if (!o) {
            if (independent) continue;
            break;
        }
        bool qualifies = false;
        bool fullWeight = false;
        switch (mode) {
        case 0:
            if (!o->used) {
                qualifies = true;
            } else if (e == oldest && !independent) {
                qualifies = true;
                fullWeight = true;
            }
            break;
        case 1: qualifies = true; break;
        case 2: qualifies = !o->used; break;
        default: VEXOLAN_CHECK(false, 80);
        }
        if (!qualifies) {
            // An observation that does not qualify still serves as the reference for the next one.
            previous = o;
            continue;
        }
        ++count;
        float w = 1.0f;
        // The weight applies when exactly one of the two cameras saw the point.
        if (!fullWeight && independent && ((o->cameraIndex[0] >= 0) != (o->cameraIndex[1] >= 0))) w = monoWeight;
        if (previous && o->cameraIndex[0] >= 0 && o->cameraIndex[0] == previous->cameraIndex[0]) {
            const Eigen::Vector2d d = o->camera[0].pixel - previous->camera[0].pixel;
            // Sum of absolute pixel shifts: a move of (3, -4) at weight 0.5 gives 3.5.
            result = w * (std::abs(d.x()) + std::abs(d.y()));
            break;
        }
        previous = o;
    }
    if (mode == 2) return static_cast<float>(std::round(parameters->odometry.trailFrameSelectionFactor * count));
    return static_cast<float>(result);
}

float FrameTrail::getDepth(int trackId) const {
    const Observation *o = find(util::at(frames, 0), trackId);
    // The third component is inverse depth, so 0.25 means 4. The negated test also turns NaN away,
    // and -1 stands for unknown.
    if (!o || !(o->stereoPoint.z() > 0)) return -1.0f;
    return static_cast<float>(1.0 / o->stereoPoint.z());
}

float FrameTrail::scoreTrack(const tracker::Track &track, const std::unordered_map<int, int> &slamTrackIds,
    const Parameters &parameters) const {
    const int updateMode = parameters.slam.vioUpdateMode;
    float score = (updateMode == 3 || updateMode == 4) && slamTrackIds.count(track.id) ? 10.0f : 1.0f;
    const float weight = parameters.odometry.limitStereoDepth ? 1.0f : parameters.tracker.monoTrackWeight;
    // Independent cameras get this weight inside trackMotion instead, so it is not applied twice.
    if (!parameters.tracker.useStereoMatchedTracks && tracker::isValid(track.status[0]) &&
        !tracker::isValid(track.status[1]))
        score *= weight;
    if (parameters.tracker.depthScaledTrackScore) {
        // Near tracks constrain the translation most; an unknown depth counts as far.
        const float depth = getDepth(track.id);
        // The clamp bounds the effect of extreme depths: 0.01 counts as 0.1 and multiplies the
        // score by 10, while 40 counts as 20.
        score /= depth < 0 ? 20.0f : std::clamp(depth, 0.1f, 20.0f);
    }
    switch (parameters.odometry.trackScoring) {
    case 1: return trackMotion(track.id, weight, parameters.odometry.trailFrameSelection) * score;
    case 2: return score;
    default: util::fatal("invalid scoring method");
    }
}

} // namespace odometry
