#include "tracker/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>

#include "tracker/debug_api.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/track_rules.hpp"
#include "tracker/track_spots.hpp"
#include "tracker/track_statistics.hpp"
#include "tracker/tracker_legacy.hpp"
#include "tracker/tracker_multi.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"

namespace tracker {

Tracker::~Tracker() = default;

namespace {

class TrackerImpl : public Tracker {
public:
    explicit TrackerImpl(const odometry::Parameters &parameters) : parameters(&parameters) {
        const int target = parameters.tracker.maxTracks;
        util::checkVectorLength(static_cast<std::size_t>(target), tracks.max_size());
        tracks.reserve(static_cast<std::size_t>(target));
    }

    void process(const Input &input, std::vector<Track> &output) override {
        const FrameSet &frameSet = *input.frameSet;
        frameSet.getFramesToTrack(currentFrames);
        if (!multi && !legacy) {
            if (frameSet.hasTrackingFrames()) {
                multi = TrackerMulti::build(frameSet, input.overlapRects, *parameters);
            } else if (frameSet.hasImageFrames()) {
                legacy = TrackerLegacy::build(currentFrames.size(), *parameters);
            } else {
                return;
            }
        }
        if (previousFrameSet) {
            if (!ransacPipeline) ransacPipeline = RansacPipeline::build(*parameters);
            if (!statistics && parameters->tracker.trackStatistics) {
                const Frame &first = *util::at(currentFrames, 0);
                statistics = TrackStatistics::build(first.getImageWidth(), first.getImageHeight());
            }
            trackingStep(input, output);
            releasePreviousPyramids(*input.frameSet);
        }
        previousFrameSet = input.frameSet;
    }

    void dropTrack(int id) override { dropped.insert(id); }

    void connectDebugAPI(odometry::DebugAPI *hook) override { debugApi = hook; }

private:
    void trackingStep(const Input &input, std::vector<Track> &output) {
        const odometry::TrackerParameters &t = parameters->tracker;
        const FrameSet &frameSet = *input.frameSet;
        odometry::FrameVisualization *visualization = frameSet.visualization.get();
        frameSet.getFramesToTrack(currentFrames);
        const std::size_t frameCount = currentFrames.size();
        const Frame &first = *util::at(currentFrames, 0);

        const int minSpacing = spacing.update(tracks.size(), t.maxTracks, first.getImageWidth(),
            first.getImageHeight(), t.minSpacingFactor);
        removeDropped();
        previous.swap(tracks);
        tracks.assign(previous.begin(), previous.end());
        for (Track &track : tracks) track.frameNumber = frameSet.frameNumber;
        if (visualization) {
            visualization->trackPositionMaps.resize(frameCount);
            for (auto &predicted : visualization->trackPositionMaps) predicted.clear();
        }

        if (multi) {
            multi->track(input, previousFrameSet.get(), previous, tracks, visualization);
        } else {
            legacy->track(input, previousFrameSet, previous, tracks, visualization);
        }
        checkPoints(tracks, first);
        previousFrameSet->getFramesToTrack(previousFrames);
        {
            util::StageTimer timing("outlier rejection");
            ransacPipeline->filter(previous, tracks, previousFrames, currentFrames,
                input.overlapRects ? *input.overlapRects : noRectangles, input.uprightPoseData);
        }
        if (visualization && t.trackVisualization != 0) {
            toTrackSpots(previous, visualization->previousTracks);
            toTrackSpots(tracks, visualization->currentTracks);
        }
        const bool preTracked = frameSet.images[0] && frameSet.images[0]->isPreTracked();
        const bool publishing = debugApi && t.publishTracks;
        if (publishing) debugApi->publishTracks(tracks);

        thinTracks(frameSet.time, preTracked, minSpacing, frameCount);
        const std::uint64_t ageLimit = static_cast<std::uint64_t>(std::max(0, parameters->odometry.cameraTrailLength));
        output.clear();
        for (Track &track : tracks) {
            track.age = std::min(track.age + 1, ageLimit);
            output.push_back(track);
        }

        // Detections keep away from where the tracks were at the start of the frame.
        if (multi) {
            multi->detect(input, previous, newTracks, minSpacing, visualization);
        } else {
            legacy->detect(input, previous, newTracks, minSpacing, visualization);
        }
        checkPoints(newTracks, first);
        const std::size_t kept = tracks.size();
        const std::int64_t room = std::max<std::int64_t>(0, t.maxTracks - static_cast<std::int64_t>(kept));
        admitTracks(newTracks, tracks, room, t.preferStereoTracks, frameSet.frameNumber, nextId);
        if (statistics) {
            for (std::size_t i = kept; i < tracks.size(); ++i) statistics->addTrack(frameSet.time, tracks[i]);
        }
        if (publishing) {
            for (Track &track : newTracks) track.frameNumber = frameSet.frameNumber;
            debugApi->publishTracks(newTracks);
        }
        if (visualization && statistics) visualization->trackStatistics = statistics->compute(frameSet.time);
    }

