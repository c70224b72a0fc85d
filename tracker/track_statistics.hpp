#ifndef VEXOLAN_TRACKER_TRACK_STATISTICS_HPP
#define VEXOLAN_TRACKER_TRACK_STATISTICS_HPP

#include <memory>

#include "tracker/frame_visualization.hpp"

namespace tracker {

struct Track;

// Where in the image feature tracks begin and end, and how far they travel:
// every track that ends adds the square root of its travel, in pixels, to the
// grid cell where it began and to the cell where it ended, over the whole run
// and over the last 15 seconds. The grid has 15 cells along the longer image
// side. Only for display; tracking does not depend on it.
struct TrackStatistics {
    // Cell sizes and copies of the four grids, rows along y and columns along x.
    using Result = odometry::TrackStatisticsGrids;

    virtual ~TrackStatistics();
    // A track begins at its first point; a second call for the same id changes nothing.
    virtual void addTrack(double time, const Track &track) = 0;
    // A track ends at its first point. Throws std::out_of_range("invalid map<K, T> key")
    // for an id without a beginning. Positions outside the image count in the
    // nearest cell; a track with a non-finite start or end adds to no cell.
    virtual void updateTrack(double time, const Track &track) = 0;
    // Forgets the beginning of a track that ends without counting (thinned or dropped).
    virtual void discardTrack(int id) = 0;
    // The grids as of time now (seconds); ends of the last 15 seconds make the recent grids.
    virtual std::unique_ptr<Result> compute(double time) = 0;

    // Grids for an image of this size, pixels.
    static std::unique_ptr<TrackStatistics> build(int width, int height);
};

} // namespace tracker

#endif
