#ifndef VEXOLAN_THEIA_SAMPLE_CONSENSUS_ESTIMATOR_HPP
#define VEXOLAN_THEIA_SAMPLE_CONSENSUS_ESTIMATOR_HPP

#include "theia/quality_measurement.hpp"
#include "theia/sample_consensus_parameters.hpp"
#include "theia/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace theia {

// Iteration bound of the sample-consensus loop: iterations for which an all-inlier
// sample of size k is drawn with probability 1 - exp(logFailureProbability) at inlier
// ratio r, clamped to the parameters' limits.
int ComputeSampleConsensusIterations(const SampleConsensusParameters &parameters, double sampleSize,
                                     double inlierRatio, double logFailureProbability);

// Makes the quality measurement that the parameters select.
std::unique_ptr<QualityMeasurement> CreateQualityMeasurement(const SampleConsensusParameters &parameters);

// The shared hypothesise-and-verify loop; the variants differ only in their sampler.
template <class ModelEstimator>
class SampleConsensusEstimator {
public:
    using Datum = typename ModelEstimator::Datum;
    using Model = typename ModelEstimator::Model;

    // Both are referenced, not copied, and must outlive the object.
    SampleConsensusEstimator(const SampleConsensusParameters &parameters, const ModelEstimator &estimator)
        : parameters_(&parameters), estimator_(&estimator) {}

    virtual bool Initialize() { return true; }
    virtual ~SampleConsensusEstimator() = default;

    // Fits the best model to the data; false only when the sampler refuses the data.
    // When no hypothesis wins, *bestModel keeps its entry value and is scored as it is.
    virtual bool Estimate(const std::vector<Datum> &data, Model *bestModel, SampleConsensusSummary *summary);

    // Takes the sampler and makes the quality measurement for the parameters' threshold.
    bool InitializeWithSampler(std::unique_ptr<Sampler> sampler) {
        sampler_ = std::move(sampler);
        qualityMeasurement_ = CreateQualityMeasurement(*parameters_);
        scoring_ = BoundedScoring(*estimator_, *qualityMeasurement_);
        return qualityMeasurement_->Initialize();
    }

    int ComputeMaxIterations(double sampleSize, double inlierRatio, double logFailureProbability) const {
        return ComputeSampleConsensusIterations(*parameters_, sampleSize, inlierRatio, logFailureProbability);
    }

protected:
    // Minimal sample size as the sampler takes it.
    int sampleSize() const { return static_cast<int>(estimator_->MinimalSampleSize()); }

    std::unique_ptr<Sampler> sampler_;
    std::unique_ptr<QualityMeasurement> qualityMeasurement_;
    const SampleConsensusParameters *parameters_;
    const ModelEstimator *estimator_;

private:
    // The form of the cost a hypothesis may be scored in datum by datum, stopping
    // early; OPAQUE when only full residual lists and Cost can score it. Stopping
    // once the partial cost reaches the best cost cannot change which hypothesis
    // wins: every further term is zero or more, and a sum of such terms, rounded,
    // never falls, so the full cost could not have been strictly below the best.
    static QualityMeasurement::Form BoundedScoring(const ModelEstimator &estimator,
                                                   const QualityMeasurement &quality) {
        const QualityMeasurement::Form form = quality.CostForm();
        if (!estimator.ResidualsAreNonNegative()) return QualityMeasurement::Form::OPAQUE;
        // A negative threshold would be a falling term of the truncated sum.
        if (form == QualityMeasurement::Form::TRUNCATED_SUM && !(quality.ErrorThreshold() >= 0.0)) {
            return QualityMeasurement::Form::OPAQUE;
        }
        return form;
    }

    // The cost of the hypothesis and its inlier count, both as Cost gives them; once
    // the partial cost reaches `bound` it returns that partial cost (not below `bound`)
    // and the count is not complete.
    double ScoreHypothesis(const std::vector<Datum> &data, const Model &hypothesis, double bound, int *inlierCount);

    QualityMeasurement::Form scoring_ = QualityMeasurement::Form::OPAQUE;
    // Work lists reused by every call, so iterations allocate nothing once grown.
    std::vector<int> sampleIndices_;
    std::vector<Model> hypotheses_;
    std::vector<int> hypothesisInliers_;
    std::vector<Datum> sampledData_;
    std::vector<double> residuals_;
    std::vector<double> finalResiduals_;
};

