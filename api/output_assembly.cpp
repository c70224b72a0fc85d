/*
 * Turns each odometry result into a public record and passes it to the output processor. The work
 * has three stages: under apiMutex, onOutput takes a pooled record and snapshots the cameras and
 * the distance so far; with the mutex released, fill converts poses and motion; under the mutex
 * again, the distance advances, the extended JSON is written or cleared, and the record goes to
 * the recorder and then the queue. The middle stage may therefore use only the snapshot, the
 * odometry output and members that stay fixed after construction.
 */
#include "api/output_assembly.hpp"

#include <cmath>
#include <utility>

#include "api/extended_output.hpp"
#include "api/gnss_vio_output.hpp"
#include "api/output_transform.hpp"
#include "odometry/gnss_state.hpp"
#include "odometry/point_feature.hpp"
#include "util/error.hpp"

namespace api {

void TravelledDistance::update(double time, const Eigen::Vector3d &position) {
    // The negated comparison also refuses a NaN time. After a sample at 10.0 s, an output at 10.3
    // s is skipped and one at 10.6 s adds the straight line from the position at 10.0 s, without
    // the detour through 10.3 s.
    if (!(time - lastTime > 0.5)) return;
    const Eigen::Vector3d step = position - lastPosition;
    travelledDistance += step.norm();
    travelledDistanceXY += step.head<2>().norm();
    lastPosition = position;
    lastTime = time;
}

std::unique_ptr<util::Allocator<InternalAPI::Output>> buildOutputStore() {
    return std::make_unique<util::Allocator<InternalAPI::Output>>(
        [] { return std::make_unique<InternalAPI::Output>(); }, "API output store", 0);
}

OutputAssembly::~OutputAssembly() = default;

namespace {

class OutputAssemblyImpl : public OutputAssembly {
public:
    // The map reads the matrix values column by column, Eigen's default order, so elements 12 to
    // 14 become the translation.
    OutputAssemblyImpl(const odometry::Parameters &parameters, OutputAssemblyContext context)
        : context(std::move(context)),
          transform(Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data())),
          extendedOutputEnabled(parameters.odometry.extendedOutput),
          extendedPoseTrail(parameters.odometry.extendedOutputPoseTrail) {}

