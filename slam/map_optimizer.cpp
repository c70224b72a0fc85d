/*
 * Turns a map, or a slice of it, into a least-squares problem, has a solver adapter optimize or
 * linearize it, and reads residual costs back to tell good measurements from bad. Every run starts
 * in setProblem, which drops the previous problem, registers the parameter blocks, then adds the
 * key frame terms and after them the map point terms. The blocks hold pointers into the map's own
 * poses, points and intrinsics, so those objects must stay where they are while the problem is in
 * use. Residual ids are kept in record lists, so the classify methods speak of the most recently
 * built problem.
 */
#include "slam/map_optimizer.hpp"

#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include <Eigen/Geometry>

#include "slam/pose_link_weight.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

using Blocks = ProblemAdapter::ResidualBlock;
using optimization::CameraProjection;

// Eigen stores quaternion coefficients as x, y, z, w, so the real part comes last.
Eigen::Vector4d orientationOf(const util::Pose &pose) { return pose.orientation.coeffs(); }

// The 18 uncertainty floats of a pose prior: orientation covariance, then
// position covariance, each scaled and in column order.
PoseLink::Uncertainty priorUncertainty(const PosePrior &prior, float orientationScale, float positionScale) {
    PoseLink::Uncertainty u;
    for (int i = 0; i < 9; ++i) {
        // Index i walks down the columns: i = 5 reads row 2, column 1. The same element of the
        // position covariance lands nine places later, at 14.
        u[i] = float(prior.orientationCovariance(i % 3, i / 3) * double(orientationScale));
        u[9 + i] = float(prior.positionCovariance(i % 3, i / 3) * double(positionScale));
    }
    return u;
}

class MapOptimizerImpl : public MapOptimizer {
public:
    // Keeps a pointer to the slam parameters, not a copy, so the caller's parameters must outlive
    // the optimizer.
    explicit MapOptimizerImpl(const odometry::Parameters &parameters)
        : parameters_(&parameters.slam), adapter_(ProblemAdapter::buildCeres(parameters)) {
        slice_.reset();
        const auto &p = *parameters_;
        // This only warns. The parameter keeps its value, and the prior is left out by the
        // matching condition in addKeyFrameTerms.
        if (p.useVioAbsolutePrior && (p.useAbsolutePosePrior || p.useLandmarks)) {
            util::warn("Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks");
        }
    }

    int optimize(Map &map, const MapSlice *slice) override {
        setProblem(map, slice, nullptr);
        const int status = adapter_->solve(int(parameters_->optimizerMaxIterations), double(parameters_->optimizerLambda));
        // A failed solve returns before afterSolve runs. Any other status gets that step, but one
        // that is neither OPTIMIZED nor UNCHANGED is still reported as FAILED.
        if (status == FAILED) return FAILED;
        adapter_->afterSolve();
        return status == OPTIMIZED || status == UNCHANGED ? status : FAILED;
    }

    void classifyReprojectionResiduals(const Map &map, const ReprojectionCallback &callback) override {
        const double tau = parameters_->reprojectionOutlierThreshold;
        for (const ReprojectionResidualRecord &record : reprojectionRecords_) {
            // The map may have lost observations since the problem was built; their records are
            // passed over without a callback.
            if (!map.hasObservation(record.keyFrameId, record.mapPointId)) continue;
            const double k = record.hasDepth ? 3 : 2;
            // Twice the cost is averaged over the residual's rows, three with depth and two
            // without, and compared with the squared threshold. With tau = 2 and cost 5, a plain
            // residual gives 10 / 2 = 5 > 4 and is an outlier, while one with depth gives 10 / 3 =
            // 3.33 and is not.
            const bool outlier = tau * tau < 2 * adapter_->residualCost(record.residual) / k;
            callback(record.keyFrameId, record.mapPointId, record.cameraId, outlier);
        }
    }

    void classifyOdometryResiduals(const Map &, const OdometryCallback &callback) override {
        const double lambda = parameters_->odometryResidualThreshold;
        for (const OdometryResidualRecord &record : odometryRecords_) {
            // The flag has the opposite sense to the other two classifiers: true means the link is
            // within the threshold. The threshold is neither squared nor divided by a row count,
            // so with lambda = 10 a cost of 5 still passes.
            callback(record.fromKeyFrameId, record.toKeyFrameId, lambda >= 2 * adapter_->residualCost(record.residual));
        }
    }

