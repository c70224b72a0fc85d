/*
 * Paints the diagnostic data of one recorded frame onto an existing picture, in place. The
 * functions keep no state and leave the record unchanged, so the order of calls only decides what
 * covers or tints what. Spots stored relative to a camera region are drawn through a sub-picture
 * that shares the picture's pixels, while paths and trails use picture coordinates and stereo
 * correspondences add the second region's offset themselves. Regions are often fetched with at(),
 * so a record that lacks a needed one throws std::out_of_range.
 */
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "api/visualization_helper.hpp"

namespace api_visualization_helpers {
namespace {

using Record = odometry::FrameVisualization;

const cv::Scalar grey(153, 153, 153);
const cv::Scalar white(255, 255, 255);
const cv::Scalar black(0, 0, 0);

// Overlays scale with the picture: 1 for a picture 1280 pixels across.
double sizeFactor(int width, int height) { return std::max(width, height) / 1280.0; }

// The lower bound keeps a marker visible in small pictures: size 4 at factor 0.5 gives 2, but at
// factor 0.1 it would round to 0 and is raised to `least`.
int scaledRadius(double factor, double size, int least) {
    return std::max(least, static_cast<int>(std::lround(factor * size)));
}

// Rounds to the nearest pixel, where a plain cast would cut towards zero and pull 7.9 to 7.
cv::Point toPixel(const cv::Point2f &p) {
    return cv::Point(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
}

cv::Point toPixel(double x, double y) {
    return cv::Point(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

// The sub-picture of a region, clipped to the picture.
cv::Mat regionOf(cv::Mat &picture, const cv::Rect &region) {
    // The result is a view of the same pixels, so drawing into it changes the picture and stops at
    // the region's border. Without the intersection, a region reaching past the picture would make
    // OpenCV throw.
    return picture(region & cv::Rect(0, 0, picture.cols, picture.rows));
}

// Decides both whether a camera's spot is drawn at all and whether a track counts as seen by both
// cameras.
bool isObserved(std::int32_t status) { return status == 1 || status == 2; }

// Status 0 does not arrive here from the flow drawing, because forEachFlowSpot skips it; unlisted
// values share black with status 2.
cv::Scalar flowStatusColour(int status) {
    switch (status) {
    case 1: return white;
    case 2: return black;
    case 3: return cv::Scalar(0, 255, 255);
    case 4: return cv::Scalar(0, 255, 0);
    case 5: return cv::Scalar(255, 0, 0);
    case 6: return cv::Scalar(170, 0, 0);
    case 7: return cv::Scalar(255, 0, 255);
    case 8: return cv::Scalar(255, 192, 203);
    default: return black;
    }
}

// Indexed directly by the correspondence number, so its length must not fall below the limit of 20
// in drawStereoCorrespondences.
const cv::Scalar correspondencePalette[20] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255},
    {255, 255, 0}, {255, 0, 255}, {0, 255, 255}, {128, 0, 0}, {0, 128, 0}, {0, 0, 128}, {128, 255, 0},
    {128, 0, 255}, {255, 128, 0}, {0, 128, 255}, {255, 0, 128}, {0, 255, 128}, {128, 255, 255}, {255, 128, 255},
    {255, 255, 128}};

// A point of a path: x, y pairs where exactly (0, 0) is no point.
bool pathPoint(const std::vector<double> &path, std::size_t j, cv::Point2d &out) {
    // Both values of the pair must exist: j = 2 reads elements 4 and 5 and needs a size of at
    // least 6. An odd value at the end is thus ignored.
    if (2 * j + 1 >= path.size()) return false;
    out = cv::Point2d(path[2 * j], path[2 * j + 1]);
    return !(out.x == 0.0 && out.y == 0.0);
}

// Lines join each present point to the last joined one; circles mark every
// present point, the first one larger. highlight colours points without a
// counterpart in `other` (when given).
void drawPath(cv::Mat &picture, const std::vector<double> &path, const cv::Scalar &colour, double s,
    const std::vector<double> *other = nullptr, const cv::Scalar *highlight = nullptr) {
    const std::size_t count = path.size() / 2;
    cv::Point2d first;
    // Decided once for the whole path: if its first point is absent, the remaining points get
    // circles but no lines.
    const bool linesDrawn = pathPoint(path, 0, first);
    cv::Point2d last = first;
    bool firstCircle = true;
    for (std::size_t j = 0; j < count; ++j) {
        cv::Point2d p;
        // `last` stays where it was, so a gap is bridged: with point 1 absent, the line runs from
        // point 0 to point 2.
        if (!pathPoint(path, j, p)) continue;
        cv::Scalar c = colour;
        cv::Point2d counterpart;
        // Counterparts are matched by index, and an `other` path that is too short counts as
        // having none. The colour applies to the circle and also to the line leading to it.
        if (other && highlight && !pathPoint(*other, j, counterpart)) c = *highlight;
        if (linesDrawn && j > 0) {
            cv::line(picture, toPixel(last.x, last.y), toPixel(p.x, p.y), c, 1, cv::LINE_8);
            last = p;
        }
        // The larger circle goes to the first present point, which need not be index 0. At a scale
        // of 0.5 the radii are 5 and 2.
        const int radius = firstCircle ? scaledRadius(10, s, 2) : scaledRadius(4, s, 1);
        firstCircle = false;
        cv::circle(picture, toPixel(p.x, p.y), radius, c, 1, cv::LINE_8);
    }
}

} // namespace

// Draws in layers: line segments at the bottom, then the region points, then the stereo tracks.
// The record must have at least one region, even when there is nothing to draw.
void drawTrackDots(cv::Mat &picture, const Record &record) {
    const cv::Rect &region0 = record.regions.at(0);
    // Scaled by the first region and not by the picture, so a second region beside it does not
    // enlarge the markers.
    const double s0 = sizeFactor(region0.width, region0.height);
    for (const Record::LineSegment &segment : record.lineSegments) {
        const cv::Rect &second = record.regions.at(1);
        // Segments of kind 1 are moved right to the second region; the others stay in picture
        // coordinates. The second region is required as soon as there is one segment.
        const float shift = segment.kind == 1 ? static_cast<float>(second.x) : 0.0f;
        cv::line(picture, toPixel(segment.x0 + shift, segment.y0), toPixel(segment.x1 + shift, segment.y1),
            cv::Scalar(255, 0, 255), 1, cv::LINE_8);
    }
    for (std::size_t r = 0; r < 2 && r < record.regionPoints.size() && r < record.regions.size(); ++r) {
        cv::Mat area = regionOf(picture, record.regions[r]);
        for (const cv::Point2f &p : record.regionPoints[r])
            cv::circle(area, toPixel(p), s0 >= 0.5 ? 2 : 1, cv::Scalar(255, 128, 0), cv::FILLED, cv::LINE_8);
    }
    const int radius = scaledRadius(6, s0, 1);
    for (std::size_t i = 0; i < record.stereoTracks.size(); ++i) {
        const Record::TrackSpot &spot = record.stereoTracks[i];
        const cv::Scalar base = isObserved(spot.status[0]) && isObserved(spot.status[1]) ? cv::Scalar(255, 0, 255)
                                                                                          : cv::Scalar(0, 255, 0);
        cv::Scalar colour = base;
        if (spot.age >= 1) {
            // The colour fades in from grey with age: age 1 gives weight 0 (pure grey), age 6
            // gives 0.5, and 11 or more gives the full base colour. Ages below 1 skip the blend
            // and keep the base colour.
            const double w = std::min((static_cast<double>(spot.age) - 1.0) / 10.0, 1.0);
            colour = base * w + grey * (1.0 - w);
        }
        for (int c = 0; c < 2; ++c) {
            // The negative region must be ruled out before the cast below, which would turn it
            // into a huge index.
            if (!isObserved(spot.status[c]) || spot.region[c] < 0) continue;
            const std::size_t r = static_cast<std::size_t>(spot.region[c]);
            cv::Mat area = regionOf(picture, record.regions.at(r));
            // regionPointIndex runs parallel to stereoTracks, with -1 for a track without a region
            // point. Any other negative value becomes a huge index and fails the size test below.
            if (i < record.regionPointIndex.size() && record.regionPointIndex[i] != -1 &&
                r < record.regionPoints.size()) {
                const std::size_t index = static_cast<std::size_t>(record.regionPointIndex[i]);
                if (index < record.regionPoints[r].size()) {
                    cv::line(area, toPixel(spot.point[c]), toPixel(record.regionPoints[r][index]),
                        cv::Scalar(255, 255, 0), 1, cv::LINE_8);
                }
            }
            cv::circle(area, toPixel(spot.point[c]), radius, colour, 1, cv::LINE_8);
        }
    }
}

// Camera 0 takes the first pair of paths, any other value the second. The tests form a priority
// list: state comes before dimmed, then invalid, emphasised and finally mode, so a dimmed invalid
// track is shown as dimmed.
void drawTrackOverlay(cv::Mat &picture, const Record::TrackOverlay &overlay, int camera) {
    const std::vector<double> &path = camera == 0 ? overlay.path0 : overlay.path1;
    const std::vector<double> &reference = camera == 0 ? overlay.referencePath0 : overlay.referencePath1;
    const std::vector<double> &otherPath = camera == 0 ? overlay.path1 : overlay.path0;
    const double s = sizeFactor(picture.cols, picture.rows);
    if (overlay.state >= 2) {
        // From state 2 on only the reference path is shown, in its own colour.
        drawPath(picture, reference, cv::Scalar(170, 0, 0), s);
        return;
    }
    // Drawn first, so that the track's own path lies on top where the two coincide.
    drawPath(picture, reference, white, s);
    if (overlay.state == 1) {
        drawPath(picture, path, cv::Scalar(0, 255, 0), s);
    } else if (overlay.dimmed != 0) {
        drawPath(picture, path, cv::Scalar(50, 50, 50), s);
    } else if (!overlay.valid) {
        drawPath(picture, path, cv::Scalar(0, 0, 255), s);
    } else if (overlay.emphasised) {
        drawPath(picture, path, cv::Scalar(100, 0, 100), s);
    } else if (overlay.mode == 2) {
        drawPath(picture, path, cv::Scalar(0, 255, 0), s);
    } else if (overlay.mode == 0) {
        const cv::Scalar unmatched(255, 128, 0);
        // Only mode 0 compares the two cameras: points absent from the other camera's path stand
        // out in the `unmatched` colour.
        drawPath(picture, path, black, s, &otherPath, &unmatched);
    } else {
        drawPath(picture, path, black, s);
    }
}

// Dereferences the tint list without a test, so the caller must make sure that it is present.
void drawTintRectangles(cv::Mat &picture, const Record &record) {
    for (const Record::TintRectangle &tint : *record.tintRectangles) {
        const cv::Rect &region = record.regions.at(static_cast<std::size_t>(tint.region));
        // Tint coordinates are relative to their region, hence the added corner. The size is cut
        // from the difference, not from the cut corners: 1.6 to 3.4 starts at 1 and is 1 wide.
        const cv::Rect rectangle(region.x + static_cast<int>(tint.x0), region.y + static_cast<int>(tint.y0),
            static_cast<int>(tint.x1 - tint.x0), static_cast<int>(tint.y1 - tint.y0));
        const cv::Rect clipped = rectangle & cv::Rect(0, 0, picture.cols, picture.rows);
        if (clipped.empty()) continue;
        cv::Mat area = picture(clipped);
        // The remainder keeps the index within the first three channels, so a fourth one is not
        // tinted.
        const int channel = static_cast<int>(tint.channel % 3);
        for (int y = 0; y < area.rows; ++y) {
            std::uint8_t *row = area.ptr<std::uint8_t>(y);
            for (int x = 0; x < area.cols; ++x) {
                std::uint8_t &value = row[x * area.channels() + channel];
                // Halving before adding keeps the result in 128 to 255 without overflow, and the
                // picture's detail stays visible at half contrast: 0 becomes 128, 100 becomes 178
                // and 255 stays 255.
                value = static_cast<std::uint8_t>(value / 2 + 128);
            }
        }
    }
}

// Masks belong to regions by index; an empty mask leaves its region untouched.
void drawRegionMasks(cv::Mat &picture, const Record &record) {
    for (std::size_t i = 0; i < record.regionMasks.size() && i < record.regions.size(); ++i) {
        const cv::Mat &mask = record.regionMasks[i];
        if (mask.empty()) continue;
        cv::Mat area = regionOf(picture, record.regions[i]);
        // Mask and clipped region may differ in size; only their common top left part is visited,
        // which keeps both pixel accesses in bounds.
        const int rows = std::min(area.rows, mask.rows);
        const int cols = std::min(area.cols, mask.cols);
        cv::Mat mask8;
        // The loop reads bytes, so masks of another depth are converted first. The conversion
        // rounds and saturates, so a fractional 0.4 becomes 0 and counts as outside.
        mask.convertTo(mask8, CV_8U);
        for (int y = 0; y < rows; ++y) {
            std::uint8_t *row = area.ptr<std::uint8_t>(y);
            for (int x = 0; x < cols; ++x) {
                // Outside the mask the first channel gains 128, saturating.
                if (mask8.at<std::uint8_t>(y, x) != 0) continue;
                std::uint8_t &value = row[x * area.channels()];
                // The sum is an int, so 200 + 128 = 328 is capped at 255 before the cast instead
                // of wrapping to 72.
                value = static_cast<std::uint8_t>(std::min(255, value + 128));
            }
        }
    }
}

// With `all` false only active trails are drawn; otherwise the inactive ones appear too, in grey.
void drawTrails(cv::Mat &picture, const Record &record, bool all) {
    const int r = scaledRadius(3, sizeFactor(picture.cols, picture.rows), 1);
    for (const auto &[id, trail] : record.trails) {
        if (!all && !trail.active) continue;
        const cv::Scalar colour = trail.active ? white : grey;
        const std::size_t count = trail.pixels.size() / 2;
        for (std::size_t k = 0; k < count; ++k) {
            const cv::Point p = toPixel(trail.pixels[2 * k], trail.pixels[2 * k + 1]);
            if (k == 0) {
                // The double radius marks the trail's first point, which has no predecessor to
                // join. Leaving the iteration here also keeps 2 * k - 2 below from wrapping
                // around.
                cv::circle(picture, p, 2 * r, colour, 1, cv::LINE_8);
                continue;
            }
            const cv::Point previous = toPixel(trail.pixels[2 * k - 2], trail.pixels[2 * k - 1]);
            cv::line(picture, previous, p, colour, 1, cv::LINE_8);
            cv::circle(picture, p, r, colour, 1, cv::LINE_8);
        }
    }
}

// Calls draw(previous, current, camera, region, marker radius) for every track
// spot that the current frame holds in a region with a non-zero status.
template <class Draw>
void forEachFlowSpot(const Record &record, Draw draw) {
    if (record.regions.empty()) return;
    // Integer division: a region 480 pixels high gives radius 4, and anything under 120 would give
    // 0 without the lower bound.
    const int q = std::max(1, record.regions[0].height / 120);
    // Previous and current spots are paired by index, so both lists must be in the same track
    // order; a surplus in the longer one is ignored.
    const std::size_t count = std::min(record.previousTracks.size(), record.currentTracks.size());
    for (std::size_t i = 0; i < count; ++i) {
        const Record::TrackSpot &previous = record.previousTracks[i];
        const Record::TrackSpot &current = record.currentTracks[i];
        for (int c = 0; c < 2; ++c) {
            if (current.region[c] < 0 || current.status[c] == 0) continue;
            draw(previous, current, c, static_cast<std::size_t>(current.region[c]), q);
        }
    }
}

// Draws the movement from the previous to the current spot and, for one chosen camera, a second
// line to the position that the region's map holds for the track.
void drawFlowToMap(cv::Mat &picture, const Record &record, int flowMapCamera) {
    forEachFlowSpot(record, [&](const Record::TrackSpot &previous, const Record::TrackSpot &current, int c,
                                std::size_t r, int q) {
        cv::Mat area = regionOf(picture, record.regions.at(r));
        const cv::Scalar blue(255, 0, 0);
        cv::line(area, toPixel(current.point[c]), toPixel(previous.point[c]), blue, 1, cv::LINE_8);
        cv::circle(area, toPixel(current.point[c]), q, blue, 1, cv::LINE_8);
        // flowMapCamera counts from 1: 1 selects camera 0 and 2 selects camera 1, while other
        // values draw no map positions.
        if ((flowMapCamera == 1 && c == 0) || (flowMapCamera == 2 && c == 1)) {
            // Returns from the lambda only, so the remaining spots are still visited.
            if (r >= record.trackPositionMaps.size()) return;
            const auto found = record.trackPositionMaps[r].find(previous.trackId);
            if (found == record.trackPositionMaps[r].end()) return;
            cv::line(area, toPixel(found->second), toPixel(previous.point[c]), white, 1, cv::LINE_8);
            cv::circle(area, toPixel(found->second), q, white, 1, cv::LINE_8);
        }
    });
}

void drawFlowByStatus(cv::Mat &picture, const Record &record) {
    forEachFlowSpot(record, [&](const Record::TrackSpot &previous, const Record::TrackSpot &current, int c,
                                std::size_t r, int q) {
        // Exactly (-1, -1) is taken as no previous position; such a spot gets neither line nor
        // circle.
        if (previous.point[c] == cv::Point2f(-1.0f, -1.0f)) return;
        cv::Mat area = regionOf(picture, record.regions.at(r));
        const cv::Scalar colour = flowStatusColour(current.status[c]);
        cv::line(area, toPixel(previous.point[c]), toPixel(current.point[c]), colour, 1, cv::LINE_8);
        cv::circle(area, toPixel(current.point[c]), q, colour, 1, cv::LINE_8);
    });
}

void drawStereoCorrespondences(cv::Mat &picture, const Record &record) {
    // The limit of 20 matches the palette, which is indexed with i below.
    const std::size_t count = std::min({record.epipolarSourcePoints.size(), record.epipolarTargetPoints.size(),
        std::size_t(20)});
    // Leaving here lets a record without correspondences have fewer than two regions.
    if (count == 0) return;
    const cv::Rect &first = record.regions.at(0);
    const cv::Rect &second = record.regions.at(1);
    for (std::size_t i = 0; i < count; ++i) {
        const cv::Point2f &a = record.epipolarSourcePoints[i];
        const cv::Point2f &b = record.epipolarTargetPoints[i];
        // Written as a negated conjunction so that NaN coordinates, for which every comparison is
        // false, are skipped as well.
        if (!(a.x >= 0 && a.x < second.x && a.y >= 0 && a.y < first.height)) continue;
        if (!(b.x >= 0 && b.x < picture.cols && b.y >= 0 && b.y < second.height)) continue;
        const cv::Scalar &colour = correspondencePalette[i];
        // Target points and curves are relative to the second region and are moved right by its x
        // offset; source points are drawn as they are.
        const cv::Point2f shift(static_cast<float>(second.x), 0.0f);
        cv::circle(picture, toPixel(a), 6, colour, 2, cv::LINE_8);
        cv::circle(picture, toPixel(b + shift), 6, colour, 2, cv::LINE_8);
        if (i >= record.epipolarCurves.size()) continue;
        const std::vector<cv::Point2f> &curve = record.epipolarCurves[i];
        // Each segment joins point k - 1 to point k, with a small square at its start. The last
        // point gets no square, and a curve of fewer than two points draws nothing.
        for (std::size_t k = 1; k < curve.size(); ++k) {
            const cv::Point2f p = curve[k - 1] + shift;
            cv::line(picture, toPixel(p), toPixel(curve[k] + shift), colour, 1, cv::LINE_8);
            cv::rectangle(picture, toPixel(p.x - 1, p.y - 1), toPixel(p.x + 1, p.y + 1), colour, 1, cv::LINE_8);
        }
    }
}

void drawPointRings(cv::Mat &picture, const Record &record) {
    // Comes before ringRegion is used as an index, so that value matters only when there are
    // targets.
    if (record.ringTargetsFirst.empty()) return;
    const cv::Rect &region = record.regions.at(static_cast<std::size_t>(record.ringRegion));
    cv::Mat area = regionOf(picture, region);
    const float w = static_cast<float>(region.width);
    const float h = static_cast<float>(region.height);
    for (std::size_t i = 0; i < record.ringTargetsFirst.size() && i < record.ringPoints.size(); ++i) {
        const cv::Point2f &p = record.ringPoints[i];
        if (!(p.x >= 0 && p.x < w && p.y >= 0 && p.y < h)) continue;
        // The dark ring around the light one keeps the point visible on bright and dark ground
        // alike.
        cv::circle(area, toPixel(p), 4, black, 2, cv::LINE_8);
        cv::circle(area, toPixel(p), 3, white, 1, cv::LINE_8);
        // A flag list shorter than the points counts as unflagged for the rest.
        const bool flagged = i < record.ringFlags.size() && record.ringFlags[i] != 0;
        const cv::Point2f *targets[] = {&record.ringTargetsFirst[i],
            i < record.ringTargetsSecond.size() ? &record.ringTargetsSecond[i] : nullptr};
        const cv::Scalar colours[] = {cv::Scalar(255, 0, 0), cv::Scalar(0, 255, 0)};
        for (int t = 0; t < 2; ++t) {
            if (!targets[t]) continue;
            const cv::Point2f &target = *targets[t];
            // Zero is excluded here, unlike for the points above, so a target of (0, 0) is not
            // drawn; the far edges are included.
            if (!(target.x > 0 && target.x <= w && target.y > 0 && target.y <= h)) continue;
            const cv::Scalar colour = flagged ? black : colours[t];
            cv::line(area, toPixel(p), toPixel(target), colour, 1, cv::LINE_8);
            cv::circle(area, toPixel(target), 3, colour, 1, cv::LINE_8);
        }
    }
}

} // namespace api_visualization_helpers