    void onOutput(const odometry::Output &output) override {
        std::shared_ptr<InternalAPI::Output> record;
        TravelledDistance distanceBefore;
        {
            std::lock_guard<std::mutex> lock(context.apiMutex);
            // Checked under the mutex because the engine's clean-up can empty the pointer between
            // two outputs.
            if (!context.outputStore) return;
            record = context.outputStore->next();
            // Keeps the distance before this output, which fill reports, while the extended output
            // gets the updated one: with 12 m so far and an accepted step of 1 m, the record says
            // 12 and extendedOutput receives 13.
            distanceBefore = distance;
            // The frame inputs change the camera lists on the input thread under the same mutex.
            record->cameraToOutput = context.cameraToOutputMatrices;
            const auto &cameras =
                context.undistortedCameras.empty() ? context.cameraObjects : context.undistortedCameras;
            // Copies the shared pointers, so the record keeps its cameras even if the input thread
            // changes its lists once the mutex is released.
            record->outputCameras.assign(cameras.begin(), cameras.end());
        }

        if (!fill(*record, output, distanceBefore)) {
            VEXOLAN_WARN_ONCE("Dropping outputs whose pose at the output point is not finite.");
            return;
        }

        std::lock_guard<std::mutex> lock(context.apiMutex);
        // Comes after the check on fill, so a dropped output neither adds distance nor moves the
        // last sample.
        distance.update(output.time, output.pose.position);
        if (extendedOutputEnabled) {
            extendedOutput.write(*record, distance.travelledDistance, distance.travelledDistanceXY,
                extendedPoseTrail);
        } else {
            record->extendedJson.clear();
        }
        const std::shared_ptr<const vexolan::VioOutput> delivered = std::move(record);
        if (context.record) context.record(delivered);
        context.outputProcessor.addOutput(delivered);
    }

private:
    // Everything but the extended fields; false when a converted pose is not finite.
    bool fill(InternalAPI::Output &record, const odometry::Output &output, const TravelledDistance &distanceBefore) {
        record.frameVisualization = output.frameVisualization;
        record.slamResult = output.slamResult;
        // Outputs made for neither a frame set nor a trigger carry no tag of the caller's.
        record.tag = output.tag < 0 ? 0 : output.tag;

        bool finite = true;
        // Emptied even when the output has no trail, since a pooled record can still hold values
        // from an earlier use; the point cloud and global pose below are cleared for the same
        // reason.
        record.poseTrail.clear();
        if (output.poseTrail) {
            record.poseTrail.reserve(output.poseTrail->size());
            for (const odometry::Output::PoseTrailPose &pose : *output.poseTrail) {
                record.poseTrail.push_back(transform.toOutputPose(pose.time, pose.position, pose.orientation));
                // The flag gathers over the trail and the main pose, so with a non-identity
                // transform a single bad trail pose drops the whole output.
                finite = finite && isFinite(record.poseTrail.back());
            }
        }
        record.pose = transform.toOutputPose(output.time, output.pose.position, output.pose.orientation);
        finite = finite && isFinite(record.pose);
        // Only a conversion can make a finite pose non-finite; an odometry pose
        // passed through unchanged is reported as it is.
        if (!finite && !transform.isIdentity()) return false;

        record.pointCloud.clear();
        if (output.pointCloud) {
            for (const odometry::PointFeature &point : *output.pointCloud)
                record.pointCloud.push_back({point.trackId, toVector3d(point.position), point.kind});
        }

        record.status = odometry::toTrackingStatus(output.status);
        const Eigen::Vector3d angularVelocity = output.angularVelocity.cast<double>();
        // Needs the odometry orientation, not the converted one in record.pose. The angular
        // velocity is only an input here and is stored below unchanged.
        transform.transferMotion(output.velocity, output.acceleration.cast<double>(), angularVelocity,
            output.pose.orientation, record.velocity, record.acceleration);
        record.angularVelocity = toVector3d(angularVelocity);

        record.focalLength = output.focalLength;
        record.travelledDistance = distanceBefore.travelledDistance;
        record.travelledDistanceXY = distanceBefore.travelledDistanceXY;
        record.positionCovariance = toArray3x3(output.positionCovariance);
        record.velocityCovariance = toArray3x3(output.velocityCovariance);
        record.gyroscopeBias = toVector3d(output.gyroscopeBias);
        record.accelerometerBias = toVector3d(output.accelerometerBias);
        record.accelerometerTransform = toVector3d(output.accelerometerTransform);
        record.gyroscopeBiasVariance = toVector3d(output.gyroscopeBiasVariance);
        record.accelerometerBiasVariance = toVector3d(output.accelerometerBiasVariance);
        record.accelerometerTransformVariance = toVector3d(output.accelerometerTransformVariance);
        record.stationaryVisual = output.stationaryVisual;
        record.stationaryImu = output.stationaryImu;
        record.globalPose.reset();
        if (output.globalPose && context.gnssConverter) {
            const odometry::EnuVioOutput &enu = *output.globalPose;
            const vexolan::Pose gnssPose = transform.toOutputPose(output.time, enu.position, enu.orientation);
            // A global pose that is not finite is left out rather than delivered.
            if (isFinite(gnssPose)) {
                // The record passed in already has its pose, motion, covariances and status;
                // building this earlier would hand over values left from a previous output.
                record.globalPose = buildGnssVioOutput(record, gnssPose, enu, *context.gnssConverter);
            }
        }
        return true;
    }

    OutputAssemblyContext context;
    // Constant, like the two switches below, so fill can read it without holding apiMutex.
    const OutputTransform transform;
    const bool extendedOutputEnabled;
    const bool extendedPoseTrail;
    // Guarded by apiMutex.
    TravelledDistance distance;
    // Used only while onOutput holds apiMutex, like the distance above.
    ExtendedOutput extendedOutput;
};

} // namespace

std::unique_ptr<OutputAssembly> OutputAssembly::build(const odometry::Parameters &parameters,
    OutputAssemblyContext context) {
    return std::make_unique<OutputAssemblyImpl>(parameters, std::move(context));
}

} // namespace api