    void classifyLandmarkObservations(const Map &map, const LandmarkCallback &callback) override {
        const double tau = parameters_->reprojectionOutlierThreshold;
        for (const LandmarkResidualRecord &record : landmarkRecords_) {
            if (!map.hasLandmarkObservation(record.keyFrameId, record.landmarkId)) continue;
            bool bad = false;
            // One corner over the limit marks the whole observation. For a two-row residual, cost
            // > tau² equals the test on 2 * cost / 2 in classifyReprojectionResiduals. A record
            // without residuals is reported as not bad.
            for (ProblemAdapter::ResidualBlockId id : record.residuals) bad = bad || adapter_->residualCost(id) > tau * tau;
            callback(record.keyFrameId, record.landmarkId, bad);
        }
    }

    void noOperation() override {}

    void forwardHook(int first, int second, const void *data) override { adapter_->hook(first, second, data); }

    // Builds the problem exactly as optimize does but evaluates it without solving. The record
    // lists are replaced as well, so later classify calls refer to this problem.
    double linearize(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
        Eigen::MatrixXd *normalMatrix, Eigen::VectorXd *negatedGradient) override {
        setProblem(map, slice, nullptr);
        return adapter_->linearize(jacobian, residuals, normalMatrix, negatedGradient);
    }

    int getBackend() const override { return backend_; }

    // The ids argument is accepted for the callers' sake and not read.
    void setProblem(Map &map, const MapSlice *slice, absl::flat_hash_set<int> *ids);

private:
    // Answers from the set that addParameterBlocks fills, so it is meaningful only once that has
    // run for the current problem.
    bool inProblem(int kind, int id) const { return inProblem_.contains(MapSlice::Entry{kind, id}); }
    // A fixed entry is still part of the problem: its blocks are held constant, but residuals on
    // it are added and act on the other blocks.
    bool isFixed(int kind, int id) const { return slice_.fixed.contains(MapSlice::Entry{kind, id}); }

    void addParameterBlocks(Map &map, int firstCamera);
    void addKeyFrameTerms(Map &map, KeyFrame &kf);
    void addMapPointTerms(Map &map, int mapPointId);
    // Variable intrinsics are used for a residual only when the switch is on
    // and the camera's entry is not fixed.
    bool intrinsicsRequested(int cameraId) const {
        return parameters_->optimizeCameraIntrinsics && !isFixed(MapSlice::kCamera, cameraId);
    }
    // Null for a camera whose intrinsics are not being optimized; addObservationResidual then uses
    // a residual with fixed intrinsics.
    const CameraProjection *projectorOf(int cameraId) const {
        auto it = projectors_.find(cameraId);
        return it == projectors_.end() ? nullptr : &it->second;
    }
    // Gives nothing when the camera is outside the problem or the image point cannot be
    // unprojected. depthAdded is only ever set to true here, so the caller must start it at false.
    std::optional<ProblemAdapter::ResidualBlockId> addObservationResidual(Map &map, KeyFrame &kf, double *point,
        int cameraId, const float coordinates[2], bool hasDepth, float depth, bool variableIntrinsics,
        const CameraProjection *projector, bool &depthAdded);
    void addOdometryLinkResidual(Map &map, KeyFrame &kf);
    // A null switchValue selects the plain constraint; otherwise the robust one is built, with the
    // pointed-to value as its switch.
    ProblemAdapter::ResidualBlockId addPoseLinkResidual(KeyFrame &a, KeyFrame &b,
        const util::SE3<double, double> &relativePose, const PoseLink::Uncertainty &uncertainty, double *switchValue);

