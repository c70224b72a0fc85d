/*
 * Tests the sample consensus loop, its iteration bound and its cost measures on scalar data, where
 * the right answer can be worked out by hand. Small estimators propose constants as models; the
 * loop draws samples, asks the estimator for hypotheses, scores them against the threshold and
 * returns the best model with a summary of the run. The loop works on the settings and estimator
 * objects that a test passes in, so a test can change settings between calls or read call counters
 * afterwards, and both must outlive the loop.
 */
#include "theia/estimator.hpp"
#include "theia/quality_measurement.hpp"
#include "theia/random_number_generator.hpp"
#include "theia/sample_consensus_estimator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using theia::SampleConsensusParameters;
using theia::SampleConsensusSummary;

// Fits a constant to scalar data: each sample proposes its first value.
class ConstantEstimator : public theia::Estimator<double, double> {
public:
    double MinimalSampleSize() const override { return 1.0; }
    // Only the first datum of the sample is used, so the estimator also works when a sampler
    // delivers more indices than MinimalSampleSize, as the exhaustive one does with its pairs.
    bool EstimateMinimal(const std::vector<double> &data, std::vector<double> *models) const override {
        models->push_back(data[0]);
        return true;
    }
    // The residual is a squared distance and the error threshold is compared with it as it stands:
    // 0.5 accepts data within about 0.707 of the model.
    double ResidualError(const double &datum, const double &model) const override {
        return (datum - model) * (datum - model);
    }
};

// Proposes the hypotheses of a script, one list per sample, and counts calls.
class ScriptedEstimator : public theia::Estimator<double, double> {
public:
    // The script must hold at least one step, since EstimateMinimal takes the call number modulo
    // its size. {{}} is a script of one empty step, which makes each estimate fail.
    ScriptedEstimator(double sampleSize, std::vector<std::vector<double>> script)
        : sampleSize_(sampleSize), script_(std::move(script)) {}
    double MinimalSampleSize() const override { return sampleSize_; }
    bool EstimateMinimal(const std::vector<double> &, std::vector<double> *models) const override {
        const std::vector<double> &step = script_[calls_ % script_.size()];
        ++calls_;
        models->insert(models->end(), step.begin(), step.end());
        return !step.empty();
    }
    // Plain distance, not squared: at the threshold 0.5 a datum counts when it lies less than 0.5
    // from the model.
    double ResidualError(const double &datum, const double &model) const override { return std::abs(datum - model); }
    int calls() const { return calls_; }

private:
    double sampleSize_;
    std::vector<std::vector<double>> script_;
    // Mutable because EstimateMinimal is const. Tests read it through the object they passed in,
    // which works because the loop uses that object and not a copy.
    mutable int calls_ = 0;
};

// A constant fitted to scalar data that counts its residuals and says, as asked,
// whether they are never negative (which lets the loop stop scoring early).
class CountingEstimator : public ConstantEstimator {
public:
    explicit CountingEstimator(bool nonNegative) : nonNegative_(nonNegative) {}
    double ResidualError(const double &datum, const double &model) const override {
        ++residuals_;
        return ConstantEstimator::ResidualError(datum, model);
    }
    // With non-negative residuals a partial cost can only grow, so a hypothesis that can no longer
    // beat the best may be dropped. The flag changes how much is scored, not the residual values.
    bool ResidualsAreNonNegative() const override { return nonNegative_; }
    long residuals() const { return residuals_; }

private:
    bool nonNegative_;
    mutable long residuals_ = 0;
};

SampleConsensusParameters baseParameters() {
    SampleConsensusParameters parameters;
    // Constructing the generator restarts the random stream of the calling thread, so calling this
    // function again replays the same draws.
    parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    parameters.errorThreshold = 0.5;
    return parameters;
}

// 60 values near 5 (inliers at the threshold 0.5) followed by 40 spread far apart.
std::vector<double> constantAmongOutliers() {
    std::vector<double> data;
    for (int i = 0; i < 60; ++i) data.push_back(5.0 + 0.01 * (i % 7));
    // These run from -100 to 290. The closest to the cluster 5.00 to 5.06 are 0 and 10, whose
    // squared distances exceed 24, so a model taken from the cluster has exactly the first 60
    // indices as inliers.
    for (int i = 0; i < 40; ++i) data.push_back(-100.0 + 10.0 * i);
    return data;
}

struct BoundCase {
    double sampleSize, inlierRatio, failureProbability;
    int minIterations, maxIterations;
    bool extraSample;
    int expected;
};

