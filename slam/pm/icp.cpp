/*
 * Aligns one cloud to another and supplies a default set of modules. A call filters copies of both
 * clouds, shifts them so that the reference's mean is the origin, and indexes the reference once;
 * it then repeats move, match, weigh, minimise and check. The running transform belongs to the
 * shifted frame, while the checkers and the caller get it in the original one. The module pointers
 * must be set before a call, for instance by setDefault.
 */
#include "slam/pm/icp.hpp"

#include <chrono>

#include "slam/pm/errors.hpp"

namespace slam::pm {
namespace {

// Each lap charges the time since the previous lap to the named stage. The clock is read before
// addStat, so the inspector's own cost falls into the next stage.
class StageTimer {
public:
    explicit StageTimer(Inspector &inspector) : inspector(inspector), start(Clock::now()) {}
    void lap(const char *stage) {
        const Clock::time_point now = Clock::now();
        inspector.addStat(stage, std::chrono::duration<double>(now - start).count());
        start = now;
    }

private:
    using Clock = std::chrono::steady_clock;
    Inspector &inspector;
    Clock::time_point start;
};

DataPoints applyFilters(const DataPoints &input, const std::vector<std::shared_ptr<DataPointsFilter>> &filters) {
    DataPoints cloud = input;
    for (const auto &filter : filters) filter->inPlaceFilter(cloud);
    return cloud;
}

Eigen::Matrix4f translation(const Eigen::Vector3f &offset) {
    Eigen::Matrix4f matrix = Eigen::Matrix4f::Identity();
    matrix.topRightCorner<3, 1>() = offset;
    return matrix;
}

} // namespace

void ICP::setDefault() {
    readingDataPointsFilters.clear();
    referenceDataPointsFilters.clear();
    transformations = {createTransformation("RigidTransformation")};
    matcher = createMatcher("KDTreeMatcher");
    outlierFilters = {createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "0.85"}})};
    errorMinimizer = createErrorMinimizer("PointToPlaneWithCovErrorMinimizer");
    transformationCheckers = {createTransformationChecker("CounterTransformationChecker"),
        createTransformationChecker("DifferentialTransformationChecker")};
    inspector = createInspector("NullInspector");
}

Eigen::Matrix4f ICP::operator()(const DataPoints &readingIn, const DataPoints &referenceIn,
    const Eigen::Matrix4f &initial) {
    Inspector &inspect = *inspector;
    StageTimer timer(inspect);
    DataPoints reference = applyFilters(referenceIn, referenceDataPointsFilters);
    DataPoints reading = applyFilters(readingIn, readingDataPointsFilters);
    // Tested after filtering because a filter may drop points, and before the mean, which an empty
    // cloud does not have.
    if (reference.getNbPoints() == 0 || reading.getNbPoints() == 0)
        throw ConvergenceError("a cloud to align holds no point");
    timer.lap("filtering");

    // Work about the reference's mean: the linearised steps and single
    // precision both do better near the origin than in map coordinates.
    const Eigen::Vector3f mean =
        (reference.features.topRows<3>().cast<double>().rowwise().mean()).cast<float>();
    const Eigen::Matrix4f toCentred = translation(-mean), fromCentred = translation(mean);
    reference.features.topRows<3>().colwise() -= mean;
    // The reading moves by the reference's mean, not its own, so the offset between the clouds
    // survives.
    reading.features.topRows<3>().colwise() -= mean;
    matcher->init(reference);
    timer.lap("matcher initialisation");

    // Read from the right: back to the original frame, initial motion, shift again. With mean (10,
    // 0, 0) and a quarter turn about z, the shifted origin goes to (10, 0, 0), (0, 10, 0) and then
    // (-10, 10, 0).
    Eigen::Matrix4f transform = toCentred * initial * fromCentred;
    for (const auto &checker : transformationCheckers) checker->init(initial);
    bool iterate = true;
    while (iterate) {
        DataPoints moved = reading;
        for (const auto &transformation : transformations) moved = transformation->compute(moved, transform);
        const Matches matches = matcher->findClosests(moved);
        timer.lap("matching");
        OutlierWeights weights = OutlierWeights::Ones(moved.getNbPoints());
        for (const auto &filter : outlierFilters) weights.array() *= filter->compute(moved, reference, matches).array();
        timer.lap("outlier weighting");
        // The step was computed on points already moved by transform, so it multiplies from the
        // left.
        transform = errorMinimizer->compute(moved, reference, weights, matches) * transform;
        timer.lap("minimisation");
        const Eigen::Matrix4f uncentred = fromCentred * transform * toCentred;
        // check stands before && so that each checker sees the step even after another has voted
        // to stop.
        for (const auto &checker : transformationCheckers) iterate = checker->check(uncentred) && iterate;
        timer.lap("checking");
    }
    inspect.finish();
    return fromCentred * transform * toCentred;
}

} // namespace slam::pm