    const odometry::SlamParameters *parameters_;
    std::unique_ptr<ProblemAdapter> adapter_;
    int backend_ = 1;
    MapSlice slice_;
    absl::flat_hash_set<MapSlice::Entry> inProblem_;
    // Holds a model's real parameters while a projector lends it trial values. All projectors
    // share this buffer, so two projections must not run at the same time.
    std::vector<double> scratchIntrinsics_;
    // One record per residual, hence per key point: an observation with key points in two cameras
    // can appear twice.
    std::vector<ReprojectionResidualRecord> reprojectionRecords_;
    std::vector<LandmarkResidualRecord> landmarkRecords_;
    std::vector<OdometryResidualRecord> odometryRecords_;
    // Node-based: the residuals keep pointers to the projectors.
    absl::node_hash_map<int, CameraProjection> projectors_;
    // Depth weighting of the reprojections with measured depth, per problem.
    Eigen::Matrix3f depthWeight_ = Eigen::Matrix3f::Zero();
    std::vector<int> observers_;
};

void MapOptimizerImpl::setProblem(Map &map, const MapSlice *slice, absl::flat_hash_set<int> *) {
    slice_.wholeMap(map, slice);
    // The adapter is reset before projectors_ is cleared, because its residuals point at those
    // projectors.
    adapter_->reset();
    inProblem_.clear();
    reprojectionRecords_.clear();
    landmarkRecords_.clear();
    odometryRecords_.clear();
    projectors_.clear();

    // The first camera is the reference whose pose stays constant; -1 stands for a map without
    // cameras.
    const int firstCamera = map.cameraCount() > 0 ? map.cameras().begin()->first : -1;

    // With one camera there is no baseline to weigh the depth by, but the ray
    // rows still constrain the point like a plain reprojection.
    const float sigma = parameters_->reprojectionNoise;
    depthWeight_.setZero();
    depthWeight_(0, 0) = 1 / sigma;
    depthWeight_(1, 1) = 1 / sigma;
    if (map.cameraCount() >= 2) {
        auto it = map.cameras().begin();
        const util::Pose &first = it->second.pose;
        const util::Pose &second = (++it)->second.pose;
        // Only the first two cameras count, with their poses at build time; the weight does not
        // follow if the solver moves them. A length of 0.1 with a baseline scale of 0.05 and a
        // sigma of 2 gives 0.1 / 0.05 / 2 = 1 for the depth row.
        const double b = util::composePoses(second, util::invertPose(first)).position.norm();
        depthWeight_(2, 2) = float(b / double(parameters_->depthResidualBaselineScale)) / sigma;
    }

    // Must precede the terms, which look up inProblem_ and projectors_ to decide what may be added
    // and in which form.
    addParameterBlocks(map, firstCamera);

    if (parameters_->useLandmarks) {
        for (auto &entry : map.landmarks()) {
            // The true marks the corner as constant, so landmarks constrain the key frames without
            // being moved. Corners of all the map's landmarks are registered, whatever the slice
            // holds.
            for (Eigen::Vector3d &corner : entry.second.corners) adapter_->addPointBlock({corner.data(), true});
        }
    }

    for (const MapSlice::Entry &entry : slice_.entries) {
        if (entry.kind == MapSlice::kKeyFrame) addKeyFrameTerms(map, map.keyFrame(entry.id, true));
    }
    for (const MapSlice::Entry &entry : slice_.entries) {
        if (entry.kind == MapSlice::kMapPoint) addMapPointTerms(map, entry.id);
    }
    adapter_->finishProblem();
}

