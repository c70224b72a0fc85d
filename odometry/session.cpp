#include <sstream>
#include <utility>

#include "odometry/output_at_time.hpp"
#include "odometry/output_fill.hpp"
#include "odometry/session_implementation.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

// Tracking label of the quality estimator while it tracks.
constexpr int labelTracking = 2;
// The label reported while SLAM has not yet confirmed a tracking estimator.
constexpr int labelTrackingUnconfirmed = 1;

} // namespace

Session::Session(std::unique_ptr<SessionContext> contextIn)
    : context(std::move(contextIn)), parameters(context->parameters), filter(EKF::build(*parameters)),
      frameTrail(*parameters), stationaryDetector(parameters->odometry), transformer(*parameters) {
    // The trail starts with the element of the current pose.
    frameTrail.addFrame(0, 0.0);
    visualUpdate = VisualUpdate::build(*parameters);
    if (parameters->odometry.useExternalPoses) externalPoseState = ExternalPoseState::build(*parameters);
    if (parameters->odometry.useGnss) gnssState = GnssState::build(*parameters);
    trackingQuality = TrackingQualityEstimator::build(*parameters);
    trackerControl = TrackerControl::build(*parameters);
    vioAdapter = EKFVioAdapter::build(*filter, frameTrail, *parameters);
    if (parameters->tracker.duplicateFrameCheck) duplicateCheck = DuplicateFrameCheck::build(*parameters);
    pointCloudHandler = PointCloudHandler::build(*parameters);
    slamHandler = SlamHandler::build(*context, transformer, *pointCloudHandler);
    if (parameters->odometry.useStereoInitialization && parameters->tracker.useStereo) {
        ekfInit = EkfInit::build(*parameters);
    }
    // A successor reports to the hook its predecessor was given.
    if (context->debugHook.hasSink()) connectComponents();
}

// The destructor of a member type declared elsewhere must see its definition.
Session::~Session() = default;

void Session::finish() { slamHandler->finish(); }

void Session::lockBiases() { filter->lockBiases(); }

void Session::conditionOnLastPose() { conditionOnLastPoseAt(false); }

void Session::connectDebugAPI(DebugAPI &debug) {
    context->debugHook = debug;
    if (context->debugHook.hasSink()) connectComponents();
}

void Session::connectComponents() {
    // The components keep the context's copy of the hook, which outlives every
    // session; a later connection changes what they report to.
    DebugAPI *hook = &context->debugHook;
    slamHandler->connectDebugAPI();
    if (ekfInit) ekfInit->connectDebugAPI(hook);
    visualUpdate->connectDebugAPI(hook);
    trackerControl->connectDebugAPI(hook);
    pointCloudHandler->connectDebugAPI(hook);
}

std::string Session::getStatusString() const {
    std::ostringstream status;
    status << filter->getStatusString() << ", trail len (s) "
           << frameTrail.getTime(0) - frameTrail.getTime(static_cast<int>(frameTrail.size()) - 1);
    const std::string state = trackingQuality->getStateName();
    if (!state.empty()) status << ", " << state;
    return status.str();
}

void Session::conditionOnLastPoseAt(bool throttled) {
    double t = 0;
    if (!filter->getTime(t)) {
        // Without a time there is no pose to condition on yet.
        VEXOLAN_WARN_ONCE("Conditioning on the last pose before the first IMU sample is ignored.");
        return;
    }
    const double period = parameters->odometry.conditionOnLastPosePeriod;
    if (throttled && lastConditioningTime != 0 && period > t - lastConditioningTime) return;
    frameTrail.resetPointSlots();
    filter->conditionOnLastPose();
    lastConditioningTime = t;
}

void Session::addPoseSamples(const SampleSync::PoseSample &sample) {
    VEXOLAN_CHECK(initialized, 505);
    if (!externalPoseState) return;
    const Eigen::Matrix4d oldImuToWorld =
        util::poseMatrixTimesInverse(filter->getPosition(), filter->getOrientation(), Eigen::Matrix4d::Identity());
    const bool reanchored = externalPoseState->addSample(sample, filter.get(), &frameTrail);
    if (externalPoseState->hasAnchored()) externalPoseAnchored = true;
    // A fix taken before the anchoring was placed in the world the anchoring
    // left: the GNSS reference and alignment follow the rigid move, which the
    // current pose before and after shows.
    if (reanchored && gnssState) {
        const Eigen::Matrix4d newImuToWorld =
            util::poseMatrixTimesInverse(filter->getPosition(), filter->getOrientation(), Eigen::Matrix4d::Identity());
        gnssState->moveWorld(newImuToWorld * util::invertRigidTransform(oldImuToWorld));
    }
}

