/*
 * Scores residuals as one cost, lower being better, and appends the index of each residual
 * strictly below the threshold to the inlier list.
 */
#include "theia/quality_measurement.hpp"

namespace theia {

double InlierSupport::Cost(const std::vector<double> &residuals, std::vector<int> *inliers) const {
    const std::size_t begin = inliers->size();
    inliers->reserve(begin + residuals.size());
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        if (residuals[i] < errorThreshold_) inliers->push_back(static_cast<int>(i));
    }
    // With a list that is empty on entry, five residuals with three inliers cost 2.
    return static_cast<double>(residuals.size()) - static_cast<double>(inliers->size());
}

double MLEQualityMeasurement::Cost(const std::vector<double> &residuals, std::vector<int> *inliers) const {
    inliers->reserve(inliers->size() + residuals.size());
    double cost = 0.0;
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        if (residuals[i] < errorThreshold_) {
            inliers->push_back(static_cast<int>(i));
            cost += residuals[i];
        } else {
            // Capping an outlier at the threshold bounds its influence: with threshold 4,
            // residuals 1, 3 and 9 cost 1 + 3 + 4 = 8.
            cost += errorThreshold_;
        }
    }
    return cost;
}

} // namespace theia