    // Tracking was the last reader of the previous images' pyramids (the
    // duplicate check has compared the current images already). Released now,
    // they go back to the pool while their buffers are still in the cache,
    // instead of when their frame set is next reused; the pool also stays a
    // few pyramids small. A frame set with a visualisation record keeps them:
    // its debug picture may read them from another thread.
    void releasePreviousPyramids(const FrameSet &current) {
        if (previousFrameSet.get() == &current || previousFrameSet->visualization) return;
        for (const std::shared_ptr<Image> &image : previousFrameSet->images) {
            if (image) image->releasePyramid();
        }
    }

    void removeDropped() {
        if (dropped.empty()) return;
        tracks.erase(std::remove_if(tracks.begin(), tracks.end(),
                         [this](const Track &track) { return dropped.count(track.id) > 0; }),
            tracks.end());
        // A dropped track ends without counting in the statistics.
        if (statistics) {
            for (const int id : dropped) statistics->discardTrack(id);
        }
        dropped.clear();
    }

    // Border band, ray and exclusion-rectangle checks on the current frames.
    void checkPoints(std::vector<Track> &list, const Frame &first) {
        const odometry::TrackerParameters &t = parameters->tracker;
        rejectInvalidPoints(list, currentFrames, t.rejectInvalidRays, t.centralRegion);
        // The image size of the first use fixes the rectangles.
        if (!exclusionRects) {
            exclusionRects = exclusionRectsInPixels(t.exclusionRectangles, first.getImageWidth(), first.getImageHeight());
        }
        applyExclusionRects(list, *exclusionRects);
    }

    void thinTracks(double time, bool preTracked, int minSpacing, std::size_t frameCount) {
        const odometry::TrackerParameters &t = parameters->tracker;
        // Pre-tracked features come spaced by the device that tracked them.
        if (!preTracked) thinning.thinByProximity(tracks, minSpacing);
        if (t.preferStereoTracks && frameCount >= 2) {
            thinning.capOneCameraTracks(tracks, t.maxTracks, t.maxMonoTrackRatio);
        }
        tracks.erase(std::remove_if(tracks.begin(), tracks.end(),
                         [&](const Track &track) {
                             if (isValid(track.status[0])) return false;
                             if (statistics) {
                                 // Thinned tracks were not lost: they end without counting.
                                 if (track.status[0] == TrackStatus::THINNED) {
                                     statistics->discardTrack(track.id);
                                 } else {
                                     statistics->updateTrack(time, track);
                                 }
                             }
                             return true;
                         }),
            tracks.end());
    }

    const odometry::Parameters *parameters;
    odometry::DebugAPI *debugApi = nullptr;
    // One of the two, chosen by the first frame set with tracking or image frames.
    std::unique_ptr<TrackerMulti> multi;
    std::unique_ptr<TrackerLegacy> legacy;
    // The tracks held between frames, and the list as it stood at the start of the current frame.
    std::vector<Track> tracks;
    std::vector<Track> previous;
    std::int32_t nextId = 1;
    std::unique_ptr<TrackStatistics> statistics;
    std::shared_ptr<const FrameSet> previousFrameSet;
    std::unique_ptr<RansacPipeline> ransacPipeline;
    // Ids to remove at the start of the next tracking step.
    std::set<int> dropped;
    FeatureSpacing spacing;
    // Built on first use from the image size then.
    std::optional<std::vector<ExclusionRect>> exclusionRects;
    const std::vector<OverlapRect> noRectangles;
    // Scratch reused from frame to frame.
    std::vector<Track> newTracks;
    std::vector<const Frame *> currentFrames;
    std::vector<const Frame *> previousFrames;
    TrackThinning thinning;
};

} // namespace

std::unique_ptr<Tracker> Tracker::build(const odometry::Parameters &parameters) {
    return std::make_unique<TrackerImpl>(parameters);
}

} // namespace tracker