void MapOptimizerImpl::addParameterBlocks(Map &map, int firstCamera) {
    const auto &p = *parameters_;
    for (const MapSlice::Entry &entry : slice_.entries) {
        inProblem_.insert(entry);
        const bool fixed = slice_.fixed.contains(entry);
        if (entry.kind == MapSlice::kKeyFrame) {
            KeyFrame &kf = map.keyFrame(entry.id, true);
            ProblemAdapter::PoseBlock block;
            block.position = kf.pose.position.data();
            block.orientation = kf.pose.orientation.coeffs().data();
            // The gauge key frame pins the translation of the solution. Its orientation stays free
            // unless the entry is fixed too, and is held by the gauge term in addKeyFrameTerms
            // when the map's gauge is not yet fixed.
            block.positionConstant = fixed || entry.id == slice_.gaugeKeyFrameId;
            block.orientationConstant = fixed;
            adapter_->addPoseBlock(block);
        } else if (entry.kind == MapSlice::kMapPoint) {
            adapter_->addPointBlock({map.mapPoint(entry.id, true).position.data(), fixed});
        } else if (entry.kind == MapSlice::kCamera) {
            Camera &camera = map.camera(entry.id);
            // A model without parameters never gets an intrinsics block, even with the switch on.
            const bool variableIntrinsics = p.optimizeCameraIntrinsics && !fixed && camera.model->parameterCount() >= 1;
            // If every camera could move, a motion shared by all of them could be traded against
            // the key frame poses, so one camera has to stay put.
            const bool reference = entry.id == firstCamera;
            ProblemAdapter::CameraPoseBlock block;
            block.position = camera.pose.position.data();
            block.orientation = camera.pose.orientation.coeffs().data();
            block.positionConstant = !(p.optimizeCameraPositions && !reference && !fixed);
            block.orientationConstant = !(p.optimizeCameraOrientations && !reference && !fixed);
            block.noIntrinsics = !variableIntrinsics;
            if (variableIntrinsics) {
                block.intrinsics = camera.model->parameters();
                block.intrinsicsCount = camera.model->parameterCount();
                Camera::Model *model = camera.model.get();
                // The projector captures this optimizer and a raw model pointer, so both must live
                // as long as the problem that uses it.
                projectors_[entry.id] = [this, model](const Eigen::Vector2d &normalized, const double *intrinsics,
                                            Eigen::Vector2d &output, Eigen::Matrix2d *byPoint, double *byIntrinsics) {
                    // The model projects with its own parameter array: lend it the trial values.
                    const int count = model->parameterCount();
                    double *values = model->parameters();
                    scratchIntrinsics_.assign(values, values + count);
                    std::copy(intrinsics, intrinsics + count, values);
                    const bool ok = model->project(
                        normalized.data(), output.data(), byPoint ? byPoint->data() : nullptr, byIntrinsics);
                    // Restored whether or not the projection succeeded; otherwise evaluating a
                    // trial step would leave its intrinsics in the map's camera.
                    std::copy(scratchIntrinsics_.begin(), scratchIntrinsics_.end(), values);
                    return ok;
                };
            }
            adapter_->addCameraPoseBlock(block);
        }
    }
}

