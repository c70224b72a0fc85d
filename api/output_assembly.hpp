#ifndef VEXOLAN_API_OUTPUT_ASSEMBLY_HPP
#define VEXOLAN_API_OUTPUT_ASSEMBLY_HPP

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Core>

#include "api/conversions.hpp"
#include "api/output_processor.hpp"
#include "api/output_record.hpp"
#include "odometry/output.hpp"
#include "util/allocator.hpp"
#include "util/parameters.hpp"

namespace util {
struct GnssConverter;
}

namespace api {

// Distance travelled by the IMU, sampled at most every half second so that
// jitter between close outputs does not add up.
struct TravelledDistance {
    // Metres in 3-D and in the horizontal plane.
    double travelledDistance = 0;
    double travelledDistanceXY = 0;
    // Time and position of the last accepted sample; the origin at time 0 to start with.
    double lastTime = 0;
    Eigen::Vector3d lastPosition = Eigen::Vector3d::Zero();

    // Adds the step from the last accepted position when more than 0.5 s have passed.
    void update(double time, const Eigen::Vector3d &position);
};

// The pool "API output store": records with every member zero or empty, at most 100 held at once.
std::unique_ptr<util::Allocator<InternalAPI::Output>> buildOutputStore();

// What output assembly shares with the engine object that owns it; everything
// referred to outlives the assembly.
struct OutputAssemblyContext {
    // The engine's mutex: it guards outputStore (and the recorder behind `record`)
    // against the engine's clean-up and serialises assembly.
    std::mutex &apiMutex;
    // The engine's output pool; null once the engine has cleaned up, after which outputs are dropped.
    std::unique_ptr<util::Allocator<InternalAPI::Output>> &outputStore;
    // Per camera, maintained by the frame inputs under apiMutex: camera-to-output
    // transforms, the input cameras and, when images are undistorted, the undistorted cameras.
    const std::vector<Array4x4> &cameraToOutputMatrices;
    const std::vector<std::shared_ptr<const vexolan::Camera>> &cameraObjects;
    const std::vector<std::shared_ptr<const vexolan::Camera>> &undistortedCameras;
    // Delivers the records.
    OutputProcessor &outputProcessor;
    // Called with each record just before delivery, with apiMutex held (the
    // recorder's entry); may be empty.
    std::function<void(const std::shared_ptr<const vexolan::VioOutput> &)> record;
    // Turns the east-north-up part of outputs into WGS-84; null: outputs carry no global pose.
    const util::GnssConverter *gnssConverter = nullptr;
};

// Turns odometry outputs into public output records and hands them to the
// output processor: pose, trail and motion moved to the output point, camera
// data for camera poses, travelled distance and the extended JSON fields.
class OutputAssembly {
public:
    virtual ~OutputAssembly();

    // Assembles and delivers one output. Called by the odometry's processing
    // thread; an output whose pose at the output point is not finite is dropped
    // with a warning printed once.
    virtual void onOutput(const odometry::Output &output) = 0;

    // Copies imuToOutput and the extended-output switches from the parameters.
    static std::unique_ptr<OutputAssembly> build(const odometry::Parameters &parameters,
        OutputAssemblyContext context);
};

} // namespace api

#endif