// The bound is log(failure) / log(1 - ratio^k), cut to a whole number and then held by floor and
// ceiling. For k = 3, ratio 0.5 and failure 0.01 that is -4.605 / -0.1335 = 34.49, so 34; the
// extra datum makes k = 4 and gives 71.36, so 71. The row expecting 9205 comes from 9205.7, which
// shows that the fraction is dropped, not rounded.
TEST(SampleConsensusEstimator, IterationBounds) {
    const int kMax = std::numeric_limits<int>::max();
    const BoundCase cases[] = {
        {3, 0.5, 0.01, 0, kMax, false, 34},
        {3, 0.5, 0.01, 100, kMax, false, 100},
        {3, 0.5, 0.01, 0, kMax, true, 71},
        {3, 0.1, 1e-4, 100, kMax, false, 9205},
        {3, 1.0, 1e-4, 7, kMax, false, 7},     // ratio 1: the floor
        {3, 0.0, 1e-4, 7, 1234, false, 1234},  // ratio 0: the ceiling
        {3, 0.5, 1.0, 7, 1234, false, 7},      // certain failure: the floor
        {3, 0.5, 0.0, 7, 1234, false, 1234},   // no failure allowed: the ceiling
        {3, 0.1, 1e-4, 500, 50, false, 500},   // the floor wins over the ceiling
    };
    for (const BoundCase &c : cases) {
        SampleConsensusParameters parameters;
        parameters.minIterations = c.minIterations;
        parameters.maxIterations = c.maxIterations;
        parameters.extraSampleInBound = c.extraSample;
        ConstantEstimator estimator;
        theia::Ransac<ConstantEstimator> ransac(parameters, estimator);
        EXPECT_EQ(ransac.ComputeMaxIterations(c.sampleSize, c.inlierRatio, std::log(c.failureProbability)),
                  c.expected)
            << c.sampleSize << " " << c.inlierRatio << " " << c.failureProbability;
    }
}

TEST(QualityMeasurement, InlierCountAndTruncatedCost) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An inlier must lie strictly below the threshold 1.0: 0.1, 0.99 and 0.0 count, while 1.0
    // itself, NaN and 3.0 do not.
    const std::vector<double> residuals = {0.1, 1.0, 0.99, nan, 3.0, 0.0};
    theia::InlierSupport support(1.0);
    theia::MLEQualityMeasurement mle(1.0);
    std::vector<int> inliers = {42};
    // The cost is the number of residuals minus the length of the inlier list. The list already
    // holds 42, so three new inliers make it four long and the cost 2; the plain outlier count, 3,
    // needs an empty list on entry.
    EXPECT_EQ(support.Cost(residuals, &inliers), 6.0 - 4.0);
    EXPECT_EQ(inliers, (std::vector<int>{42, 0, 2, 5})) << "appends, does not clear";
    inliers.clear();
    // A residual costs its own value up to the threshold. NaN costs the full 1.0 like other
    // outliers; added as it is, it would turn the whole sum into NaN.
    EXPECT_DOUBLE_EQ(mle.Cost(residuals, &inliers), 0.1 + 1.0 + 0.99 + 1.0 + 1.0 + 0.0);
    EXPECT_EQ(inliers, (std::vector<int>{0, 2, 5}));
    EXPECT_EQ(mle.Cost({}, &inliers), 0.0);
}

TEST(SampleConsensusEstimator, RansacFindsTheConstantAmongOutliers) {
    const std::vector<double> data = constantAmongOutliers();
    for (bool useMle : {false, true}) {
        SampleConsensusParameters parameters = baseParameters();
        parameters.useMle = useMle;
        parameters.minIterations = 5;
        parameters.maxIterations = 1000;
        ConstantEstimator estimator;
        auto ransac = theia::CreateSampleConsensusEstimator(theia::RANSAC, parameters, estimator);
        double model = 0.0;
        SampleConsensusSummary summary;
        // Leftover entries check that Estimate replaces the list instead of appending to it.
        summary.inliers = {7, 7};
        ASSERT_TRUE(ransac->Estimate(data, &model, &summary));
        EXPECT_NEAR(model, 5.03, 0.04);
        std::vector<int> expectedInliers;
        for (int i = 0; i < 60; ++i) expectedInliers.push_back(i);
        EXPECT_EQ(summary.inliers, expectedInliers);
        EXPECT_EQ(summary.numInputData, 100);
        // The bound shrinks to the one of the best ratio, 0.6, but never below the floor.
        EXPECT_GE(summary.numIterations, 5);
        EXPECT_LE(summary.numIterations, 1 + ransac->ComputeMaxIterations(1.0, 0.6, std::log(0.01)));
        // The confidence is the chance that at least one sample held only inliers. A one-datum
        // sample misses with 1 - 0.6 = 0.4, so five iterations give 1 - 0.4^5 = 0.98976.
        EXPECT_DOUBLE_EQ(summary.confidence, 1.0 - std::pow(0.4, summary.numIterations));
    }
}