void MapOptimizerImpl::addKeyFrameTerms(Map &map, KeyFrame &kf) {
    const auto &p = *parameters_;
    double *position = kf.pose.position.data();
    double *orientation = kf.pose.orientation.coeffs().data();

    if (p.useLandmarks) {
        for (const LandmarkObservation &observation : map.landmarkObservations(kf.id)) {
            // Recorded before the landmark is looked up, so an observation that yields no residual
            // still reaches classifyLandmarkObservations.
            landmarkRecords_.push_back({kf.id, observation.landmarkId, observation.cameraId, {}});
            if (!map.hasLandmark(observation.landmarkId)) continue;
            Landmark &landmark = map.landmark(observation.landmarkId);
            const bool variable = intrinsicsRequested(observation.cameraId);
            // Corners are paired by index and the surplus on either side is ignored: four stored
            // and three observed corners give three residuals.
            const std::size_t corners = std::min(landmark.corners.size(), observation.corners.size());
            for (std::size_t i = 0; i < corners; ++i) {
                // The depth list may be shorter than the corner list; corners past its end become
                // plain reprojections, and the -1 passed for them is not used.
                const bool depth = observation.hasDepth && i < observation.cornerDepths.size();
                bool depthAdded = false;
                const auto id = addObservationResidual(map, kf, landmark.corners[i].data(), observation.cameraId,
                    observation.corners[i].data(), depth, depth ? observation.cornerDepths[i] : -1.0f, variable,
                    projectorOf(observation.cameraId), depthAdded);
                if (id) landmarkRecords_.back().residuals.push_back(*id);
            }
        }
    }

    // The link is added from its later key frame, so each is added once. Both ends must be in the
    // problem, since only those have registered pose blocks.
    if (!p.visualOnlyMapOptimization && kf.previous && map.findOdometryLink(kf.previous->id, kf.id) &&
        inProblem(MapSlice::kKeyFrame, kf.previous->id)) {
        addOdometryLinkResidual(map, kf);
    }

    for (auto &entry : map.loopClosures(kf.id)) {
        LoopClosure &closure = entry.second;
        if (!inProblem(MapSlice::kKeyFrame, closure.keyFrameB)) continue;
        PoseLink::Uncertainty uncertainty = closure.uncertainty;
        // Scales a local copy, so the stored uncertainty does not shrink or grow with repeated
        // optimizations.
        for (float &u : uncertainty) u *= p.loopLinkUncertaintyScale;
        // Passes the address of the closure's own weight, so the switch the solver works on lives
        // in the map.
        addPoseLinkResidual(kf, map.keyFrame(closure.keyFrameB, true), closure.relativePose, uncertainty, &closure.weight);
    }

    for (const PosePrior &prior : map.posePriors(kf.id)) {
        if (prior.kind == 2) continue;
        // Checked before the switch below, so an unknown kind is fatal even when absolute priors
        // are turned off.
        if (prior.kind != 1) util::fatal("unsupported %d", prior.kind);
        if (!p.useAbsolutePosePrior) continue;
        const PoseLink::Uncertainty uncertainty = priorUncertainty(
            prior, p.posePriorOrientationCovarianceScale, p.posePriorPositionCovarianceScale);
        Blocks::PosePrior block;
        block.measuredPosition = prior.position;
        block.measuredOrientation = prior.orientation;
        // Both scales are 1 because priorUncertainty has already applied them. The input lists
        // orientation first, but the weight has position in its top left block.
        block.weight = poseLinkSqrtInformation(uncertainty.data(), 1, 1);
        // The residual's position error is e = R(q̄)ᵀ (p - p̄), in the prior's own
        // frame, while the covariance is the world's: W = L⁻¹ R(q̄) gives
        // W e = L⁻¹ (p - p̄). A prior without orientation (GNSS) has q̄ = identity.
        Eigen::Matrix3f measuredRotation = Eigen::Matrix3f::Identity();
        if (prior.orientation.norm() > 0) {
            measuredRotation = Eigen::Quaterniond(prior.orientation).normalized().toRotationMatrix().cast<float>();
        }
        // The block is both read and written, so eval() completes the product in a temporary
        // first.
        block.weight.topLeftCorner<3, 3>() = (block.weight.topLeftCorner<3, 3>() * measuredRotation).eval();
        // L⁻¹ is lower triangular, so row 2 alone carries the world height.
        if (p.posePriorDropCrossCovariance) block.weight.row(2).setZero();
        block.position = position;
        block.orientation = orientation;
        adapter_->addPosePrior(block);
    }

    if (p.useVioAbsolutePrior && !p.useAbsolutePosePrior && !p.useLandmarks && kf.vioPrior &&
        !p.visualOnlyMapOptimization) {
        Blocks::PosePrior block;
        block.measuredPosition = kf.vioPose.position;
        block.measuredOrientation = orientationOf(kf.vioPose);
        block.weight.setZero();
        // The weight is the inverse of the standard deviation: an uncertainty of 0.1 gives 10.
        // Position takes the first three rows and orientation the last three, with no coupling
        // between them.
        block.weight.diagonal().head<3>().setConstant(1 / p.vioAbsolutePriorPositionUncertainty);
        block.weight.diagonal().tail<3>().setConstant(1 / p.vioAbsolutePriorOrientationUncertainty);
        block.position = position;
        block.orientation = orientation;
        adapter_->addPosePrior(block);
    }

    if (p.gravityPriorUncertainty > 0 && !p.visualOnlyMapOptimization) {
        // The world's vertical as seen from the key frame, by the odometry's orientation; an
        // identity orientation gives (0, 0, 1). Turning about the vertical leaves it unchanged, so
        // it carries tilt but no heading.
        const Eigen::Vector3f g = (kf.vioPose.orientation.normalized().toRotationMatrix().transpose() *
                                   Eigen::Vector3d::UnitZ()).cast<float>();
        Blocks::GravityPrior block;
        perpendicularBasis(g, block.u, block.v);
        block.referenceDirection = Eigen::Vector3f::UnitZ();
        block.weight = Eigen::Matrix2f::Identity() / p.gravityPriorUncertainty;
        block.orientation = orientation;
        adapter_->addGravityPrior(block);
    }

    if (kf.id == slice_.gaugeKeyFrameId && !map.gaugeFixed()) {
        Blocks::GaugeFixConstraint block;
        block.referenceOrientation = orientationOf(kf.vioPose).cast<float>();
        block.orientation = orientation;
        adapter_->addGaugeFixConstraint(block);
    }
}

