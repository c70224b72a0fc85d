/*
 * Declares the functions that connect the registrars to the module classes, so that registrar.cpp
 * can build a module without seeing its class. Each takes the text parameters and returns the new
 * module as a shared pointer to its interface. A further module needs a declaration here and an
 * entry in the matching registry.
 */
#ifndef VEXOLAN_SLAM_PM_MODULE_MAKERS_HPP
#define VEXOLAN_SLAM_PM_MODULE_MAKERS_HPP

#include <memory>

#include "slam/pm/modules.hpp"

// The constructors behind the registrars, one per registered module.
namespace slam::pm {

// The return type must be exactly the interface pointer: the registries store plain function
// pointers, and a function returning a pointer to a derived class would not convert.
std::shared_ptr<DataPointsFilter> makeOctreeGridFilter(const Parameters &parameters);
std::shared_ptr<DataPointsFilter> makeSurfaceNormalFilter(const Parameters &parameters);
std::shared_ptr<DataPointsFilter> makeObservationDirectionFilter(const Parameters &parameters);
std::shared_ptr<DataPointsFilter> makeOrientNormalsFilter(const Parameters &parameters);
std::shared_ptr<DataPointsFilter> makeSpectralDecompositionFilter(const Parameters &parameters);
std::shared_ptr<Matcher> makeKdTreeMatcher(const Parameters &parameters);
std::shared_ptr<OutlierFilter> makeTrimmedDistOutlierFilter(const Parameters &parameters);
std::shared_ptr<OutlierFilter> makeSurfaceNormalOutlierFilter(const Parameters &parameters);
std::shared_ptr<ErrorMinimizer> makePointToPlaneMinimizer(const Parameters &parameters);
std::shared_ptr<ErrorMinimizer> makePointToPointMinimizer(const Parameters &parameters);
std::shared_ptr<TransformationChecker> makeCounterChecker(const Parameters &parameters);
std::shared_ptr<TransformationChecker> makeDifferentialChecker(const Parameters &parameters);
std::shared_ptr<TransformationChecker> makeBoundChecker(const Parameters &parameters);
std::shared_ptr<Inspector> makeNullInspector(const Parameters &parameters);
std::shared_ptr<Inspector> makePerformanceInspector(const Parameters &parameters);
std::shared_ptr<Transformation> makeRigidTransformation(const Parameters &parameters);

} // namespace slam::pm

#endif
