/*
 * Draws filter covariances and track statistics as single-channel float pictures for debugging. A
 * covariance is first cut down to its leading entries plus a few points, optionally normalised to
 * correlations, mapped to one grey value per entry, and then enlarged and ruled by
 * scaleAndRuleStateBlocks. Track statistics go a separate way: four grids are stacked into one
 * image, enlarged and labelled. In both, rules are drawn after the enlargement so that they stay
 * one pixel wide.
 */
#include "api/covariance_view.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "odometry/ekf_state_layout.hpp"
#include "tracker/frame_visualization.hpp"

namespace api {
namespace {

// Leading state entries kept: the inertial blocks and the first trail poses.
constexpr int leadingEntries = 47;
constexpr int pointsShown = 3;
constexpr double pixelsPerEntry = 10;

// Paired by index with the bands array in drawTrackStatisticsView; reorder both together.
const char *const trackStatisticsViewNames[] = {"recent origin", "recent lost", "all origin", "all lost"};

} // namespace

Eigen::MatrixXd covarianceToCorrelation(const Eigen::MatrixXd &covariance) {
    const Eigen::Index n = covariance.rows();
    Eigen::VectorXd d(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double variance = covariance(i, i);
        // A zero, negative or NaN variance gets scale 0, which avoids a division by zero and
        // clears its row and column. Otherwise variances 4 and 9 with covariance 3 give 3 * 1/2 *
        // 1/3 = 0.5.
        d(i) = variance > 0 ? 1.0 / std::sqrt(variance) : 0.0;
    }
    Eigen::MatrixXd correlation = d.asDiagonal() * covariance * d.asDiagonal();
    // An entry without variance is still perfectly correlated with itself.
    for (Eigen::Index i = 0; i < n; ++i) {
        if (d(i) == 0.0) correlation(i, i) = 1.0;
    }
    return correlation;
}

void drawCovarianceView(cv::Mat &out, const Eigen::MatrixXd &covariance, int pointIndex, bool correlation,
    const InternalAPI::DebugParameters *parameters) {
    const int n = static_cast<int>(covariance.rows());
    const int k = std::min(n, leadingEntries);
    // Whole points only: with 200 entries and pointIndex 194, 6 / 3 = 2 points remain, so m is 6.
    int m = 3 * std::min(pointsShown, (n - pointIndex) / 3);
    // The points must fit after the leading entries, and a point index outside
    // the state leaves no point to show.
    if (m < 0 || k + m > n || pointIndex < 0) m = 0;
    Eigen::MatrixXd reduced = covariance;
    if (m > 0) {
        // Moves the points up against the leading entries. Rows and then columns must both move,
        // so that the points' own covariance ends up on the diagonal. The temporaries are needed
        // because source and target ranges can overlap.
        const Eigen::MatrixXd rows = reduced.middleRows(pointIndex, m);
        reduced.middleRows(k, m) = rows;
        const Eigen::MatrixXd columns = reduced.middleCols(pointIndex, m);
        reduced.middleCols(k, m) = columns;
    }
    const int s = k + m;
    const Eigen::MatrixXd shown = reduced.topLeftCorner(s, s);
    // Normalising after the cut changes nothing, since a correlation depends only on its own entry
    // and two variances.
    const Eigen::MatrixXd values = correlation ? covarianceToCorrelation(shown) : shown;

    cv::Mat image(s, s, CV_32FC1, cv::Scalar(0));
    for (int i = 0; i < s; ++i) {
        for (int j = 0; j < s; ++j) {
            if (correlation) {
                image.at<float>(i, j) = static_cast<float>(1.0 - std::abs(values(i, j)));
            } else {
                // A zero entry has logarithm minus infinity, which the clamp turns into -12, hence
                // white. An entry of 1e-6 gives 1 - 6 / 11, about 0.45.
                const double x = std::clamp(std::log10(std::abs(values(i, j))), -12.0, -1.0);
                image.at<float>(i, j) = static_cast<float>(1.0 - (x + 12.0) / 11.0);
            }
        }
    }
    scaleAndRuleStateBlocks(out, image, pixelsPerEntry, k, parameters);
}

void scaleAndRuleStateBlocks(cv::Mat &out, const cv::Mat &image, double scale, int leading,
    const InternalAPI::DebugParameters *parameters) {
    cv::resize(image, out, cv::Size(), scale, scale, cv::INTER_NEAREST);
    if (!parameters) return;
    const int s = image.rows;
    const odometry::EkfStateLayout layout(parameters->parameters);
    std::vector<int> separators;
    using odometry::EkfVariable;
    for (EkfVariable block : {EkfVariable::POS, EkfVariable::VEL, EkfVariable::ORI, EkfVariable::BGA,
             EkfVariable::BAA, EkfVariable::BAT, EkfVariable::SFT}) {
        separators.push_back(layout.index(block));
    }
    const int cam = layout.index(EkfVariable::CAM);
    // A trail pose takes 7 state entries and a point 3, hence the two step sizes.
    for (int d = cam; d >= 0 && d < leading; d += 7) separators.push_back(d);
    for (int d = leading; d < s; d += 3) separators.push_back(d);
    const int size = static_cast<int>(scale * s);
    for (int d : separators) {
        if (d < 0) continue;
        // A block that starts beyond the reduced picture gives a line outside the image, which
        // OpenCV clips away.
        const int at = static_cast<int>(scale * d);
        cv::line(out, cv::Point(0, at), cv::Point(size, at), cv::Scalar(0), 1, cv::LINE_8);
        cv::line(out, cv::Point(at, 0), cv::Point(at, size), cv::Scalar(0), 1, cv::LINE_8);
    }
}

void drawTrackStatisticsView(cv::Mat &out, const odometry::TrackStatisticsGrids &grids) {
    const int r = static_cast<int>(grids.allOrigin.rows());
    const int c = static_cast<int>(grids.allOrigin.cols());
    cv::Mat image(4 * r, c, CV_32FC1, cv::Scalar(0));
    const Eigen::MatrixXd *bands[] = {&grids.recentOrigin, &grids.recentLost, &grids.allOrigin, &grids.allLost};
    for (int b = 0; b < 4; ++b) {
        const Eigen::MatrixXd &grid = *bands[b];
        // A grid whose size differs from allOrigin's, or one without a positive entry, leaves its
        // band black.
        if (grid.rows() != r || grid.cols() != c || grid.size() == 0) continue;
        // Each band has its own maximum, so brightness cannot be compared between bands.
        const double mx = grid.maxCoeff();
        if (!(mx > 0)) continue;
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < c; ++j) image.at<float>(b * r + i, j) = static_cast<float>(grid(i, j) / mx);
    }
    // cv::resize raises an error on an empty source, so empty grids return an empty picture
    // instead.
    if (image.empty()) {
        out = cv::Mat();
        return;
    }
    cv::resize(image, out, cv::Size(), 0.2 * grids.cellWidth, 0.2 * grids.cellHeight, cv::INTER_NEAREST);
    const int q = out.rows / 4;
    for (int i = 1; i <= 3; ++i)
        cv::line(out, cv::Point(0, i * q), cv::Point(out.cols, i * q), cv::Scalar(1.0), 1, cv::LINE_8);
    for (int j = 0; j < 4; ++j) {
        cv::putText(out, trackStatisticsViewNames[j], cv::Point(10, j * q + 20), cv::FONT_HERSHEY_SIMPLEX, 0.5,
            cv::Scalar(1.0), 1, cv::LINE_8);
    }
}

} // namespace api
