#include "theia/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace theia {

Sampler::Sampler(const SampleConsensusParameters &parameters, int sampleSize)
    : rng_(parameters.rng ? parameters.rng : std::make_shared<RandomNumberGenerator>()),
      sampleSize_(sampleSize) {}

RandomSampler::RandomSampler(const SampleConsensusParameters &parameters, int sampleSize)
    : Sampler(parameters, sampleSize) {}

// Fewer data than a sample would draw from an empty index range.
bool RandomSampler::Initialize(int numData) {
    if (numData < sampleSize_) return false;
    permutation_.resize(numData);
    for (int i = 0; i < numData; ++i) permutation_[i] = i;
    return true;
}

bool RandomSampler::Sample(std::vector<int> *indices) {
    const int last = static_cast<int>(permutation_.size()) - 1;
    for (int i = 0; i < sampleSize_; ++i) {
        const int k = rng_->UniformInt(i, last);
        std::swap(permutation_[i], permutation_[k]);
        indices->push_back(permutation_[i]);
    }
    return true;
}

ProsacSampler::ProsacSampler(const SampleConsensusParameters &parameters, int sampleSize)
    : Sampler(parameters, sampleSize) {}

bool ProsacSampler::Initialize(int numData) {
    if (numData < sampleSize_ || sampleSize_ < 1) return false;
    numData_ = numData;
    ransacConvergenceIterations_ = 20000;
    kthSample_ = 1;
    return true;
}

namespace {

// Appends `count` distinct indices drawn uniformly from [0, range).
void drawDistinct(RandomNumberGenerator &rng, int count, int range, std::vector<int> *indices) {
    const std::size_t begin = indices->size();
    for (int drawn = 0; drawn < count; ++drawn) {
        int value;
        do {
            value = rng.UniformInt(0, range - 1);
        } while (std::find(indices->begin() + begin, indices->end(), value) != indices->end());
        indices->push_back(value);
    }
}

} // namespace

bool ProsacSampler::Sample(std::vector<int> *indices) {
    const int m = sampleSize_;
    const int numData = numData_;

    // Expected number of samples drawn only from the first m data.
    double t = ransacConvergenceIterations_;
    for (int i = 0; i < m; ++i) t = t * (m - i) / (numData - i);

    // Grow the prefix n at most once per sample number s, up to this sample.
    int n = m;
    double tPrime = 1.0;
    for (int s = 1; s <= kthSample_; ++s) {
        if (s > tPrime && n < numData) {
            const double tNext = t * (n + 1) / (n + 1 - m);
            tPrime += std::ceil(tNext - t);
            t = tNext;
            ++n;
        }
    }

    const std::size_t begin = indices->size();
    indices->reserve(begin + m);
    if (kthSample_ > tPrime) {
        drawDistinct(*rng_, m, n, indices);
    } else {
        // The newest datum of the prefix joins m - 1 data drawn from before it.
        drawDistinct(*rng_, m - 1, n - 1, indices);
        indices->push_back(n - 1);
    }
    if (static_cast<int>(indices->size() - begin) != m) return false;
    ++kthSample_;
    return true;
}

ExhaustiveSampler::ExhaustiveSampler(const SampleConsensusParameters &parameters, int sampleSize)
    : Sampler(parameters, sampleSize) {}

// The pair continues from where it stopped, unless fewer data no longer reach it.
bool ExhaustiveSampler::Initialize(int numData) {
    if (numData < 2) return false;
    if (j_ >= numData) {
        i_ = 0;
        j_ = 1;
    }
    numData_ = numData;
    return true;
}

bool ExhaustiveSampler::Sample(std::vector<int> *indices) {
    indices->push_back(i_);
    indices->push_back(j_);
    ++j_;
    if (j_ >= numData_) {
        ++i_;
        if (i_ >= numData_ - 1) i_ = 0;
        j_ = i_ + 1;
    }
    return true;
}

} // namespace theia
