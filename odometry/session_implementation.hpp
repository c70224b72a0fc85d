#ifndef VEXOLAN_ODOMETRY_SESSION_IMPLEMENTATION_HPP
#define VEXOLAN_ODOMETRY_SESSION_IMPLEMENTATION_HPP

// The filter session, shared by the sources that implement it; nothing else
// includes this header. Back ends are made by BackEnd::build and rebuild.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/back_end.hpp"
#include "odometry/coordinate_transformer.hpp"
#include "odometry/duplicate_frame_check.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_init.hpp"
#include "odometry/external_pose_state.hpp"
#include "odometry/frame_trail.hpp"
#include "odometry/gnss_state.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "odometry/point_feature.hpp"
#include "odometry/session_context.hpp"
#include "odometry/slam_handler.hpp"
#include "odometry/stationary_imu_detector.hpp"
#include "odometry/visual_stationarity.hpp"
#include "tracker/tracker_control_output.hpp"
#include "odometry/tracking_quality.hpp"
#include "odometry/vio_adapter.hpp"
#include "odometry/visual_update.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

// The filter-based back end: the inertial filter and everything that feeds it.
// Each synchronised sample predicts the filter; each frame set is tracked,
// corrects the filter through the visual update, enters the pose trail and
// yields one output. A reset hands the session context to the successor.
class Session : public BackEnd {
public:
    // Takes the context over; connects its hook's sink to the components.
    explicit Session(std::unique_ptr<SessionContext> context);
    ~Session() override;

    void lockBiases() override;
    void conditionOnLastPose() override;
    void connectDebugAPI(DebugAPI &debug) override;
    std::string getStatusString() const override;
    int processSample(SyncedSample &sample, Output &output) override;
    void addPoseSamples(const SampleSync::PoseSample &sample) override;
    void getTriggerOutput(double t, Output &output, bool atTime) override;
    void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override;
    bool getTime(double &t) const override;
    double getTimeOffset() const override;
    Eigen::Vector3d getInitialPosition() const override;
    void finish() override;
    Eigen::Vector4d getOrientation() const override;
    Eigen::MatrixXd getStateCovariance() const override;
    int getPointStateIndex() const override;
    void getInertialState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const override;

    // Hands the context over to a successor; the session keeps none.
    std::unique_ptr<SessionContext> releaseContext() { return std::move(context); }
    // A context for a first session: empty pools, no output processor, no hook.
    static std::unique_ptr<SessionContext> buildContext(const Parameters &parameters) {
        return std::make_unique<SessionContext>(parameters);
    }

private:
    // Sends the hook's sink, when it has one, to the components that report.
    void connectComponents();
    // Conditions the filter on its oldest trail pose; throttled, at most once
    // per conditioning period of filter time.
    void conditionOnLastPoseAt(bool throttled);
    // The IMU part of a sample: prediction and the updates that come with it.
    void processImu(const SyncedSample &sample);
    // Tracking, visual update and both trails for one frame set.
    void processFrame(const SyncedSample &sample, Output &output, bool keepNewestFrame, bool keyFrameCandidate);
    // Frame-trail element 0, the current pose, takes the frame's number and time.
    void stampCurrentFrame(int frameNumber, double t);
    // The frame enters the frame trail and the filter's pose trail together.
    void addToTrails(int frameNumber, double t);
    // Moves the visualisation record of the frame set into the output.
    void finishVisualization(tracker::FrameSet &frameSet, Output &output);
    // SLAM map points and the points of the current frame, in map coordinates.
    void fillPointCloud(std::vector<PointFeature> &points) const;
    const DebugAPI &debug() const { return context->debugHook; }

    // Members in the order of their roles; destroyed in reverse.
    std::unique_ptr<SessionContext> context;
    const Parameters *parameters;
    std::unique_ptr<EKF> filter;
    FrameTrail frameTrail;
    // Outlives the SLAM bridge, which uses it.
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    std::unique_ptr<SlamHandler> slamHandler;
    std::unique_ptr<VisualUpdate> visualUpdate;
    // Present while the configuration allows a stereo start.
    std::unique_ptr<EkfInit> ekfInit;
    // Present when external poses, or GNSS fixes, are used.
    std::unique_ptr<ExternalPoseState> externalPoseState;
    std::unique_ptr<GnssState> gnssState;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<EKFVioAdapter> vioAdapter;
    // Present when repeated images are to be caught.
    std::unique_ptr<DuplicateFrameCheck> duplicateCheck;
    StationaryImuDetector stationaryDetector;
    // What the IMU shows of motion while the images look still.
    ImuRestSpeed imuRestSpeed;
    CoordinateTransformer transformer;

    // The first IMU sample has been processed.
    bool initialized = false;
    // setInitialPose gave a pose that is imposed again when tracking starts.
    bool initialPoseSet = false;
    // The initial position; then the filter position of the last tracking frame.
    Eigen::Vector3d anchorPosition = Eigen::Vector3d::Zero();
    // The initial orientation, w first.
    Eigen::Vector4d initialOrientation = Eigen::Vector4d(1, 0, 0, 0);
    // Filter time of the last conditioning on the last pose; 0 for never.
    double lastConditioningTime = 0;
    // External poses have anchored the filter; never returns to false.
    bool externalPoseAnchored = false;
    // Points gathered for the current frame.
    std::vector<PointFeature> pointFeatures;
    // The SLAM bridge made an input from the previous frame.
    bool slamFrameSubmitted = false;
    // Track positions in the order the visual update considers them.
    std::vector<std::size_t> processingOrder;
    // Tracker results of the current frame.
    TrackerControl::Output trackerOutput;
    // The visual update's result of the current frame.
    VisualUpdateCounts updateCounts;
    // Tracks attempted and accepted by the visual update, or the stereo
    // initialiser's outcome in the same terms; rates the frame.
    std::array<int, 2> trackCounts = {0, 0};
    // The frames of the current frame set that are tracked.
    std::vector<const tracker::Frame *> framesToTrack;
};

} // namespace odometry

#endif
