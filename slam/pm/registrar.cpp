/*
 * Turns a module name and its text parameters into a module. Each create function owns a constant
 * table from names to makers for one kind of module and passes it to the shared lookup, which
 * calls the maker found. A wrong name fails in the lookup, a wrong parameter in the maker, so a
 * caller sees both as exceptions from the same call.
 */
#include <map>
#include <string>

#include "slam/pm/errors.hpp"
#include "slam/pm/module_makers.hpp"

namespace slam::pm {
namespace {

// An alias for a plain function pointer, which lets the lookup below deduce Module from the type
// of the table.
template <class Module>
using Maker = std::shared_ptr<Module> (*)(const Parameters &);

// The kind serves only the error text: asking createMatcher for "KDTree" throws with the message:
// no matcher is registered as "KDTree". Names must match exactly, including case.
template <class Module>
std::shared_ptr<Module> create(const char *kind, const std::map<std::string, Maker<Module>> &registry,
    const std::string &name, const Parameters &parameters) {
    const auto it = registry.find(name);
    if (it == registry.end()) throw InvalidElement(std::string("no ") + kind + " is registered as \"" + name + "\"");
    return it->second(parameters);
}

} // namespace

std::shared_ptr<DataPointsFilter> createDataPointsFilter(const std::string &name, const Parameters &parameters) {
    // Built on the first call and kept for later ones; the language makes this initialisation
    // happen once even with concurrent callers.
    static const std::map<std::string, Maker<DataPointsFilter>> registry = {
        {"OctreeGridDataPointsFilter", makeOctreeGridFilter},
        {"SurfaceNormalDataPointsFilter", makeSurfaceNormalFilter},
        {"ObservationDirectionDataPointsFilter", makeObservationDirectionFilter},
        {"OrientNormalsDataPointsFilter", makeOrientNormalsFilter},
        {"SpectralDecompositionDataPointsFilter", makeSpectralDecompositionFilter},
    };
    return create("data-points filter", registry, name, parameters);
}

std::shared_ptr<Matcher> createMatcher(const std::string &name, const Parameters &parameters) {
    static const std::map<std::string, Maker<Matcher>> registry = {{"KDTreeMatcher", makeKdTreeMatcher}};
    return create("matcher", registry, name, parameters);
}

std::shared_ptr<OutlierFilter> createOutlierFilter(const std::string &name, const Parameters &parameters) {
    static const std::map<std::string, Maker<OutlierFilter>> registry = {
        {"TrimmedDistOutlierFilter", makeTrimmedDistOutlierFilter},
        {"SurfaceNormalOutlierFilter", makeSurfaceNormalOutlierFilter},
    };
    return create("outlier filter", registry, name, parameters);
}

// ICP::setDefault asks for the point-to-plane entry by its full name, so renaming that key would
// make setDefault throw.
std::shared_ptr<ErrorMinimizer> createErrorMinimizer(const std::string &name, const Parameters &parameters) {
    static const std::map<std::string, Maker<ErrorMinimizer>> registry = {
        {"PointToPlaneWithCovErrorMinimizer", makePointToPlaneMinimizer},
        {"PointToPointWithCovErrorMinimizer", makePointToPointMinimizer},
    };
    return create("error minimiser", registry, name, parameters);
}

std::shared_ptr<TransformationChecker> createTransformationChecker(const std::string &name,
    const Parameters &parameters) {
    // Only the counter and differential checkers belong to the ICP defaults; the bound checker has
    // to be added by the caller.
    static const std::map<std::string, Maker<TransformationChecker>> registry = {
        {"CounterTransformationChecker", makeCounterChecker},
        {"DifferentialTransformationChecker", makeDifferentialChecker},
        {"BoundTransformationChecker", makeBoundChecker},
    };
    return create("transformation checker", registry, name, parameters);
}

std::shared_ptr<Inspector> createInspector(const std::string &name, const Parameters &parameters) {
    static const std::map<std::string, Maker<Inspector>> registry = {
        {"NullInspector", makeNullInspector},
        {"PerformanceInspector", makePerformanceInspector},
    };
    return create("inspector", registry, name, parameters);
}

std::shared_ptr<Transformation> createTransformation(const std::string &name, const Parameters &parameters) {
    static const std::map<std::string, Maker<Transformation>> registry = {
        {"RigidTransformation", makeRigidTransformation}};
    return create("transformation", registry, name, parameters);
}

} // namespace slam::pm
