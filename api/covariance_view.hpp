#ifndef VEXOLAN_API_COVARIANCE_VIEW_HPP
#define VEXOLAN_API_COVARIANCE_VIEW_HPP

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "api/internal_api.hpp"

namespace odometry {
struct TrackStatisticsGrids;
}

namespace api {

// R_ij = C_ij / sqrt(C_ii C_jj). A zero variance gives its row and column
// correlation 0 off the diagonal and 1 on it.
Eigen::MatrixXd covarianceToCorrelation(const Eigen::MatrixXd &covariance);

// The picture of a filter covariance: the first 47 state entries and the first
// three points from pointIndex on, ten pixels per entry, 0 black to 1 white.
// Magnitudes map log10 |C_ij| from -1 (black) to -12 (white); correlations show
// 1 - |R_ij|. Rules separate the state blocks, the trail poses and the points.
void drawCovarianceView(cv::Mat &out, const Eigen::MatrixXd &covariance, int pointIndex, bool correlation,
    const InternalAPI::DebugParameters *parameters);

// The image enlarged by scale (nearest neighbour) with black rules before each
// state block, each of the trail poses among the first `leading` entries, and
// each point after them. Without parameters only the enlargement.
void scaleAndRuleStateBlocks(cv::Mat &out, const cv::Mat &image, double scale, int leading,
    const InternalAPI::DebugParameters *parameters);

// Four bands, each grid divided by its largest entry: recent origins, recent
// losses, all origins, all losses, scaled to a fifth of the camera image, with
// white rules and labels.
void drawTrackStatisticsView(cv::Mat &out, const odometry::TrackStatisticsGrids &grids);

} // namespace api

#endif
