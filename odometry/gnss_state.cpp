/*
 * Ties satellite position fixes to the filter's own world frame and converts filter states to
 * east-north-up. Fixes enter through addSample, which stores them and, when a filter is given,
 * moves the alignment forward: the first such fix becomes the reference, a later one far enough
 * away sets heading and offset, and those after it can correct the filter's position. getEnuOutput
 * uses the resulting transform and has nothing to give before it exists. moveWorld has to
 * accompany a change of the filter's world frame, or the stored transforms would refer to the old
 * one.
 */
#include "odometry/gnss_state.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/StdVector>

#include "odometry/ekf.hpp"
#include "odometry/external_pose_state.hpp"
#include "util/allocator.hpp"
#include "util/gnss_converter.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {

GnssState::~GnssState() = default;

namespace {

// At most this many fixes are kept for the pose priors.
constexpr std::size_t kStoredSamples = 10;

// Moves forward only, by at most one step per fix, so the fix that completes the alignment is not
// also used as a position update.
enum class Alignment { NO_REFERENCE, REFERENCE_TAKEN, ALIGNED };

class GnssStateImplementation : public GnssState {
public:
    explicit GnssStateImplementation(const Parameters &parameters)
        : parameters(parameters),
          outputPool([] { return std::make_unique<EnuVioOutput>(); }, "GNSS output", 0) {
        // The extra slot is for the moment when a new fix is already in and the oldest not yet
        // erased.
        samples.reserve(kStoredSamples + 1);
    }

    void addSample(const GnssSample &sample, EKF *filter) override {
        const OdometryParameters &p = parameters.odometry;
        const double h = util::horizontalUncertainty(sample.covariance);
        // A non-finite fix would spread NaN through the whole state, gate or no gate.
        if (!std::isfinite(h) || !sample.position.allFinite() || !sample.covariance.allFinite()) return;
        if (p.gnssMaxDelay > 0 && h > p.gnssMaxDelay) return;
        samples.push_back(sample);
        if (samples.size() > kStoredSamples) samples.erase(samples.begin());
        // Without a filter the fix is just stored; the alignment does not advance.
        if (!filter) return;

        const Eigen::Vector3d &g = sample.position;
        const Eigen::Matrix4d imuToWorld =
            util::poseMatrixTimesInverse(filter->getPosition(), filter->getOrientation(), Eigen::Matrix4d::Identity());
        const Eigen::Vector3d lever(parameters.imuToGnss[0], parameters.imuToGnss[1], parameters.imuToGnss[2]);
        // Fixes measure the antenna, not the IMU, so the comparison needs the lever arm carried
        // into the filter's world.
        const Eigen::Vector3d antenna = (imuToWorld * lever.homogeneous()).head<3>();

        switch (alignment) {
        case Alignment::NO_REFERENCE:
            firstGnssPosition = g;
            firstVioAntennaPosition = antenna;
            alignment = Alignment::REFERENCE_TAKEN;
            break;
        case Alignment::REFERENCE_TAKEN: {
            // Only horizontal travel shows the heading; a climb would fix the yaw from noise.
            const Eigen::Vector3d gnssStep = g - firstGnssPosition;
            // Measured from the first fix, so slow travel adds up over many fixes until it exceeds
            // the distance.
            if (!(gnssStep.head<2>().norm() > p.gnssAlignmentDistance)) break;
            const Eigen::Vector3d vioStep = antenna - firstVioAntennaPosition;
            // Difference of the two headings: a step of (0, 10) in the fixes against (10, 0) in
            // the filter gives 90 degrees. It may leave the range of plus or minus pi, which does
            // not matter to the rotation built from it.
            const double yaw = std::atan2(gnssStep.y(), gnssStep.x()) - std::atan2(vioStep.y(), vioStep.x());
            const Eigen::Matrix3d R = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
            // The current antenna position maps exactly onto this fix.
            enuFromVio = util::rigidTransform(R, g - R * antenna);
            vioFromEnu = util::invertRigidTransform(enuFromVio);
            alignment = Alignment::ALIGNED;
            break;
        }
        case Alignment::ALIGNED:
            // With updates off the alignment still serves getEnuOutput.
            if (!p.gnssPositionUpdates) break;
            {
                // The IMU position at which the antenna lies on the fix with the current orientation.
                const Eigen::Vector3d fixInWorld = (vioFromEnu * g.homogeneous()).head<3>();
                // With the IMU level and a lever of (0, 0, 0.5), a fix at height 10 puts the IMU
                // at 9.5.
                const Eigen::Vector3d target = fixInWorld - imuToWorld.topLeftCorner<3, 3>() * lever;
                // The filter takes a variance: h = 2 with a scale of 1.5 gives sigma 3 and
                // variance 9.
                const double sigma = h * p.gnssAccuracyScale;
                filter->positionUpdate(target, sigma * sigma, -1);
            }
            break;
        }
    }

    std::shared_ptr<EnuVioOutput> getEnuOutput(const EKF &filter) override {
        if (alignment != Alignment::ALIGNED) return {};
        const Eigen::Matrix4d worldToImu =
            util::inversePoseMatrixTimes(filter.getPosition(), filter.getOrientation(), Eigen::Matrix4d::Identity());
        std::shared_ptr<EnuVioOutput> output = outputPool.next();
        util::relativePoseFromMatrices(
            worldToImu * vioFromEnu, output->position, output->orientation, Eigen::Matrix4d::Identity());
        // Velocities and covariances need only the rotation, since an offset between the frames
        // does not change them.
        const Eigen::Matrix3d R = enuFromVio.topLeftCorner<3, 3>();
        output->velocity = R * filter.getVelocity();
        output->positionCovariance = R * filter.getPositionCovariance() * R.transpose();
        output->velocityCovariance = R * filter.getVelocityCovariance() * R.transpose();
        return output;
    }

    void moveWorld(const Eigen::Matrix4d &newFromOld) override {
        // The reference position is later subtracted from antenna positions in the new world, so
        // it has to move too. The first fix stays, being in east-north-up.
        firstVioAntennaPosition = (newFromOld * firstVioAntennaPosition.homogeneous()).head<3>();
        if (alignment != Alignment::ALIGNED) return;
        vioFromEnu = newFromOld * vioFromEnu;
        // Inverting afresh keeps the two directions consistent; newFromOld must be rigid for this
        // to hold.
        enuFromVio = util::invertRigidTransform(vioFromEnu);
    }

    // Fixes that arrived without a filter are among the stored ones searched here.
    std::unique_ptr<GnssSample> getSample(double t) override { return takeNearestSample(samples, t); }

private:
    // Held by reference, so the parameters given to build must outlive this object.
    const Parameters &parameters;
    // The reference pair: the first fix taken with a filter and the antenna's filter-world position then.
    Eigen::Vector3d firstGnssPosition = Eigen::Vector3d::Zero();
    Eigen::Vector3d firstVioAntennaPosition = Eigen::Vector3d::Zero();
    // Filter world to east-north-up, and back; identity until aligned.
    Eigen::Matrix4d enuFromVio = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d vioFromEnu = Eigen::Matrix4d::Identity();
    util::Allocator<EnuVioOutput> outputPool;
    // Oldest first, in arrival order.
    std::vector<GnssSample, Eigen::aligned_allocator<GnssSample>> samples;
    Alignment alignment = Alignment::NO_REFERENCE;
};

} // namespace

std::unique_ptr<GnssState> GnssState::build(const Parameters &parameters) {
    return std::make_unique<GnssStateImplementation>(parameters);
}

} // namespace odometry
