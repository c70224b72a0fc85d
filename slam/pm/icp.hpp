#ifndef VEXOLAN_SLAM_PM_ICP_HPP
#define VEXOLAN_SLAM_PM_ICP_HPP

#include <memory>
#include <vector>

#include "slam/pm/modules.hpp"

namespace slam::pm {

// The iterative closest point loop: filter both clouds, then repeat matching,
// weighing, minimising and checking until a checker stops it. Single
// precision, no threads.
class ICP {
public:
    std::vector<std::shared_ptr<DataPointsFilter>> readingDataPointsFilters;
    std::vector<std::shared_ptr<DataPointsFilter>> referenceDataPointsFilters;
    std::vector<std::shared_ptr<Transformation>> transformations;
    std::shared_ptr<Matcher> matcher;
    std::vector<std::shared_ptr<OutlierFilter>> outlierFilters;
    std::shared_ptr<ErrorMinimizer> errorMinimizer;
    std::vector<std::shared_ptr<TransformationChecker>> transformationCheckers;
    std::shared_ptr<Inspector> inspector;

    // An exact nearest-point matcher without reach, trimming to 85 % of the
    // matches, point-to-plane minimisation, at most 40 steps or until the
    // steps become small, one rigid transformation, the null inspector and no
    // data-points filters.
    void setDefault();

    // The transformation that moves `reading` onto `reference`, starting from
    // `initial`. Throws ConvergenceError (empty cloud, no weighted pair, a
    // motion beyond the bounds) and TransformationError.
    Eigen::Matrix4f operator()(const DataPoints &reading, const DataPoints &reference,
        const Eigen::Matrix4f &initial = Eigen::Matrix4f::Identity());
};

} // namespace slam::pm

#endif
