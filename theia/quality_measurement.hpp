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

    // How Cost sums its terms, for callers that score residuals one at a time.
    enum class Form {
        // Only Cost knows.
        OPAQUE,
        // One per residual not strictly below the threshold.
        OUTLIER_COUNT,
        // Each residual strictly below the threshold, else the threshold, in index order.
        TRUNCATED_SUM,
    };
    virtual Form CostForm() const { return Form::OPAQUE; }
    double ErrorThreshold() const { return errorThreshold_; }

protected:
    // Residuals strictly below it are inliers.
    double errorThreshold_;
};

// Cost = number of outliers.
class InlierSupport : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double Cost(const std::vector<double> &residuals, std::vector<int> *inliers) const override;
    Form CostForm() const override { return Form::OUTLIER_COUNT; }
};

// Cost = sum of the residuals truncated at the threshold (NaN counts as the threshold).
class MLEQualityMeasurement : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double Cost(const std::vector<double> &residuals, std::vector<int> *inliers) const override;
    Form CostForm() const override { return Form::TRUNCATED_SUM; }
};

} // namespace theia

#endif
