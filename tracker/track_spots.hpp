#ifndef VEXOLAN_TRACKER_TRACK_SPOTS_HPP
#define VEXOLAN_TRACKER_TRACK_SPOTS_HPP

#include <cstdint>
#include <vector>

#include "tracker/frame_visualization.hpp"
#include "tracker/track.hpp"

namespace tracker {

// Appends the tracks as the visualisation draws them: each slot in its camera's region.
inline void appendTrackSpots(
    const std::vector<Track> &tracks, std::vector<odometry::FrameVisualization::TrackSpot> &spots) {
    for (const Track &track : tracks) {
        odometry::FrameVisualization::TrackSpot &spot = spots.emplace_back();
        spot.trackId = track.id;
        spot.age = track.age;
        for (std::size_t s = 0; s < 2; ++s) {
            spot.region[s] = track.camera[s];
            spot.status[s] = static_cast<std::int32_t>(track.status[s]);
            spot.point[s] = cv::Point2f(track.point[s].x, track.point[s].y);
        }
    }
}

// The tracks as the visualisation draws them, replacing what `spots` held.
inline void toTrackSpots(const std::vector<Track> &tracks, std::vector<odometry::FrameVisualization::TrackSpot> &spots) {
    spots.clear();
    appendTrackSpots(tracks, spots);
}

} // namespace tracker

#endif
