#ifndef VEXOLAN_TRACKER_SAMPLE_CONSENSUS_SETTINGS_HPP
#define VEXOLAN_TRACKER_SAMPLE_CONSENSUS_SETTINGS_HPP

#include <memory>

#include "theia/random_number_generator.hpp"
#include "theia/sample_consensus_parameters.hpp"

namespace tracker {

// The settings of one of the tracker's sample-consensus checks. Making the
// random source reseeds the calling thread's engine with the seed, so every
// check built on a thread starts from the same state.
inline theia::SampleConsensusParameters makeSampleConsensusParameters(int seed, double errorThreshold,
    double failureProbability, int maxIterations, int minIterations, bool useMle, double minInlierRatio) {
    theia::SampleConsensusParameters result;
    result.rng = std::make_shared<theia::RandomNumberGenerator>(seed);
    result.errorThreshold = errorThreshold;
    result.failureProbability = failureProbability;
    result.maxIterations = maxIterations;
    result.minIterations = minIterations;
    result.useMle = useMle;
    result.minInlierRatio = minInlierRatio;
    result.extraSampleInBound = false;
    return result;
}

} // namespace tracker

#endif
