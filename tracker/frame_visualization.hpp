#ifndef VEXOLAN_TRACKER_FRAME_VISUALIZATION_HPP
#define VEXOLAN_TRACKER_FRAME_VISUALIZATION_HPP

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace tracker {
class Image;
}

namespace odometry {

// Where feature tracks begin and end over the image, counted in a grid of cells.
struct TrackStatisticsGrids {
    // Size of one grid cell in image pixels.
    double cellWidth = 0;
    double cellHeight = 0;
    // Per cell, rows by columns, all four of one size: origins and losses of every
    // track, and of the recent tracks only.
    Eigen::MatrixXd allOrigin;
    Eigen::MatrixXd allLost;
    Eigen::MatrixXd recentOrigin;
    Eigen::MatrixXd recentLost;
};

// What the components collect for the picture of one time step; the frame set
// owns it and never looks into it.
// The output of the step then shares it. Overlays of camera image i are drawn inside regions[i] of the picture.
struct FrameVisualization {
    // A rectangle whose pixels get one colour channel lifted, such as a stereo
    // overlap rectangle.
    struct TintRectangle {
        // Colour channel, taken modulo 3.
        std::uint64_t channel = 0;
        // Index into regions.
        std::uint64_t region = 0;
        // Corners relative to the region, pixels.
        float x0 = 0;
        float y0 = 0;
        float x1 = 0;
        float y1 = 0;
    };

    // One track as the visual update used it.
    struct TrackOverlay {
        // How the track's rows were stacked into the update (drawn dimmed when not 0).
        std::int32_t dimmed = 0;
        // Triangulation status.
        std::uint8_t state = 0;
        // Which trail frames were chosen for the track.
        std::int32_t mode = 0;
        // The update accepted the track.
        bool valid = false;
        // The track was dropped after the update.
        bool emphasised = false;
        // Pixel paths over the trail as x, y pairs; a pair of exactly (0, 0) is no
        // point. Predicted and measured in camera 0, then in camera 1.
        std::vector<double> path0;
        std::vector<double> referencePath0;
        std::vector<double> path1;
        std::vector<double> referencePath1;
        // Region of each camera; -1 for none.
        std::int32_t region0 = -1;
        std::int32_t region1 = -1;
    };

    // One track's observations in the current frame.
    struct TrackSpot {
        // Track id; -1 when unknown.
        std::int32_t trackId = -1;
        // Region of camera 0 and camera 1; -1 for none.
        std::array<std::int32_t, 2> region = {-1, -1};
        // tracker::TrackStatus values of both observations.
        std::array<std::int32_t, 2> status = {0, 0};
        // Pixel of each observation.
        std::array<cv::Point2f, 2> point = {cv::Point2f(-1.0f, -1.0f), cv::Point2f(-1.0f, -1.0f)};
        // Frames the track has been seen in.
        std::uint64_t age = 0;
    };

    // A line drawn over the track dots.
    struct LineSegment {
        // 1 places both ends in the second region (x shifted by its left edge).
        std::int32_t kind = 0;
        // End points, pixels.
        float x0 = 0;
        float y0 = 0;
        float x1 = 0;
        float y1 = 0;
    };

    // The pixel history of one track.
    struct TrackTrail {
        // x, y pairs, newest first.
        std::vector<double> pixels;
        // The track is seen in the current frame.
        bool active = false;
    };

    // Stereo matches drawn with their epipolar curves: the source point in the
    // first camera, the match in the second and the curve it was held against,
    // three parallel lists.
    std::vector<cv::Point2f> epipolarSourcePoints;
    std::vector<cv::Point2f> epipolarTargetPoints;
    std::vector<std::vector<cv::Point2f>> epipolarCurves;

    // The composed camera picture.
    cv::Mat image;
    // One rectangle per camera image inside image.
    std::vector<cv::Rect> regions;
    // Tinted rectangles, shared with whoever computed them.
    std::shared_ptr<std::vector<TintRectangle>> tintRectangles;
    // The tracker images of the step's first and second image frame, for their debug pictures.
    std::shared_ptr<tracker::Image> trackerImage;
    std::shared_ptr<tracker::Image> secondTrackerImage;
    // Carried along, never drawn.
    std::shared_ptr<void> extraData;
    // The tracks of the visual update.
    std::vector<TrackOverlay> trackOverlays;
    // Track pixel histories by track id.
    std::map<int, TrackTrail> trails;
    // The tracks of the step as the tracker handed them on.
    std::vector<TrackSpot> stereoTracks;
    // The track list before and after the tracking step, index-aligned.
    std::vector<TrackSpot> previousTracks;
    std::vector<TrackSpot> currentTracks;
    // Per region, the positions the trackers predicted, by track id.
    std::vector<std::map<int, cv::Point2f>> trackPositionMaps;
    // Track statistics after the step; null when they are not kept.
    std::unique_ptr<TrackStatisticsGrids> trackStatistics;
    // Per region, the detection mask of the step.
    std::vector<cv::Mat> regionMasks;
    // Extra lines of the track-dot overlay.
    std::vector<LineSegment> lineSegments;
    // Per region, map points projected into the camera.
    std::vector<std::vector<cv::Point2f>> regionPoints;
    // Per stereoTracks entry, the index of its map point in regionPoints; -1 for none.
    std::vector<int> regionPointIndex;
    // Visual positioning matches: the point and its two projected targets, with a
    // flag per point, four parallel lists.
    std::vector<cv::Point2f> ringPoints;
    std::vector<cv::Point2f> ringTargetsFirst;
    std::vector<cv::Point2f> ringTargetsSecond;
    std::vector<int> ringFlags;
    // Region the rings are drawn in.
    std::int32_t ringRegion = 0;
};

} // namespace odometry

#endif
