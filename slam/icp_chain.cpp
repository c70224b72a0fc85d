/*
 * Builds the alignment modules from the settings, prepares key-frame clouds with them and aligns
 * pairs of clouds. The constructor decides which optional modules exist, and later calls test
 * those pointers to choose their route. A cloud passes through keyFrameCloud, which converts it or
 * takes it from the cache and then moves it. Two such clouds, perhaps joined with others, go to
 * align, which selects a minimizer, runs the chain and judges the outcome by overlap and
 * covariance. Matcher and minimizer are shared state that align and overlapRatio change.
 */
#include "slam/icp_chain.hpp"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include <Eigen/Eigenvalues>

#include "slam/pm/errors.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// A module parameter as the registrars read it: the float's default stream
// formatting in the "C" locale (six significant digits).
std::string text(float value) {
    std::ostringstream stream;
    // A new stream takes the global locale, which could write a decimal comma.
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

std::string text(int value) { return std::to_string(value); }

// The comparisons are written as negated "within tolerance" tests so that a NaN element makes the
// answer false. An off-diagonal element of 1e-9 also does, being above 1e-12.
bool isIdentity(const Eigen::Matrix4d &matrix) {
    const double precision = 1e-12;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const double x = matrix(r, c);
            if (r == c) {
                if (!(std::abs(x - 1) <= precision * std::min(std::abs(x), 1.0))) return false;
            } else if (!(std::abs(x) <= precision)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

pm::DataPoints RemovePointsWithoutNormalsDataPointsFilter::filter(const pm::DataPoints &input) {
    if (!input.descriptorExists("normals"))
        util::fatal("RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    pm::DataPoints output = input;
    const auto normals = input.getDescriptorViewByName("normals");
    // Counts the points kept so far and is the next free column. If point 1 of 3 has a zero
    // normal, columns 0 and 2 land in 0 and 1 and the resize cuts the copy to two points.
    int write = 0;
    for (int i = 0; i < input.getNbPoints(); ++i) {
        if (normals(0, i) == 0 && normals(1, i) == 0 && normals(2, i) == 0) continue;
        output.setColFrom(write++, input, i);
    }
    output.conservativeResize(write);
    return output;
}

IcpChain::IcpChain(const odometry::SlamParameters &parameters) : parameters(parameters) {
    chain.setDefault();
    // Clouds reach the chain already filtered by convertPointCloud, so no data filters may remain
    // from the defaults, or the points would be filtered a second time.
    chain.readingDataPointsFilters.clear();
    chain.referenceDataPointsFilters.clear();

    // A smaller voxel size leaves the filter null, which turns subsampling off.
    if (parameters.icpVoxelSize >= 0.001f) {
        gridFilter = pm::createDataPointsFilter("OctreeGridDataPointsFilter",
            {{"maxSizeByNode", text(parameters.icpVoxelSize)}, {"buildParallel", "0"}});
    }
    if (parameters.pointCloudSpectralDecomposition) {
        spectralFilter = pm::createDataPointsFilter("SpectralDecompositionDataPointsFilter",
            {{"keepLabels", "0"}, {"keepLambdas", "0"}, {"keepTensors", "0"}});
    }
    chain.matcher = pm::createMatcher("KDTreeMatcher", {{"maxDist", text(parameters.icpMaxCorrespondenceDistance)}});

    chain.outlierFilters.clear();
    chain.outlierFilters.push_back(
        pm::createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", text(parameters.icpTrimRatio)}}));
    if (parameters.icpMaxCorrespondenceAngle > 0) {
        chain.outlierFilters.push_back(pm::createOutlierFilter("SurfaceNormalOutlierFilter",
            {{"maxAngle", text(parameters.icpMaxCorrespondenceAngle)}}));
    }

    // Point to point has no four-degree variant here, so minimizer4Dof stays null and align falls
    // back to six degrees of freedom.
    if (parameters.icpPointToPlane) {
        minimizer4Dof = pm::createErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "1"}});
        minimizer6Dof = pm::createErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "0"}});
    } else {
        minimizer6Dof = pm::createErrorMinimizer("PointToPointWithCovErrorMinimizer");
    }
    // Left empty until align chooses a minimizer for its run; the chain must not be run before
    // that.
    chain.errorMinimizer = nullptr;

    chain.transformationCheckers.clear();
    chain.transformationCheckers.push_back(pm::createTransformationChecker("CounterTransformationChecker",
        {{"maxIterationCount", text(parameters.icpMaxIterations)}}));
    chain.transformationCheckers.push_back(pm::createTransformationChecker("DifferentialTransformationChecker",
        {{"minDiffRotErr", text(parameters.icpMinRotationChange)},
            {"minDiffTransErr", text(parameters.icpMinTranslationChange)}}));
    chain.transformationCheckers.push_back(pm::createTransformationChecker("BoundTransformationChecker",
        {{"maxRotationNorm", text(parameters.icpMaxRotation)},
            {"maxTranslationNorm", text(parameters.icpMaxTranslation)}}));

    if (parameters.icpDumpStatistics) {
        chain.inspector = pm::createInspector("PerformanceInspector", {{"dumpPerfOnExit", "1"}, {"dumpStats", "1"}});
    }
    rigidTransformation = pm::createTransformation("RigidTransformation");

    // These three filters exist together or not at all, which lets convertPointCloud test just the
    // first of them.
    if (parameters.pointCloudNormalsEnabled) {
        surfaceNormalFilter = pm::createDataPointsFilter("SurfaceNormalDataPointsFilter",
            {{"knn", text(parameters.pointCloudNormalsKnn)},
                {"maxDist", text(parameters.pointCloudNormalsMaxDistance)}});
        observationDirectionFilter = pm::createDataPointsFilter("ObservationDirectionDataPointsFilter");
        orientNormalsFilter = pm::createDataPointsFilter("OrientNormalsDataPointsFilter");
    }
}