template <class ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::Estimate(const std::vector<Datum> &data, Model *bestModel,
                                                        SampleConsensusSummary *summary) {
    const int numData = static_cast<int>(data.size());
    summary->inliers.clear();
    if (!sampler_ || !sampler_->Initialize(numData)) return false;
    summary->numInputData = numData;

    const SampleConsensusParameters &parameters = *parameters_;
    const double logFailure = std::log(parameters.failureProbability);
    const double k = estimator_->MinimalSampleSize();

    int bound = parameters.maxIterations;
    if (parameters.minInlierRatio > 0) {
        bound = std::min(bound, ComputeMaxIterations(k, parameters.minInlierRatio, logFailure));
    }

    summary->numIterations = 0;
    double bestCost = std::numeric_limits<double>::max();
    if (bound > 0) {
        do {
            sampleIndices_.clear();
            if (sampler_->Sample(&sampleIndices_)) {
                sampledData_.resize(sampleIndices_.size());
                for (std::size_t i = 0; i < sampleIndices_.size(); ++i) sampledData_[i] = data[sampleIndices_[i]];
                hypotheses_.clear();
                if (estimator_->EstimateMinimal(sampledData_, &hypotheses_)) {
                    for (const Model &hypothesis : hypotheses_) {
                        int inlierCount = 0;
                        const double cost = ScoreHypothesis(data, hypothesis, bestCost, &inlierCount);
                        if (cost < bestCost) {
                            const double inlierRatio = static_cast<double>(inlierCount) / numData;
                            bestCost = cost;
                            *bestModel = hypothesis;
                            if (inlierRatio >= k / numData) {
                                bound = std::min(bound, ComputeMaxIterations(k, inlierRatio, logFailure));
                            }
                        }
                    }
                }
            }
            ++summary->numIterations;
        } while (summary->numIterations < bound);
    }

    estimator_->ResidualErrors(data, *bestModel, &finalResiduals_);
    qualityMeasurement_->Cost(finalResiduals_, &summary->inliers);
    const double finalRatio = static_cast<double>(summary->inliers.size()) / numData;
    summary->confidence = 1.0 - std::pow(1.0 - std::pow(finalRatio, k), summary->numIterations);
    return true;
}

template <class ModelEstimator>
double SampleConsensusEstimator<ModelEstimator>::ScoreHypothesis(const std::vector<Datum> &data,
                                                                 const Model &hypothesis, double bound,
                                                                 int *inlierCount) {
    const std::size_t n = data.size();
    int inliers = 0;
    double cost = 0.0;
    switch (scoring_) {
    case QualityMeasurement::Form::OUTLIER_COUNT: {
        const double threshold = qualityMeasurement_->ErrorThreshold();
        // Cost gives the size less the inliers, which is this count exactly.
        for (std::size_t i = 0; i < n; ++i) {
            if (estimator_->ResidualErrorOrAbove(data[i], hypothesis, threshold) < threshold) {
                ++inliers;
            } else if ((cost += 1.0) >= bound) {
                break;
            }
        }
        break;
    }
    case QualityMeasurement::Form::TRUNCATED_SUM: {
        const double threshold = qualityMeasurement_->ErrorThreshold();
        for (std::size_t i = 0; i < n; ++i) {
            const double residual = estimator_->ResidualErrorOrAbove(data[i], hypothesis, threshold);
            if (residual < threshold) {
                ++inliers;
                cost += residual;
            } else {
                cost += threshold;
            }
            if (cost >= bound) break;
        }
        break;
    }
    default:
        estimator_->ResidualErrors(data, hypothesis, &residuals_);
        hypothesisInliers_.clear();
        cost = qualityMeasurement_->Cost(residuals_, &hypothesisInliers_);
        inliers = static_cast<int>(hypothesisInliers_.size());
        break;
    }
    *inlierCount = inliers;
    return cost;
}

// Uniformly random minimal samples.
template <class ModelEstimator>
class Ransac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool Initialize() override {
        return this->InitializeWithSampler(std::make_unique<RandomSampler>(*this->parameters_, this->sampleSize()));
    }
};

// Samples from a growing prefix of data sorted best first.
template <class ModelEstimator>
class Prosac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool Initialize() override {
        return this->InitializeWithSampler(std::make_unique<ProsacSampler>(*this->parameters_, this->sampleSize()));
    }
};

// Walks through the index pairs in order.
template <class ModelEstimator>
class ExhaustiveRansac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool Initialize() override {
        return this->InitializeWithSampler(
            std::make_unique<ExhaustiveSampler>(*this->parameters_, this->sampleSize()));
    }
};

// Prints the standard-error warning of a failed initialisation.
void ReportSampleConsensusInitializeFailure();

// Builds and initialises the variant for the method; the object is returned even
// when its initialisation fails (after a warning on standard error).
template <class ModelEstimator>
std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> CreateSampleConsensusEstimator(
    SampleConsensusMethod method, const SampleConsensusParameters &parameters, const ModelEstimator &estimator) {
    std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> result;
    switch (method) {
    case PROSAC:
        result = std::make_unique<Prosac<ModelEstimator>>(parameters, estimator);
        break;
    case EXHAUSTIVE:
        result = std::make_unique<ExhaustiveRansac<ModelEstimator>>(parameters, estimator);
        break;
    default:
        result = std::make_unique<Ransac<ModelEstimator>>(parameters, estimator);
        break;
    }
    if (!result->Initialize()) ReportSampleConsensusInitializeFailure();
    return result;
}

} // namespace theia

#endif