void Session::getTriggerOutput(double t, Output &output, bool atTime) {
    output.time = t;
    transformer.updateOutputFilter(*filter);
    // The output filter has a trail of one pose: this leaves the vector empty
    // and takes velocity, covariances, biases and pose from the re-anchored state.
    fillOutputFromEkf(output, *transformer.outputFilter, frameTrail, transformer.trailPosePool.next());

    const int trailLength = static_cast<int>(frameTrail.size()) - 1;
    if (output.poseTrailSize() < trailLength) {
        VEXOLAN_CHECK(transformer.ready, 44);
        const Eigen::Matrix4d &camera = transformer.primaryCameraMatrix;
        for (int i = 0; i < trailLength; ++i) {
            const Eigen::Matrix4d worldToCamera =
                util::inversePoseMatrixTimes(filter->getTrailPosition(i), filter->getTrailOrientation(i), camera);
            Eigen::Vector3d position;
            Eigen::Vector4d orientation;
            util::relativePoseFromMatrices(transformer.correctTrailPose(worldToCamera), position, orientation, camera);
            output.setPoseTrailPose(i, frameTrail.getTime(i + 1), position, orientation);
        }
    }

    if (output.poseTrailSize() > 0) {
        double now = 0;
        if (!filter->getTime(now)) util::checkFailed(543);
        if (atTime && now > t) {
            moveOutputToTime(output, t, now);
        } else {
            setAngularVelocityFromTrail(output, now);
        }
    }

    output.status = trackingQuality->getTrackingStatus();
    const SlamParameters &slam = parameters->slam;
    if (output.status == labelTracking && slam.useSlam && slamHandler->getSlamStatus() == 0 &&
        (slam.fixedMap || slam.useLandmarks || slam.useAbsolutePosePrior)) {
        output.status = labelTrackingUnconfirmed;
    }
    // Until external poses have anchored the filter, outputs may be told to
    // report initialising, so that nobody takes an unanchored pose as placed.
    if (parameters->odometry.triggerOutputsAfterAlignment && !externalPoseAnchored) output.status = 0;
    output.stationaryVisual = false;
    output.stationaryImu = filter->isStationary();
    // Empty until GNSS fixes have aligned the odometry with east-north-up.
    output.globalPose = gnssState ? gnssState->getEnuOutput(*filter) : nullptr;
}

void Session::fillPointCloud(std::vector<PointFeature> &points) const {
    points.clear();
    for (const SlamMapPoint &mapPoint : slamHandler->getSlamPoints()) {
        PointFeature point;
        Eigen::Vector2f pixel(-1.0f, -1.0f);
        std::size_t element = 0;
        int camera = 0;
        // Only points seen by the first camera of a recent frame carry a pixel.
        if (mapPoint.trackId >= 0 && frameTrail.findRecentObservation(mapPoint.trackId, pixel, element, camera) &&
            camera != 0) {
            continue;
        }
        point.trackId = mapPoint.trackId >= 0 ? mapPoint.trackId : -mapPoint.id;
        point.kind = 3;
        point.pixel = {pixel.x(), pixel.y()};
        point.position = mapPoint.position;
        points.push_back(point);
    }
    const SlamTrackIds &mapped = slamHandler->getSlamTrackIds();
    for (const PointFeature &point : pointFeatures) {
        // A track that SLAM has mapped is listed once, as the map point.
        if (mapped.count(point.trackId) == 0) points.push_back(point);
    }
    const Eigen::Matrix4d &odometryToMap = transformer.odometryToMap;
    for (PointFeature &point : points) {
        point.position = odometryToMap.topLeftCorner<3, 3>() * point.position + odometryToMap.topRightCorner<3, 1>();
    }
}

void Session::setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
    anchorPosition = position;
    initialOrientation = orientation;
    initialPoseSet = true;
}

bool Session::getTime(double &t) const { return filter->getTime(t); }

double Session::getTimeOffset() const { return filter->getTimeOffset(); }

Eigen::Vector3d Session::getInitialPosition() const { return anchorPosition; }

Eigen::Vector4d Session::getOrientation() const { return filter->getOrientation(); }

Eigen::MatrixXd Session::getStateCovariance() const { return filter->getStateCovariance(); }

int Session::getPointStateIndex() const { return filter->getPointStateIndex(0); }

void Session::getInertialState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const {
    // As last re-anchored for an output.
    transformer.outputFilter->getInertialState(state, covariance);
}

std::unique_ptr<BackEnd> BackEnd::build(const Parameters &parameters, api::OutputProcessor *outputProcessor) {
    return build(parameters, outputProcessor, nullptr);
}

std::unique_ptr<BackEnd> BackEnd::build(const Parameters &parameters, api::OutputProcessor *outputProcessor,
    std::function<std::unique_ptr<slam::Slam>()> slamFactory) {
    if (parameters.slam.useNextGenBackEnd) {
        util::fatal("The next-generation back end is not available: set `useNextGenBackEnd: false`");
    }
    std::unique_ptr<SessionContext> context = Session::buildContext(parameters);
    context->outputProcessor = outputProcessor;
    context->slamFactory = std::move(slamFactory);
    return std::make_unique<Session>(std::move(context));
}

std::unique_ptr<BackEnd> BackEnd::rebuild(const Parameters &parameters, std::unique_ptr<BackEnd> old) {
    if (parameters.slam.useNextGenBackEnd) {
        util::fatal("The next-generation back end is not available: set `useNextGenBackEnd: false`");
    }
    auto *session = dynamic_cast<Session *>(old.get());
    if (!session) util::fatal("Only a filter session can be rebuilt into a filter session");
    // The successor exists before its predecessor goes, so that whatever the
    // old session still runs winds down after the new one has taken over.
    std::unique_ptr<BackEnd> successor = std::make_unique<Session>(session->releaseContext());
    old.reset();
    return successor;
}

} // namespace odometry
