#ifndef VEXOLAN_SLAM_PM_MODULES_HPP
#define VEXOLAN_SLAM_PM_MODULES_HPP

#include <map>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "slam/pm/data_points.hpp"

namespace slam::pm {

// Text parameters of a module by name; a parameter left out keeps its default.
using Parameters = std::map<std::string, std::string>;

// The closest reference point of each reading point: `ids` -1 and `dists`
// infinity when none lies within the matcher's reach; distances are squared.
struct Matches {
    Eigen::VectorXf dists;
    Eigen::VectorXi ids;
};

// One weight per reading point; 0 leaves the pair out of the minimisation.
using OutlierWeights = Eigen::VectorXf;

// Turns a cloud into another (subsampling, normals, dropping points).
class DataPointsFilter {
public:
    virtual ~DataPointsFilter() = default;
    virtual DataPoints filter(const DataPoints &input) = 0;
    void inPlaceFilter(DataPoints &cloud) { cloud = filter(cloud); }
};

// Finds each reading point's closest reference point.
class Matcher {
public:
    virtual ~Matcher() = default;
    virtual void init(const DataPoints &reference) = 0;
    virtual Matches findClosests(const DataPoints &reading) const = 0;
};

// Weighs the matched pairs.
class OutlierFilter {
public:
    virtual ~OutlierFilter() = default;
    virtual OutlierWeights compute(const DataPoints &reading, const DataPoints &reference,
        const Matches &matches) const = 0;
};

// One step of the minimisation: the rigid motion that brings the weighted
// reading points closer to their matches.
class ErrorMinimizer {
public:
    virtual ~ErrorMinimizer() = default;
    // Throws ConvergenceError when no pair has a non-zero weight.
    virtual Eigen::Matrix4f compute(const DataPoints &reading, const DataPoints &reference,
        const OutlierWeights &weights, const Matches &matches) = 0;
    // (AᵀWA)⁻¹ of the last step's linear system, rotation rows first, then
    // translation; zero before any step.
    virtual Eigen::Matrix<double, 6, 6> getCovariance() const = 0;
};

// Decides after each step whether to go on; may throw ConvergenceError.
class TransformationChecker {
public:
    virtual ~TransformationChecker() = default;
    virtual void init(const Eigen::Matrix4f &start) = 0;
    // False to stop iterating.
    virtual bool check(const Eigen::Matrix4f &current) = 0;
};

// Receives the stage times of the iterations.
class Inspector {
public:
    virtual ~Inspector() = default;
    // A duration of a stage, seconds.
    virtual void addStat(const std::string &stage, double seconds) {}
    // Called once at the end of each alignment.
    virtual void finish() {}
};

// Moves clouds.
class Transformation {
public:
    virtual ~Transformation() = default;
    // Moves positions and rotates the directional descriptors; throws
    // TransformationError when the parameters are not valid.
    virtual DataPoints compute(const DataPoints &input, const Eigen::Matrix4f &parameters) const = 0;
    virtual bool checkParameters(const Eigen::Matrix4f &parameters) const = 0;
    // The closest valid parameters.
    virtual Eigen::Matrix4f correctParameters(const Eigen::Matrix4f &parameters) const = 0;
};

// The registrars: a module by registered name with its text parameters.
// Unknown names and parameters, and texts that do not parse, throw InvalidElement.
std::shared_ptr<DataPointsFilter> createDataPointsFilter(const std::string &name, const Parameters &parameters = {});
std::shared_ptr<Matcher> createMatcher(const std::string &name, const Parameters &parameters = {});
std::shared_ptr<OutlierFilter> createOutlierFilter(const std::string &name, const Parameters &parameters = {});
std::shared_ptr<ErrorMinimizer> createErrorMinimizer(const std::string &name, const Parameters &parameters = {});
std::shared_ptr<TransformationChecker> createTransformationChecker(const std::string &name,
    const Parameters &parameters = {});
std::shared_ptr<Inspector> createInspector(const std::string &name, const Parameters &parameters = {});
std::shared_ptr<Transformation> createTransformation(const std::string &name, const Parameters &parameters = {});

} // namespace slam::pm

#endif
