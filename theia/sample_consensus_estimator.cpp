/*
 * Derives from the settings what the sampling loop runs on: its iteration bound and its cost
 * measure.
 */
#include "theia/sample_consensus_estimator.hpp"

#include "util/error.hpp"

namespace theia {

int ComputeSampleConsensusIterations(const SampleConsensusParameters &parameters, double sampleSize,
                                     double inlierRatio, double logFailureProbability) {
    if (inlierRatio == 1.0) return parameters.minIterations;
    // At ratio 0.5 and failure probability 0.01, a sample size of 5 gives 145 iterations; counting
    // one datum more gives 292.
    if (parameters.extraSampleInBound) sampleSize += 1.0;
    // The epsilon keeps the divisor away from zero when r^k underflows against 1.
    double n = logFailureProbability /
               (std::log(1.0 - std::pow(inlierRatio, sampleSize)) - std::numeric_limits<double>::epsilon());
    if (n > parameters.maxIterations) n = parameters.maxIterations;
    // The floor is applied last, so it wins over a smaller maxIterations, and the negated test
    // sends NaN to it as well.
    if (!(n > parameters.minIterations)) n = parameters.minIterations;
    return static_cast<int>(n);
}

std::unique_ptr<QualityMeasurement> CreateQualityMeasurement(const SampleConsensusParameters &parameters) {
    if (parameters.useMle) return std::make_unique<MLEQualityMeasurement>(parameters.errorThreshold);
    return std::make_unique<InlierSupport>(parameters.errorThreshold);
}

void ReportSampleConsensusInitializeFailure() {
    util::warn("Could not initialize ransac estimator for estimating two view reconstructions");
}

} // namespace theia