void MapOptimizerImpl::addMapPointTerms(Map &map, int mapPointId) {
    MapPoint &mapPoint = map.mapPoint(mapPointId, true);
    const auto range = map.observingKeyFrames(mapPointId);
    // The loop walks a copy, so it does not depend on the map's range while it calls the map's
    // accessors. The member buffer keeps its capacity from point to point.
    observers_.assign(range.begin(), range.end());
    for (int keyFrameId : observers_) {
        if (!inProblem(MapSlice::kKeyFrame, keyFrameId)) continue;
        KeyFrame &kf = map.keyFrame(keyFrameId, true);
        const MapPointObservation *observation = map.findObservation(keyFrameId, mapPointId);
        if (!observation) continue;
        for (const ObservationKeyPoint &keyPoint : observation->keyPoints) {
            const float coordinates[2] = {keyPoint.x, keyPoint.y};
            bool depthAdded = false;
            const auto id = addObservationResidual(map, kf, mapPoint.position.data(), keyPoint.cameraId, coordinates,
                observation->fixedDepth, observation->depth, intrinsicsRequested(keyPoint.cameraId),
                projectorOf(keyPoint.cameraId), depthAdded);
            // Stores depthAdded, not the observation's own flag: with variable intrinsics the
            // depth is dropped, and the classifier must divide by the rows the residual really
            // has.
            if (id) reprojectionRecords_.push_back({keyFrameId, mapPointId, keyPoint.cameraId, depthAdded, *id});
        }
    }
}

std::optional<ProblemAdapter::ResidualBlockId> MapOptimizerImpl::addObservationResidual(Map &map, KeyFrame &kf,
    double *point, int cameraId, const float coordinates[2], bool hasDepth, float depth, bool variableIntrinsics,
    const CameraProjection *projector, bool &depthAdded) {
    // A camera outside the problem would enter the solver as a free block.
    if (!inProblem(MapSlice::kCamera, cameraId)) return std::nullopt;
    Camera &camera = map.camera(cameraId);
    const int count = camera.model->parameterCount();
    const bool variable = variableIntrinsics && count >= 1;
    double n[2];
    if (!camera.model->unproject(coordinates, n)) return std::nullopt;

    double *keyFramePosition = kf.pose.position.data();
    double *keyFrameOrientation = kf.pose.orientation.coeffs().data();
    double *cameraPosition = camera.pose.position.data();
    double *cameraOrientation = camera.pose.orientation.coeffs().data();

    // The depth residual knows only fixed intrinsics; with variable ones the
    // observation counts as a plain reprojection.
    if (hasDepth && !variable) {
        Blocks::ReprojectionErrorWithDepth block;
        depthObservationFrame(Eigen::Vector2f(float(n[0]), float(n[1])), depth, 0.001f, block.rayRotation,
            block.inverseDepth);
        block.weight = depthWeight_;
        // The camera pose goes in by value, where the other residuals take pointers, so measured
        // depths do not pull on the camera's pose.
        block.cameraPosition = camera.pose.position;
        block.cameraOrientation = orientationOf(camera.pose);
        block.keyFramePosition = keyFramePosition;
        block.keyFrameOrientation = keyFrameOrientation;
        block.mapPoint = point;
        depthAdded = true;
        return adapter_->addReprojectionErrorWithDepth(block);
    }

    const Eigen::Matrix2f weight = camera.model->imageScale(coordinates) / parameters_->reprojectionNoise;
    // Without a projector the code falls through to the plain residual, which uses the intrinsics
    // as they are now.
    if (variable && projector) {
        Blocks::ReprojectionErrorWithVariableCamera block;
        // Normalized coordinates depend on the intrinsics and would go stale as those change, so
        // the observation stays in image coordinates and the projector maps the point there with
        // the trial values.
        block.observation = Eigen::Vector2f(coordinates[0], coordinates[1]);
        block.weight = weight;
        block.intrinsicsCount = count;
        block.projection = projector;
        block.keyFramePosition = keyFramePosition;
        block.keyFrameOrientation = keyFrameOrientation;
        block.mapPoint = point;
        block.cameraPosition = cameraPosition;
        block.cameraOrientation = cameraOrientation;
        block.intrinsics = camera.model->parameters();
        return adapter_->addReprojectionErrorWithVariableCamera(block);
    }
    Blocks::ReprojectionError block;
    // With fixed intrinsics the image point is unprojected once, here, and the error is measured
    // in normalized coordinates.
    block.observation = Eigen::Vector2f(float(n[0]), float(n[1]));
    block.weight = weight;
    block.keyFramePosition = keyFramePosition;
    block.keyFrameOrientation = keyFrameOrientation;
    block.mapPoint = point;
    block.cameraPosition = cameraPosition;
    block.cameraOrientation = cameraOrientation;
    return adapter_->addReprojectionError(block);
}

