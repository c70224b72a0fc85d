#ifndef VEXOLAN_THEIA_SAMPLE_CONSENSUS_PARAMETERS_HPP
#define VEXOLAN_THEIA_SAMPLE_CONSENSUS_PARAMETERS_HPP

#include <climits>
#include <memory>
#include <vector>

namespace theia {

class RandomNumberGenerator;

// Settings of one sample-consensus estimator; the caller owns the record and it
// must outlive every estimator built from it.
struct SampleConsensusParameters {
    // Random source of the sampler; when null the sampler makes its own clock-seeded one.
    std::shared_ptr<RandomNumberGenerator> rng;
    // A datum is an inlier when its residual is strictly below this value.
    double errorThreshold = -1.0;
    // Accepted probability that no all-inlier sample is drawn.
    double failureProbability = 0.01;
    // When positive, the iteration bound before the first hypothesis is the bound for this ratio.
    double minInlierRatio = 0.0;
    // Floor of every computed iteration bound.
    int minIterations = 100;
    // Hard ceiling of the number of iterations.
    int maxIterations = INT_MAX;
    // Score with the truncated residual sum instead of the outlier count.
    bool useMle = false;
    // Compute the iteration bound as if each sample held one datum more.
    bool extraSampleInBound = false;
};

// The outcome of one Estimate call.
struct SampleConsensusSummary {
    // Indices of the final inliers into the data, ascending.
    std::vector<int> inliers;
    // Number of data given to Estimate.
    int numInputData = 0;
    // Iterations run, failed samples and failed estimates included.
    int numIterations = 0;
    // 1 - (1 - r^k)^numIterations with r the final inlier ratio and k the minimal sample size.
    double confidence = 0.0;
};

// How minimal samples are drawn; any other value selects RANSAC.
enum SampleConsensusMethod {
    RANSAC = 0,
    PROSAC = 1,
    EXHAUSTIVE = 3,
};

} // namespace theia

#endif