// The measurement copies the threshold when it is made, while the bound settings are
// read at every call; the extra datum enlarges the bound but not the confidence.
TEST(SampleConsensusEstimator, ThresholdIsFixedAtCreationAndConfidenceIgnoresTheExtraDatum) {
    const std::vector<double> data = constantAmongOutliers();
    SampleConsensusParameters parameters = baseParameters();
    parameters.minIterations = 0;
    parameters.maxIterations = 1000;
    ConstantEstimator estimator;
    auto ransac = theia::CreateSampleConsensusEstimator(theia::RANSAC, parameters, estimator);
    // A threshold of 1e9 would take in all 100 data, so finding 60 inliers shows that the value
    // from creation is still in force.
    parameters.errorThreshold = 1e9;
    parameters.extraSampleInBound = true;
    double model = 0.0;
    SampleConsensusSummary summary;
    ASSERT_TRUE(ransac->Estimate(data, &model, &summary));
    EXPECT_EQ(summary.inliers.size(), 60u) << "the threshold of creation, 0.5, still decides";
    // Ratio 0.6 with the sample size raised from 1 to 2 bounds the run at 10 iterations.
    EXPECT_EQ(ransac->ComputeMaxIterations(1.0, 0.6, std::log(0.01)), 10);
    EXPECT_LE(summary.numIterations, 10);
    // The true sample size 1 counts here, so the chance of a miss is 0.4 and not the 1 - 0.6^2 =
    // 0.64 used for the bound.
    EXPECT_DOUBLE_EQ(summary.confidence, 1.0 - std::pow(1.0 - 0.6, summary.numIterations));
}

TEST(SampleConsensusEstimator, SamplerRefusalLeavesTheResultUntouched) {
    SampleConsensusParameters parameters = baseParameters();
    ScriptedEstimator estimator(3.0, {{1.0}});
    auto ransac = theia::CreateSampleConsensusEstimator(theia::RANSAC, parameters, estimator);
    double model = 9.0;
    SampleConsensusSummary summary;
    summary.inliers = {1};
    summary.numInputData = 17;
    summary.numIterations = 18;
    summary.confidence = 0.25;
    // Two data cannot fill a sample of three, so Estimate returns false before it asks for a
    // hypothesis. Only the inlier list is emptied; the model and the other fields keep the marker
    // values set above.
    EXPECT_FALSE(ransac->Estimate({1.0, 2.0}, &model, &summary));
    EXPECT_TRUE(summary.inliers.empty());
    EXPECT_EQ(summary.numInputData, 17);
    EXPECT_EQ(summary.numIterations, 18);
    EXPECT_EQ(summary.confidence, 0.25);
    EXPECT_EQ(model, 9.0);
    EXPECT_EQ(estimator.calls(), 0);
}

TEST(SampleConsensusEstimator, FailedEstimatesCountAndTheEntryModelIsScored) {
    SampleConsensusParameters parameters = baseParameters();
    parameters.minIterations = 1;
    parameters.maxIterations = 37;
    ScriptedEstimator estimator(1.0, {{}});
    auto ransac = theia::CreateSampleConsensusEstimator(theia::RANSAC, parameters, estimator);
    double model = 2.0;
    SampleConsensusSummary summary;
    // A failed estimate still uses up an iteration, and without a hypothesis the bound stays at
    // the ceiling of 37. The caller's model 2.0 is then scored: its residuals 1.0, 0.2, 0.3 and
    // 2.0 leave data 1 and 2 under the threshold.
    ASSERT_TRUE(ransac->Estimate({1.0, 2.2, 2.3, 4.0}, &model, &summary));
    EXPECT_EQ(summary.numIterations, 37);
    EXPECT_EQ(estimator.calls(), 37);
    EXPECT_EQ(model, 2.0);
    EXPECT_EQ(summary.inliers, (std::vector<int>{1, 2}));
}