void MapOptimizerImpl::addOdometryLinkResidual(Map &map, KeyFrame &kf) {
    // The caller has already checked that previous exists, is linked to this key frame and is in
    // the problem.
    KeyFrame &previous = map.keyFrame(kf.previous->id, true);
    const PoseLink &link = map.odometryLink(previous.id, kf.id);
    VEXOLAN_CHECK(link.kind == 1, 355);
    PoseLink::Uncertainty uncertainty = link.uncertainty;
    for (float &u : uncertainty) u *= parameters_->odometryLinkUncertaintyScale;
    const auto id = addPoseLinkResidual(previous, kf, link.relativePose, uncertainty, nullptr);
    // Only odometry links are recorded; the ids of loop closure residuals are dropped, so no
    // classifier reports on them.
    odometryRecords_.push_back({previous.id, kf.id, id});
}

ProblemAdapter::ResidualBlockId MapOptimizerImpl::addPoseLinkResidual(KeyFrame &a, KeyFrame &b,
    const util::SE3<double, double> &relativePose, const PoseLink::Uncertainty &uncertainty, double *switchValue) {
    const auto &p = *parameters_;
    // Loop closures pass through here too, so the odometry scales apply to them on top of
    // loopLinkUncertaintyScale.
    float s = p.odometryLinkBlockWeightScale;
    // A fixed map is trusted more than the odometry between its key frames.
    if (p.fixedMap) s *= 0.2f;
    const Eigen::Matrix<float, 6, 6> weight = poseLinkSqrtInformation(uncertainty.data(), s, p.odometryLinkWeightScale);
    if (switchValue) {
        Blocks::RobustPoseGraphConstraint block;
        block.relativePosition = relativePose.position;
        block.relativeOrientation = relativePose.orientation.coeffs();
        block.weight = weight;
        // The prior acts as a variance and must be positive: 4 gives a weight of 0.5, and a larger
        // prior holds the switch more loosely.
        block.switchWeight = float(1 / std::sqrt(double(p.loopClosureSwitchPrior)));
        block.positionA = a.pose.position.data();
        block.orientationA = a.pose.orientation.coeffs().data();
        block.positionB = b.pose.position.data();
        block.orientationB = b.pose.orientation.coeffs().data();
        block.switchValue = switchValue;
        return adapter_->addRobustPoseGraphConstraint(block);
    }
    Blocks::PoseGraphConstraint block;
    block.relativePosition = relativePose.position;
    block.relativeOrientation = relativePose.orientation.coeffs();
    block.weight = weight;
    block.positionA = a.pose.position.data();
    block.orientationA = a.pose.orientation.coeffs().data();
    block.positionB = b.pose.position.data();
    block.orientationB = b.pose.orientation.coeffs().data();
    return adapter_->addPoseGraphConstraint(block);
}

} // namespace

std::unique_ptr<MapOptimizer> MapOptimizer::build(const odometry::Parameters &parameters, int backend) {
    // Backend 0 leaves the choice to the parameters. Only 1 is accepted below, so choosing the
    // alternative optimizer, which maps to 2, ends in the fatal error.
    if (backend == 0) backend = parameters.slam.useAlternativeOptimizer ? 2 : 1;
    if (backend != 1) util::fatal("built without support %d", backend);
    return std::make_unique<MapOptimizerImpl>(parameters);
}

} // namespace slam