// Takes the first route that fits: the spectral filter, the grid alone when no module needs
// normals, estimation when the input brings no normals, or else copying the input's normals. The
// checks at the top stop a configuration that needs normals but has no source for them.
pm::DataPoints IcpChain::convertPointCloud(const util::PointCloud &input) const {
    const std::size_t pointCount = input.positions.size();
    const bool normalsMissing = input.normals.size() != pointCount;
    if (!parameters.pointCloudNormalsEnabled && !parameters.pointCloudSpectralDecomposition) {
        if (parameters.icpPointToPlane && normalsMissing)
            util::fatal("Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
        if (parameters.icpMaxCorrespondenceAngle > 0 && normalsMissing)
            util::fatal("Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
    }
    pm::DataPoints cloud({{"x", 1}, {"y", 1}, {"z", 1}, {"pad", 1}}, {{"normals", 3}}, static_cast<int>(pointCount));
    // The fourth coordinate of 1 makes the positions homogeneous, so a 4x4 matrix can translate
    // them.
    cloud.features.row(3).setOnes();
    for (std::size_t i = 0; i < pointCount; ++i) cloud.features.col(i).head<3>() = input.positions[i];

    if (spectralFilter) {
        // On this route the input's own normals are ignored and gridSubsample is not called.
        spectralFilter->inPlaceFilter(cloud);
    } else if (!parameters.icpPointToPlane && !(parameters.icpMaxCorrespondenceAngle > 0)) {
        gridSubsample(cloud);
    } else if (surfaceNormalFilter && input.normals.empty()) {
        // Thinning comes first, so neighbours for the normals are sought among the points that
        // remain and their spacing depends on the voxel size.
        gridSubsample(cloud);
        // Counted after the grid, so the warning measures the points lost to missing normals and
        // not those the grid merged.
        const int subsampled = cloud.getNbPoints();
        observationDirectionFilter->inPlaceFilter(cloud);
        surfaceNormalFilter->inPlaceFilter(cloud);
        // Orienting a normal needs both the normal and the observation direction, so the two
        // filters that supply them run before it.
        orientNormalsFilter->inPlaceFilter(cloud);
        RemovePointsWithoutNormalsDataPointsFilter().inPlaceFilter(cloud);
        warnIfTooFewNormals(subsampled, cloud.getNbPoints());
    } else {
        auto normals = cloud.getDescriptorViewByName("normals");
        for (std::size_t i = 0; i < pointCount; ++i) {
            // A partly filled list is not completed by estimation: 3 points with 2 normals throw
            // at i = 2. Surplus normals are ignored.
            if (i >= input.normals.size()) throw std::out_of_range("invalid vector subscript");
            normals.col(i) = input.normals[i];
        }
        // Runs after the copy because normals are matched to points by index, which subsampling
        // would upset.
        gridSubsample(cloud);
    }
    return cloud;
}

void IcpChain::warnIfTooFewNormals(int subsampled, int withNormals) const {
    // A point keeps a normal only with three neighbours within the radius. On a sparse cloud
    // after the grid few do, and its alignments then fail on the point count or the
    // conditioning without a word; with half of the points lost that is what happens.
    const int needed = static_cast<int>(parameters.icpMinPoints);
    // A cloud this small was below the minimum before normals were estimated, so they are not to
    // blame.
    if (subsampled < needed) return;
    // With a minimum of 100 and 300 points after the grid, 150 normals pass (2 * 150 >= 300) and
    // 140 warn.
    if (withNormals >= needed && 2 * withNormals >= subsampled) return;
    VEXOLAN_WARN_ONCE("ICP: normals could be estimated for only %d of the %d points of a key-frame cloud, too few "
                      "to align it: its points lie too far apart for pointCloudNormalsMaxDistance %g (raise it, "
                      "or lower icpVoxelSize)",
        withNormals, subsampled, static_cast<double>(parameters.pointCloudNormalsMaxDistance));
}

void IcpChain::gridSubsample(pm::DataPoints &cloud) const {
    // Widened to double, 0.001f lies slightly above 0.001, so this test agrees with the
    // constructor's at the limit.
    if (gridFilter && static_cast<double>(parameters.icpVoxelSize) >= 0.001 && cloud.getNbPoints() > 0)
        gridFilter->inPlaceFilter(cloud);
}

bool IcpChain::applyTransformation(pm::DataPoints &cloud, const util::Pose &pose) const {
    Eigen::Matrix4f matrix = pose.toMatrix().cast<float>();
    try {
        if (!rigidTransformation->checkParameters(matrix)) {
            util::warn("ICP::applyTransformation(): transformation is not a valid rigid transformation! "
                       "Projecting onto an orthogonal basis.");
            matrix = rigidTransformation->correctParameters(matrix);
        }
        cloud = rigidTransformation->compute(cloud, matrix);
        return true;
    } catch (const pm::TransformationError &error) {
        util::warn("ICP::applyTransformation() failed! Invalid transformation: %s", error.what());
        return false;
    }
}

pm::DataPoints IcpChain::keyFrameCloud(int id, const std::shared_ptr<const util::PointCloud> &source,
    const util::Pose &pose) {
    if (!source) return {};
    pm::DataPoints cloud;
    if (parameters.icpCacheFilteredClouds) {
        const auto found = cloudCache.find(id);
        // The source is compared by pointer. The entry shares ownership of it, so its address
        // cannot be reused by another cloud while the entry exists.
        if (found != cloudCache.end() && found->second.source == source) {
            cloud = found->second.cloud;
        } else {
            cloud = convertPointCloud(*source);
            // Stored before the move, so one conversion serves whatever pose is asked for later.
            cloudCache[id] = CacheEntry{source, cloud};
            // The map is ordered by id, so the lowest id is dropped: with a limit of 3, adding 7
            // to 4, 5 and 6 removes 4. A limit of 0 keeps everything. Should the new entry itself
            // be the lowest, the local copy still serves this call.
            if (parameters.maxKeyFrames != 0 && cloudCache.size() > parameters.maxKeyFrames)
                cloudCache.erase(cloudCache.begin());
        }
    } else {
        cloud = convertPointCloud(*source);
    }
    if (isIdentity(pose.toMatrix())) return cloud;
    // An empty cloud adds nothing when joined to others, whereas an unmoved one would put its
    // points in the wrong place.
    if (!applyTransformation(cloud, pose)) return {};
    return cloud;
}

bool IcpChain::align(const pm::DataPoints &a, const pm::DataPoints &b, util::Pose &correction, float minOverlap,
    float minEigenvalueRatio, bool fourDof, const char *label) {
    if (fourDof && !minimizer4Dof) {
        util::warn("4 DoF is not available for point to point point ICP, using 6DoF.");
        chain.errorMinimizer = minimizer6Dof;
    } else {
        chain.errorMinimizer = fourDof ? minimizer4Dof : minimizer6Dof;
    }
    if (a.getNbPoints() < static_cast<int>(parameters.icpMinPoints)) return false;
    if (b.getNbPoints() < static_cast<int>(parameters.icpMinPoints)) return false;
    try {
        // The reading b comes first, so the transform moves b onto a. The start is the identity
        // because both clouds are already in map coordinates.
        const Eigen::Matrix4f transform = chain(b, a, Eigen::Matrix4f::Identity());
        // Written before the tests below, so after a false return it may hold a rejected
        // alignment; use it after true alone.
        correction = util::poseFromMatrix(transform.cast<double>());
        if (minOverlap > overlapRatio(a, b, correction)) return false;
        // Still the covariance of the run above, since overlapRatio uses the matcher and the
        // outlier filters but not the minimizer.
        const Eigen::Matrix3d translationCovariance =
            chain.errorMinimizer->getCovariance().bottomRightCorner<3, 3>();
        const Eigen::Vector3d eigenvalues =
            Eigen::EigenSolver<Eigen::Matrix3d>(translationCovariance, false).eigenvalues().real();
        // Compares the best and the worst determined directions of the translation. Eigenvalues
        // 0.01, 0.02 and 0.04 give 0.25, which passes a minimum of 0.2 and fails one of 0.3.
        const double ratio = eigenvalues.minCoeff() / eigenvalues.maxCoeff();
        // A ratio that is not a number (no covariance at all) tells nothing of
        // the conditioning, so it fails.
        return minEigenvalueRatio <= ratio;
    } catch (const pm::ConvergenceError &) {
        // Failing to converge is treated as an ordinary negative answer, so it gives no warning.
        return false;
    } catch (const pm::TransformationError &error) {
        util::warn("ICP %s failed. PM::ICP invalid transformation: %s", label, error.what());
        return false;
    }
}

float IcpChain::overlapRatio(const pm::DataPoints &a, const pm::DataPoints &b, const util::Pose &pose) {
    const int countA = a.getNbPoints(), countB = b.getNbPoints();
    if (countA == 0 || countB == 0) return 0;
    pm::DataPoints moved = b;
    if (!applyTransformation(moved, pose)) return 0;
    // With equal counts the moved cloud counts as the larger one and a is searched for matches.
    const pm::DataPoints &larger = countA > countB ? a : moved;
    const pm::DataPoints &smaller = countA > countB ? moved : a;
    // Replaces whatever cloud the matcher was last prepared for, including the reference of the
    // run in align.
    chain.matcher->init(larger);
    const pm::Matches matches = chain.matcher->findClosests(smaller);
    // Starting from ones and multiplying lets a zero from a single filter reject the match.
    pm::OutlierWeights weights = pm::OutlierWeights::Ones(smaller.getNbPoints());
    for (const auto &filter : chain.outlierFilters)
        weights.array() *= filter->compute(smaller, larger, matches).array();
    int nonZero = 0;
    // A weight counts as one match whatever its size: 80 non-zero weights among 100 points give
    // 0.8.
    for (int i = 0; i < weights.size(); ++i) nonZero += weights[i] != 0 ? 1 : 0;
    return static_cast<float>(nonZero) / static_cast<float>(smaller.getNbPoints());
}

} // namespace slam
