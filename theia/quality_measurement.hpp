#ifndef VEXOLAN_THEIA_QUALITY_MEASUREMENT_HPP
#define VEXOLAN_THEIA_QUALITY_MEASUREMENT_HPP

#include <vector>

namespace theia {

// The cost of one hypothesis from its residuals; lower is better.
class QualityMeasurement {
public:
    explicit QualityMeasurement(double errorThreshold) : errorThreshold_(errorThreshold) {}
    virtual ~QualityMeasurement() = default;

    virtual bool Initialize() { return true; }
    // Appends, ascending, every index whose residual is strictly below the threshold
    // (NaN never is) without clearing the list, and returns the cost.
    virtual double Cost(const std::vector<double> &residuals, std::vector<int> *inliers) const = 0;

protected:
    // Residuals strictly below it are inliers.
    double errorThreshold_;
};

// Cost = number of outliers.
class InlierSupport : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double Cost(const std::vector<double> &residuals, std::vector<int> *inliers) const override;
};

// Cost = sum of the residuals truncated at the threshold (NaN counts as the threshold).
class MLEQualityMeasurement : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double Cost(const std::vector<double> &residuals, std::vector<int> *inliers) const override;
};

} // namespace theia

#endif