TEST(SampleConsensusEstimator, ZeroBoundRunsNoIteration) {
    SampleConsensusParameters parameters = baseParameters();
    parameters.maxIterations = 0;
    ScriptedEstimator estimator(1.0, {{1.0}});
    auto ransac = theia::CreateSampleConsensusEstimator(theia::RANSAC, parameters, estimator);
    double model = 3.0;
    SampleConsensusSummary summary;
    // No sample is drawn, yet the call succeeds and scores the entry model 3.0. The confidence is
    // 1 - (1 - ratio)^0 = 0, whatever the ratio.
    ASSERT_TRUE(ransac->Estimate({3.0, 3.1, 9.0}, &model, &summary));
    EXPECT_EQ(summary.numIterations, 0);
    EXPECT_EQ(estimator.calls(), 0);
    EXPECT_EQ(summary.inliers, (std::vector<int>{0, 1}));
    EXPECT_EQ(summary.confidence, 0.0);
}

TEST(SampleConsensusEstimator, TiesKeepTheFirstAndFewInliersDoNotShrinkTheBound) {
    SampleConsensusParameters parameters = baseParameters();
    parameters.minIterations = 0;
    parameters.maxIterations = 40;
    // 1.0 and 1.2 both have the inliers {0, 1}; 50.0 has one inlier, fewer than the sample size 2.
    ScriptedEstimator estimator(2.0, {{50.0}, {1.0, 1.2}, {1.2}});
    auto ransac = theia::CreateSampleConsensusEstimator(theia::RANSAC, parameters, estimator);
    double model = -1.0;
    SampleConsensusSummary summary;
    const std::vector<double> data = {1.0, 1.2, 20.0, 30.0, 50.0, 60.0};
    ASSERT_TRUE(ransac->Estimate(data, &model, &summary));
    // A later hypothesis must be strictly better to replace the best, so 1.0 stays although 1.2
    // ties with it repeatedly.
    EXPECT_EQ(model, 1.0);
    EXPECT_EQ(summary.inliers, (std::vector<int>{0, 1}));
    // Ratio 2/6 at k = 2 and failure 0.01 gives 39 iterations.
    EXPECT_EQ(summary.numIterations, ransac->ComputeMaxIterations(2.0, 2.0 / 6.0, std::log(0.01)));
    EXPECT_EQ(summary.numIterations, 39);

    // With only the one-inlier hypothesis the bound stays at the ceiling.
    ScriptedEstimator lonely(2.0, {{50.0}});
    auto second = theia::CreateSampleConsensusEstimator(theia::RANSAC, parameters, lonely);
    ASSERT_TRUE(second->Estimate(data, &model, &summary));
    // The model enters this run as 1.0, which has two inliers, and still gives way to 50.0 with
    // one: the entry model does not compete with the hypotheses.
    EXPECT_EQ(model, 50.0);
    EXPECT_EQ(summary.numIterations, 40);
}

TEST(SampleConsensusEstimator, MinInlierRatioBoundsTheStartAndFloorAboveCeilingStopsAtCeiling) {
    SampleConsensusParameters parameters = baseParameters();
    // The minimum ratio bounds the run before any hypothesis exists: 0.5 with k = 3 gives 34, as
    // in the first row of IterationBounds. The estimator always fails, so nothing changes that
    // bound later.
    parameters.minInlierRatio = 0.5;
    parameters.minIterations = 0;
    parameters.failureProbability = 0.01;
    ScriptedEstimator estimator(3.0, {{}});
    auto ransac = theia::CreateSampleConsensusEstimator(theia::RANSAC, parameters, estimator);
    double model = 0.0;
    SampleConsensusSummary summary;
    const std::vector<double> data(10, 0.0);
    ASSERT_TRUE(ransac->Estimate(data, &model, &summary));
    EXPECT_EQ(summary.numIterations, 34);

    // Settings are read at every call: a floor above the ceiling still stops at the ceiling.
    parameters.minIterations = 60;
    // ComputeMaxIterations lets the floor win and would answer 60 here, yet the run ends at the
    // ceiling of 12.
    parameters.maxIterations = 12;
    ASSERT_TRUE(ransac->Estimate(data, &model, &summary));
    EXPECT_EQ(summary.numIterations, 12);
}

struct ScoringCase {
    theia::SampleConsensusMethod method;
    bool useMle;
    double threshold;
    int maxIterations;
};

