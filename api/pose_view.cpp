/*
 * Draws pose trails into an image with three panels: the whole extent in x-y on top, and below it
 * two close-ups, in x-y and x-z, that follow the current position. drawPoseView works on copies of
 * the history's settings and trails: it shifts the times, lets alignTrails move the shown trails
 * onto a reference, and then computes the bounds and draws the panels. That order matters, as
 * bounds and panels must see the aligned trails. The settings go back to the history at the end,
 * so the alignment state carries over to the next drawing.
 */
#include "api/pose_view.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <opencv2/imgproc.hpp>

#include "api/output_record.hpp"
#include "vexolan/output.hpp"

namespace api {
namespace {

const cv::Scalar background(153, 153, 153);
const cv::Scalar black(0, 0, 0);
// Margin around a panel's drawing, pixels.
constexpr int margin = 20;

double axis(const vexolan::Vector3d &v, int a) { return a == 0 ? v.x : (a == 1 ? v.y : v.z); }

Eigen::Vector3d toEigen(const vexolan::Vector3d &v) { return {v.x, v.y, v.z}; }

// Exact comparison, because the zero quaternion is a marker for "no orientation" and not the
// result of a calculation.
bool isZero(const vexolan::Quaternion &q) { return q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0; }

// Eigen's constructor takes w first. Callers rule out the zero quaternion beforehand, since it has
// no direction to normalise.
Eigen::Matrix3d rotationOf(const vexolan::Quaternion &q) {
    return Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix();
}

cv::Point rounded(double x, double y) {
    return cv::Point(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

cv::Scalar colourOf(const PoseTrailStyle &style) {
    return cv::Scalar(style.colour[0], style.colour[1], style.colour[2], style.colour[3]);
}

// Maps metres on the panel's two axes to pixels.
struct PanelMapping {
    // World axes drawn to the right (a) and upwards (b): 0 is x, 1 is y, 2 is z.
    int a;
    int b;
    // Pixels per metre, shared by both axes so that shapes keep their proportions.
    double h;
    double dx;
    double dy;

    cv::Point2d pixel(const vexolan::Vector3d &position) const {
        // The second axis is subtracted because image rows grow downwards.
        return {axis(position, a) * h + dx, dy - axis(position, b) * h};
    }
};

// Shows the local z axis turned into the world. The line is 30 pixels long when that axis lies in
// the panel's plane and shrinks as it tilts out of it; the zoom has no effect on it.
void drawHeading(cv::Mat &panel, const PanelMapping &m, const cv::Point2d &p, const vexolan::Quaternion &q,
    const cv::Scalar &colour, int thickness) {
    if (isZero(q)) return;
    const Eigen::Vector3d d = rotationOf(q) * Eigen::Vector3d(0, 0, 1);
    cv::line(panel, rounded(p.x, p.y), rounded(p.x + 30 * d[m.a], p.y - 30 * d[m.b]), colour, thickness,
        cv::LINE_8);
}

// Projects a 15 by 30 pixel rectangle, lying in the pose's local x-y plane, onto the panel. It
// keeps its size at any zoom and collapses towards a line when seen edge-on. A pose without
// orientation gets a circle instead.
void drawPoseRectangle(cv::Mat &panel, const PanelMapping &m, const cv::Point2d &p, const vexolan::Quaternion &q,
    const cv::Scalar &colour) {
    if (isZero(q)) {
        cv::circle(panel, rounded(p.x, p.y), 10, colour, 1, cv::LINE_8);
        return;
    }
    const Eigen::Matrix3d rotation = rotationOf(q);
    const Eigen::Vector3d corners[] = {{7.5, 15, 0}, {7.5, -15, 0}, {-7.5, -15, 0}, {-7.5, 15, 0}};
    std::vector<cv::Point> outline;
    for (const Eigen::Vector3d &corner : corners) {
        const Eigen::Vector3d c = rotation * corner;
        outline.push_back(rounded(p.x + c[m.a], p.y - c[m.b]));
    }
    cv::polylines(panel, outline, true, colour, 1, cv::LINE_8);
}

// Draws the one-sigma ellipse of the position along the panel's two axes. For a covariance block
// the singular values are the variances along the principal directions, largest first, so the
// first column of U gives the direction of the long axis.
void drawCovarianceEllipse(cv::Mat &panel, const PanelMapping &m, const cv::Point2d &p,
    const std::array<std::array<double, 3>, 3> &covariance) {
    Eigen::Matrix2d block;
    block << covariance[m.a][m.a], covariance[m.a][m.b], covariance[m.b][m.a], covariance[m.b][m.b];
    const Eigen::JacobiSVD<Eigen::Matrix2d> svd(block, Eigen::ComputeFullU);
    const Eigen::Vector2d sigma = svd.singularValues();
    const Eigen::Vector2d u = svd.matrixU().col(0);
    // Half axes in pixels, cut to whole numbers: variances of 4 and 1 m² at 10 pixels per metre
    // give 20 and 10.
    const cv::Size axes(static_cast<int>(std::sqrt(sigma[0]) * m.h), static_cast<int>(std::sqrt(sigma[1]) * m.h));
    // Negated because the angle is measured with the second axis up, while image rows run down.
    const double angle = -std::atan2(u[1], u[0]) * 180.0 / M_PI;
    cv::ellipse(panel, rounded(p.x, p.y), axes, angle, 0, 360, background, 1, cv::LINE_8);
}

cv::Scalar pointColour(int kind) {
    switch (kind) {
    case 0: return background;
    case 2: return cv::Scalar(0, 128, 0);
    case 3: return cv::Scalar(180, 190, 128);
    case 4: return cv::Scalar(170, 0, 0);
    case 5: return cv::Scalar(0, 0, 255);
    default: return black;
    }
}

// Unlike operator[], this adds no entry for a missing type. The shared empty trail is static so
// that the returned reference stays valid.
const std::vector<vexolan::Pose> &trailOf(const PoseTrails &trails, int type) {
    static const std::vector<vexolan::Pose> none;
    const auto found = trails.find(type);
    return found == trails.end() ? none : found->second;
}

} // namespace

// The order is fixed: drawPoseView pairs the panels with their axes by index and makes the last
// two follow. For 600 by 300, u is 200: the top panel is 600 by 150, the lower ones are 300 by 100
// from row 200, and rows 150 to 199 belong to no panel.
std::vector<cv::Rect> poseViewPanels(int width, int height) {
    const int u = (2 * height) / 3;
    return {cv::Rect(0, 0, width, height / 2), cv::Rect(0, u, width / 2, height - u),
        cv::Rect(width / 2, u, width / 2, height - u)};
}

// Picks a power of ten so that the extent spans at most 11 steps: 11 gives 1, 12 gives 10, 110
// still gives 10, and 111 gives 100.
double trailGridStep(double extent) {
    if (extent <= 11) return 1;
    double g = 10;
    while (extent > 11 * g) g *= 10;
    return g;
}

// Covers the poses of the enabled trails with a margin of 1 m on each side, so that even a single
// pose has an extent of 2 m. Trails that are hidden or have no style do not count.
TrailBounds computeTrailBounds(const PoseTrailDisplaySettings &settings, const PoseTrails &trails, int firstAxis,
    int secondAxis) {
    TrailBounds bounds;
    double xMin = std::numeric_limits<double>::infinity();
    double yMin = xMin;
    double xMax = -xMin;
    double yMax = -xMin;
    bool any = false;
    for (const auto &[type, trail] : trails) {
        const auto style = settings.styles.find(type);
        if (style == settings.styles.end() || !style->second.enabled) continue;
        for (const vexolan::Pose &pose : trail) {
            const double x = axis(pose.position, firstAxis);
            const double y = axis(pose.position, secondAxis);
            xMin = std::min(xMin, x);
            xMax = std::max(xMax, x);
            yMin = std::min(yMin, y);
            yMax = std::max(yMax, y);
            any = true;
        }
    }
    if (!any) return bounds;
    bounds.xMin = xMin - 1;
    bounds.xMax = xMax + 1;
    bounds.yMin = yMin - 1;
    bounds.yMax = yMax + 1;
    // At coordinates so large that adding 1 changes nothing, the extent can vanish, and the panel
    // scale would then divide by zero.
    bounds.valid = bounds.xMax > bounds.xMin && bounds.yMax > bounds.yMin;
    // A twentieth of the larger extent, but no less than 3 m: a trail 100 m long has an extent of
    // 102 m and gives 5.1 m.
    bounds.followSize = std::max(3.0, std::max(bounds.xMax - bounds.xMin, bounds.yMax - bounds.yMin) / 20);
    return bounds;
}

// Fits the bounds, or the follow window, into the panel and draws in layers, later ones on top:
// the output's own pose trail, the history trails, the current pose, the scale bar and the point
// cloud. The styles need entries for 0, 2 and the types in trails, and trails needs an entry for
// each enabled style; otherwise at() throws.
void drawTrailPanel(const TrailBounds &bounds, const PoseTrailDisplaySettings &settings, const PoseTrails &trails,
    cv::Mat &panel, const vexolan::VioOutput *output, int a, int b, bool follow, int option) {
    const int C = panel.cols;
    const int R = panel.rows;
    if (C < 2 * margin || R < 2 * margin) return;
    if (std::none_of(settings.styles.begin(), settings.styles.end(),
            [](const auto &entry) { return entry.second.enabled; })) {
        return;
    }

    // The centre follows the first shown trail of the own, the GNSS-aligned, then any other type.
    std::vector<int> order = {0, 2};
    // Types 0 and 2 may appear twice, which does no harm because the search stops at the first
    // shown trail that has poses.
    for (const auto &entry : trails) order.push_back(entry.first);
    double centreX = 0;
    double centreY = 0;
    double centreTime = -1;
    for (int type : order) {
        if (!settings.styles.at(type).enabled) continue;
        const std::vector<vexolan::Pose> &trail = trailOf(trails, type);
        if (trail.empty()) continue;
        centreX = axis(trail.back().position, a);
        centreY = axis(trail.back().position, b);
        centreTime = trail.back().time;
        break;
    }

    double xMin = bounds.xMin;
    double xMax = bounds.xMax;
    double yMin = bounds.yMin;
    double yMax = bounds.yMax;
    if (follow) {
        // The close-up is a square window around the centre; of the bounds it uses just
        // followSize.
        xMin = centreX - bounds.followSize / 2;
        xMax = centreX + bounds.followSize / 2;
        yMin = centreY - bounds.followSize / 2;
        yMax = centreY + bounds.followSize / 2;
    }
    const double xExtent = xMax - xMin;
    const double yExtent = yMax - yMin;
    const double g = trailGridStep(std::max(xExtent, yExtent));
    const double usableWidth = C - 2 * margin;
    const double usableHeight = R - 2 * margin;
    PanelMapping m;
    m.a = a;
    m.b = b;
    // The tighter axis decides the scale, and the offsets below centre the drawing on the other
    // one.
    m.h = std::min(usableWidth / xExtent, usableHeight / yExtent);
    // For a 240 by 140 panel with x from -1 to 9 and y from 0 to 10, the usable area is 200 by
    // 100, so h is 10, dx is 50 + 10 + 20 = 80 and dy is 100 + 0 + 20 = 120. Then x runs from
    // column 70 to 170, and y from row 120 up to row 20.
    m.dx = (usableWidth - xExtent * m.h) / 2 - m.h * xMin + margin;
    m.dy = m.h * yMax + (usableHeight - yExtent * m.h) / 2 + margin;
    const int thick = 1 + option;
    const bool ownShown = settings.styles.at(0).enabled;

    if (ownShown && output) {
        const std::vector<vexolan::Pose> &outputTrail = output->poseTrail;
        for (std::size_t i = 0; i < outputTrail.size(); ++i) {
            const cv::Point2d p = m.pixel(outputTrail[i].position);
            if (i + 1 < outputTrail.size()) {
                const cv::Point2d next = m.pixel(outputTrail[i + 1].position);
                cv::line(panel, rounded(p.x, p.y), rounded(next.x, next.y), cv::Scalar(255, 0, 0), 1, cv::LINE_8);
            }
            drawHeading(panel, m, p, outputTrail[i].orientation, background, 1);
        }
    }

    // Goes from the highest type down, so that lower types cover higher ones and the own trail
    // comes out on top.
    for (auto style = settings.styles.rbegin(); style != settings.styles.rend(); ++style) {
        const int type = style->first;
        if (!style->second.enabled) continue;
        const std::vector<vexolan::Pose> &trail = trails.at(type);
        if (trail.empty()) continue;
        const cv::Scalar colour = colourOf(style->second);
        cv::Point2d last = m.pixel(trail.front().position);
        for (std::size_t i = 1; i < trail.size(); ++i) {
            const cv::Point2d p = m.pixel(trail[i].position);
            const cv::Point2d step = p - last;
            // Skips poses within 4 pixels of the last drawn point. As last moves only when a line
            // is drawn, slow motion adds up until it shows; the final few pixels of a trail may
            // stay undrawn.
            if (step.dot(step) <= 16) continue;
            cv::line(panel, rounded(last.x, last.y), rounded(p.x, p.y), colour, thick, cv::LINE_8);
            last = p;
        }
        // The own current pose is marked further down, from the output itself.
        if (type == 0) continue;
        // Marks where this source was at the time of the centre trail's last pose. A trail that
        // ends before that time falls back to its first pose. The index is valid because empty
        // trails were skipped above.
        const vexolan::Pose &current = trail[firstPoseAtOrAfter(trail, centreTime)];
        const cv::Point2d p = m.pixel(current.position);
        drawHeading(panel, m, p, current.orientation, colour, thick);
        drawPoseRectangle(panel, m, p, current.orientation, colour);
        if (type == 2 && output && output->globalPose)
            drawCovarianceEllipse(panel, m, p, output->globalPose->enuPositionCovariance);
    }

    if (ownShown && output && !trailOf(trails, 0).empty()) {
        const cv::Point2d p = m.pixel(output->pose.position);
        drawCovarianceEllipse(panel, m, p, output->positionCovariance);
        drawHeading(panel, m, p, output->pose.orientation, cv::Scalar(255, 255, 255), thick);
        drawPoseRectangle(panel, m, p, output->pose.orientation, black);
    }

    const int barColumn = C - 2 * margin;
    const double rc = usableHeight / 2 + margin;
    // The bar stands for g metres at the panel's scale, centred on the middle row, with end caps
    // 20 pixels wide. The number is left out for the 1 m step.
    const double half = g * m.h / 2;
    cv::line(panel, rounded(barColumn, rc + half), rounded(barColumn, rc - half), black, 1, cv::LINE_8);
    cv::line(panel, rounded(C - 30, rc + half), rounded(C - 50, rc + half), black, 1, cv::LINE_8);
    cv::line(panel, rounded(C - 30, rc - half), rounded(C - 50, rc - half), black, 1, cv::LINE_8);
    if (g >= 10) {
        cv::putText(panel, std::to_string(static_cast<long long>(g)), rounded(barColumn, rc), cv::FONT_HERSHEY_PLAIN,
            1.0, black, 1, cv::LINE_8);
    }

    if (ownShown && output) {
        for (const vexolan::FeaturePoint &point : output->pointCloud) {
            const cv::Point2d p = m.pixel(point.position);
            // Kind 5 has radius 0 and so shows as a dot, not as a small circle.
            cv::circle(panel, rounded(p.x, p.y), point.kind == 5 ? 0 : 2, pointColour(point.kind), 1, cv::LINE_8);
        }
    }
}

// Pairs the positions of two trails by time without interpolating. Both must be in time order,
// since j only moves forward, and one pose of the other trail may serve several reference poses.
// With reference times 0, 1, 2, 3 and other times 0.5, 1.5, 2.5, the overlap is 0.5 to 2.5, and
// the pairs are 1 with 1.5 and 2 with 2.5.
std::pair<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector3d>> matchTrailPositions(
    const std::vector<vexolan::Pose> &reference, const std::vector<vexolan::Pose> &other) {
    std::pair<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector3d>> pairs;
    if (reference.empty() || other.empty()) return pairs;
    const double start = std::max(reference.front().time, other.front().time);
    const double end = std::min(reference.back().time, other.back().time);
    std::size_t j = 0;
    for (const vexolan::Pose &pose : reference) {
        // Strictly inside the overlap, so reference poses at its very ends are left out.
        if (!(pose.time > start && pose.time < end)) continue;
        while (j < other.size() && other[j].time < pose.time) ++j;
        if (j == other.size()) break;
        pairs.first.push_back(toEigen(pose.position));
        pairs.second.push_back(toEigen(other[j].position));
    }
    return pairs;
}

// Moves the listed trails onto the reference trail by a shift and, in mode 1, a turn about the
// vertical axis; there is no scaling. A trail that shares no time span with the reference stays
// where it is, and so does everything when the reference is missing or empty.
void alignTrails(PoseTrails &trails, const TrailAlignment &alignment) {
    std::vector<int> types = alignment.types;
    std::sort(types.begin(), types.end());
    const std::vector<vexolan::Pose> reference = trailOf(trails, alignment.referenceType);
    for (int type : types) {
        if (type == alignment.referenceType) continue;
        auto found = trails.find(type);
        if (found == trails.end()) continue;
        std::vector<vexolan::Pose> &trail = found->second;
        auto [referencePositions, otherPositions] = matchTrailPositions(reference, trail);
        if (referencePositions.empty()) continue;
        Eigen::Vector3d referenceOffset = Eigen::Vector3d::Zero();
        Eigen::Vector3d otherOffset = Eigen::Vector3d::Zero();
        // Either the first pair is made to coincide, or the means of all pairs are.
        if (alignment.useFirstPair) {
            referenceOffset = referencePositions.front();
            otherOffset = otherPositions.front();
        } else {
            for (std::size_t i = 0; i < referencePositions.size(); ++i) {
                referenceOffset += referencePositions[i];
                otherOffset += otherPositions[i];
            }
            referenceOffset /= static_cast<double>(referencePositions.size());
            otherOffset /= static_cast<double>(otherPositions.size());
            if (alignment.flatOffset) {
                // With both heights zero the shift leaves z as it was. This applies to the means,
                // not to the first pair.
                referenceOffset.z() = 0;
                otherOffset.z() = 0;
            }
        }
        Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
        if (alignment.mode == 1) {
            double cosSum = 0;
            double sinSum = 0;
            int finite = 0;
            for (std::size_t i = 0; i < referencePositions.size(); ++i) {
                const Eigen::Vector3d r = referencePositions[i] - referenceOffset;
                const Eigen::Vector3d o = otherPositions[i] - otherOffset;
                // Dividing x + iy of the reference by that of the other gives the turn between
                // them as a complex number. For o = (1, 0) and r = (0, 2) the ratio is 2i, which
                // normalises to i, a quarter turn. Normalising gives near and far pairs the same
                // weight.
                std::complex<double> ratio = std::complex<double>(r.x(), r.y()) / std::complex<double>(o.x(), o.y());
                ratio /= std::abs(ratio);
                // A point that coincides with its offset has no direction and gives a non-finite
                // ratio. With useFirstPair this happens for the first pair itself.
                if (!std::isfinite(ratio.real()) || !std::isfinite(ratio.imag())) continue;
                cosSum += ratio.real();
                sinSum += ratio.imag();
                ++finite;
            }
            if (finite > 0) {
                // Averaging unit vectors avoids the jump at half a turn: 179 and -179 degrees
                // average to 180, not to 0.
                const double angle = std::atan2(sinSum / finite, cosSum / finite);
                rotation = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
            }
        }
        const Eigen::Quaterniond turn(rotation);
        for (vexolan::Pose &pose : trail) {
            const Eigen::Vector3d moved = rotation * (toEigen(pose.position) - otherOffset) + referenceOffset;
            pose.position = {moved.x(), moved.y(), moved.z()};
            // A zero quaternion is left alone so that it still marks a missing orientation.
            if (isZero(pose.orientation)) continue;
            // The turn goes on the left because it acts in world axes, after the pose's own
            // local-to-world rotation.
            const Eigen::Quaterniond q =
                turn * Eigen::Quaterniond(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                           pose.orientation.z);
            pose.orientation = {q.x(), q.y(), q.z(), q.w()};
        }
    }
}

// Needs a style and a trail for type 0, which the handler built by PoseHistoryHandler sets up. The
// history is locked just for the copies and the final store, not while drawing.
void drawPoseView(cv::Mat &target, const vexolan::VioOutput *output, PoseHistoryHandler &history, int option) {
    PoseTrailDisplaySettings settings = history.getDisplaySettings();
    PoseTrails trails = history.getTrails();
    const bool ownEnabled = settings.styles.at(0).enabled;
    // Stays valid while entries are added below, as std::map does not move its elements.
    const std::vector<vexolan::Pose> &own = trails.at(0);
    const bool hasOwn = !own.empty();
    if (hasOwn) {
        // Copied, because the loop below shifts the own trail as well and turns its first time
        // into 0.
        const double firstTime = own.front().time;
        const vexolan::Vector3d first = own.front().position;
        const vexolan::Vector3d last = own.back().position;
        const double span = own.back().time - firstTime;
        for (auto &[type, trail] : trails) {
            if (trail.empty()) continue;
            settings.styles.at(type).secondary = true;
            for (vexolan::Pose &pose : trail) pose.time -= firstTime;
        }
        // Adds an empty trail for styles that have none, so that drawTrailPanel finds them with
        // at().
        for (const auto &entry : settings.styles) trails[entry.first];
        const Eigen::Vector3d travelled = toEigen(last) - toEigen(first);
        // Waits for more than 1 m between the ends of the own trail, or more than 5 s, before
        // aligning. Once started, viewFlag keeps the alignment going even if the end comes back
        // near the start.
        const bool moved = travelled.squaredNorm() > 1 || std::abs(span) > 5;
        if (settings.viewMode == 0 && (settings.viewFlag || moved)) {
            TrailAlignment alignment;
            const auto shown = [&](int type) {
                const auto style = settings.styles.find(type);
                return style != settings.styles.end() && style->second.enabled && !trails[type].empty();
            };
            bool referenceFound = false;
            if (shown(2)) {
                // Type 8 is tried first; 7 becomes the reference when 8 is empty or switched off.
                for (int type : {8, 7}) {
                    if (trails[type].empty()) continue;
                    auto style = settings.styles.find(type);
                    if (style == settings.styles.end()) {
                        PoseTrailStyle created;
                        created.colour = {0, 0, 0, 0};
                        style = settings.styles.emplace(type, created).first;
                    }
                    if (!style->second.enabled) continue;
                    alignment.referenceType = type;
                    referenceFound = true;
                    break;
                }
            }
            // For this drawing trail 2 stands in for the own trail. Hiding type 0 also keeps it
            // out of the alignment, the bounds and the panels; the user's choice is put back
            // before the settings are stored.
            if (referenceFound) settings.styles.at(0).enabled = false;
            for (const auto &entry : settings.styles) {
                // Trail 2 stays in place when a GNSS reference is used. The reference may enter
                // the list, since alignTrails skips it.
                if (referenceFound && entry.first == 2) continue;
                if (shown(entry.first)) alignment.types.push_back(entry.first);
            }
            settings.viewFlag = true;
            if (!alignment.types.empty()) alignTrails(trails, alignment);
        }
    }

    target.setTo(background);
    const int W = target.cols;
    const int H = target.rows;
    const std::vector<cv::Rect> panels = poseViewPanels(W, H);
    // Taken in x-y for all three panels. The x-z panel can share them because the follow panels
    // read nothing but followSize.
    const TrailBounds bounds = computeTrailBounds(settings, trails, 0, 1);
    if (bounds.valid) {
        const int axes[3][2] = {{0, 1}, {0, 1}, {0, 2}};
        for (int i = 0; i < 3; ++i) {
            // A view into the target's pixels, so drawing on the panel changes the target. The
            // intersection keeps the rectangle inside the image.
            cv::Mat panel = target(panels[i] & cv::Rect(0, 0, W, H));
            drawTrailPanel(bounds, settings, trails, panel, output, axes[i][0], axes[i][1], i > 0, option);
        }
    }
    // Same formula as in poseViewPanels; the two must change together or the rules miss the panel
    // edges.
    const int u = (2 * H) / 3;
    const cv::Scalar rule(50, 50, 50);
    cv::line(target, cv::Point(W / 2, H), cv::Point(W / 2, u), rule, 1, cv::LINE_8);
    cv::line(target, cv::Point(W, u), cv::Point(0, u), rule, 1, cv::LINE_8);

    // Only the engine's own records carry the biases.
    if (const auto *record = dynamic_cast<const InternalAPI::Output *>(output)) {
        // The cast gives null for a null output too, so the bars are then left out.
        const int y0 = u / 2;
        const struct {
            vexolan::Vector3d value;
            double reference;
            double scale;
            cv::Scalar colour;
        } groups[] = {
            {record->accelerometerBias, 0, 1000, cv::Scalar(0, 0, 255)},
            {record->accelerometerTransform, 1, 20000, cv::Scalar(0, 255, 0)},
            {record->gyroscopeBias, 0, 5000, cv::Scalar(255, 0, 0)},
        };
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                const int x = 10 + 10 * i + 3 * j;
                // Deviation from the ideal value, scaled to pixels and drawn downwards when
                // positive. An accelerometer bias of 0.02, a scale factor of 1.001 and a gyroscope
                // bias of 0.004 each give 20 pixels.
                const double length = (axis(groups[i].value, j) - groups[i].reference) * groups[i].scale;
                cv::line(target, cv::Point(x, y0), rounded(x, y0 + length), groups[i].colour, 1 + option,
                    cv::LINE_8);
            }
        }
    }

    // Undoes the temporary hiding, which would otherwise be stored and switch the own trail off
    // for later drawings.
    settings.styles.at(0).enabled = ownEnabled;
    // Without own poses nothing in the settings was changed, so there is nothing to store.
    if (hasOwn) history.setDisplaySettings(settings);
}

} // namespace api
