#ifndef VEXOLAN_THEIA_SAMPLER_HPP
#define VEXOLAN_THEIA_SAMPLER_HPP

#include "theia/random_number_generator.hpp"
#include "theia/sample_consensus_parameters.hpp"

#include <memory>
#include <vector>

namespace theia {

// Chooses the data indices of minimal samples for the sample-consensus loop.
class Sampler {
public:
    // Shares the parameters' random source, or makes a clock-seeded one when it is null.
    Sampler(const SampleConsensusParameters &parameters, int sampleSize);
    virtual ~Sampler() = default;

    // Prepares for N data; false when N is too small to draw a sample from.
    virtual bool Initialize(int numData) = 0;
    // Appends the indices of one minimal sample.
    virtual bool Sample(std::vector<int> *indices) = 0;

protected:
    // Random source, drawing from the calling thread's engine.
    std::shared_ptr<RandomNumberGenerator> rng_;
    // Number of indices in a minimal sample.
    int sampleSize_;
};

// Uniform samples by a partial Fisher-Yates shuffle of a permutation kept between samples.
class RandomSampler : public Sampler {
public:
    RandomSampler(const SampleConsensusParameters &parameters, int sampleSize);
    bool Initialize(int numData) override;
    bool Sample(std::vector<int> *indices) override;

private:
    // The index order that the shuffles keep permuting.
    std::vector<int> permutation_;
};

// Samples from a prefix of the data that grows on the PROSAC schedule; the caller
// sorts the data best first.
class ProsacSampler : public Sampler {
public:
    ProsacSampler(const SampleConsensusParameters &parameters, int sampleSize);
    bool Initialize(int numData) override;
    bool Sample(std::vector<int> *indices) override;

private:
    // Number of data.
    int numData_ = 0;
    // Number of samples over which the prefix grows to the whole data.
    int ransacConvergenceIterations_ = 20000;
    // Number of the next sample, from 1.
    int kthSample_ = 1;
};

// Walks through all index pairs in order and starts over; always two indices.
class ExhaustiveSampler : public Sampler {
public:
    ExhaustiveSampler(const SampleConsensusParameters &parameters, int sampleSize);
    bool Initialize(int numData) override;
    bool Sample(std::vector<int> *indices) override;

private:
    // Number of data.
    int numData_ = 0;
    // The next pair; kept across Initialize calls.
    int i_ = 0;
    int j_ = 1;
};

} // namespace theia

#endif