// Scoring a hypothesis datum by datum and stopping once it cannot beat the best
// must give the model, inliers, iteration count and confidence of full scoring.
TEST(SampleConsensusEstimator, StoppingScoringEarlyKeepsTheOutcome) {
    std::vector<double> data = constantAmongOutliers();
    // Near misses of the inliers, exact ties and a residual of NaN.
    for (int i = 0; i < 20; ++i) data.push_back(5.0 + 0.04 * i);
    // The values 5.00 to 5.76 added above straddle the threshold: seen from 5.0, 5.68 has the
    // residual 0.4624 and is an inlier, 5.72 has 0.5184 and is not.
    data.push_back(5.0);
    data.push_back(std::numeric_limits<double>::quiet_NaN());
    // A threshold of 0.0 leaves no inliers, since a residual must be strictly below it, so the
    // hypotheses all tie and the first must win in both runs.
    const ScoringCase cases[] = {
        {theia::RANSAC, true, 0.5, 200},   {theia::RANSAC, false, 0.5, 200}, {theia::RANSAC, true, 0.0, 50},
        {theia::RANSAC, false, 0.0, 50},   {theia::RANSAC, true, 1e-3, 300}, {theia::RANSAC, true, 1e4, 80},
        {theia::PROSAC, true, 0.5, 200},   {theia::PROSAC, false, 1e-3, 300},
        {theia::EXHAUSTIVE, true, 0.5, 150}, {theia::EXHAUSTIVE, false, 0.1, 150},
    };
    long fullResiduals = 0, boundedResiduals = 0;
    for (const ScoringCase &c : cases) {
        double models[2];
        SampleConsensusSummary summaries[2];
        for (const bool bounded : {false, true}) {
            // Fresh settings reseed the random source, so both runs draw the same samples.
            SampleConsensusParameters parameters = baseParameters();
            parameters.useMle = c.useMle;
            parameters.errorThreshold = c.threshold;
            parameters.minIterations = 20;
            parameters.maxIterations = c.maxIterations;
            // Declared before consensus, and so destroyed after it, because the loop keeps using
            // it.
            CountingEstimator estimator(bounded);
            auto consensus = theia::CreateSampleConsensusEstimator(c.method, parameters, estimator);
            models[bounded] = -7.0;
            ASSERT_TRUE(consensus->Estimate(data, &models[bounded], &summaries[bounded]));
            (bounded ? boundedResiduals : fullResiduals) += estimator.residuals();
        }
        const std::string label = std::to_string(c.method) + (c.useMle ? " truncated " : " count ") +
                                  std::to_string(c.threshold);
        EXPECT_EQ(models[1], models[0]) << label;
        EXPECT_EQ(summaries[1].inliers, summaries[0].inliers) << label;
        EXPECT_EQ(summaries[1].numIterations, summaries[0].numIterations) << label;
        EXPECT_EQ(summaries[1].confidence, summaries[0].confidence) << label;
    }
    EXPECT_LT(boundedResiduals, fullResiduals) << "losing hypotheses stop being scored early";
}

TEST(SampleConsensusEstimator, ExhaustiveAndProsacVariants) {
    SampleConsensusParameters parameters = baseParameters();
    parameters.minIterations = 0;
    parameters.maxIterations = 6;
    ConstantEstimator estimator;
    // The first datum is the outlier. The exhaustive pairs (0, 1), (0, 2) and (0, 3) all propose
    // 4.0, and only the fourth, (1, 2), proposes 1.0. The ratio 1/4 of 4.0 would allow 16
    // iterations, so the ceiling of 6 holds and the fourth pair is reached.
    const std::vector<double> data = {4.0, 1.0, 1.1, 1.2};
    for (theia::SampleConsensusMethod method : {theia::EXHAUSTIVE, theia::PROSAC,
                                                static_cast<theia::SampleConsensusMethod>(2)}) {
        auto consensus = theia::CreateSampleConsensusEstimator(method, parameters, estimator);
        double model = 0.0;
        SampleConsensusSummary summary;
        ASSERT_TRUE(consensus->Estimate(data, &model, &summary));
        EXPECT_NEAR(model, 1.1, 0.11);
        EXPECT_EQ(summary.inliers, (std::vector<int>{1, 2, 3}));
    }
}

// The failure of an initialisation is a warning on standard error; standard
// output carries a run's output lines alone. A sound creation says nothing.
TEST(SampleConsensusEstimator, InitializationFailureIsWarnedOnStandardError) {
    // Reading a captured stream also ends its capture, so the second half of the test has to start
    // new ones.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    theia::ReportSampleConsensusInitializeFailure();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vexolan WARN: Could not initialize ransac estimator for estimating two view reconstructions\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const SampleConsensusParameters parameters = baseParameters();
    ConstantEstimator estimator;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NE(theia::CreateSampleConsensusEstimator(theia::RANSAC, parameters, estimator), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
