#ifndef VEXOLAN_REPLAY_REPLAY_DISPATCH_HPP
#define VEXOLAN_REPLAY_REPLAY_DISPATCH_HPP

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "api/command_line_parameters.hpp"
#include "api/internal_api.hpp"
#include "odometry/input_data.hpp"
#include "replay/replay_output.hpp"
#include "tracker/frame.hpp"
#include "util/timing_statistics.hpp"
#include "vexolan/input_frame.hpp"

// Turns the groups of one recorded record into engine calls, in the record's
// group order: gyroscope, accelerometer, altitude, VPS, GNSS, lidar, external
// pose, trigger, frames. Runs on the replay queue's worker only; its buffers
// are reused from record to record.
class ReplayDispatcher {
public:
    // cameraIndices (the cameras whose images the records carry) is read at each
    // framed record; replayStatistics may be null. All must outlive the dispatcher.
    ReplayDispatcher(const CommandLineParameters &parameters, const std::vector<int> &cameraIndices,
        ReplayOutputDelivery &delivery, util::TimingStatistics *replayStatistics, bool measureLatency);

    // The number of cameras in the calibration and how messages name it; until
    // set, every camera is taken to be calibrated.
    void setCalibratedCameras(std::size_t count, const std::string &name);

    void dispatch(api::InternalAPI &vio, const odometry::InputData &record);

private:
    // Refuses a frame whose pictures need a camera that the calibration lacks.
    void requireCalibratedCamera(std::size_t cameraIndex, int number) const;
    void dispatchFrames(api::InternalAPI &vio, const odometry::InputData &record);
    // Refuses a picture whose size differs from its camera's first one.
    void checkPictureSizes(const odometry::InputData &record);
    // Refuses a camera whose pictures turn from images to depth or back.
    void requireSameKind(int cameraIndex, bool depth, int number);
    void dispatchTrackerFrameSet(api::InternalAPI &vio, const odometry::InputData &record, int tag);
    void dispatchInputFrameSet(api::InternalAPI &vio, const odometry::InputData &record, int tag);
    void dispatchByCase(api::InternalAPI &vio, const odometry::InputData &record, int tag);
    const vexolan::MonocularFeature *convertFeatures(const odometry::InputData::Frame &frame);

    // Tracker group's stereo switch: off, features with depth go in as features only.
    const bool useStereo;
    // The engine would stop the process on monocular input (stereo on, and it
    // processes what it records), so the replay refuses such a recording instead.
    const bool refuseMonocularInput;
    // The engine only records: it takes what it could not process.
    const bool recordingOnly;
    // Main-program options: frames go in as internal or public frame sets.
    const bool useFrameSets;
    const bool useInputFrameSets;
    // The replay's cameras with images, by position.
    const std::vector<int> &cameraIndices;
    // Told about depth inputs and tagged triggers; says whether frames need count tags.
    ReplayOutputDelivery &delivery;
    // Counts frames when timing is on; may be null.
    util::TimingStatistics *replayStatistics;
    // Timing is on: gyroscope wall times are kept for the latency of triggers.
    const bool measureLatency;

    // Cameras of the calibration; the engine has no camera beyond them.
    std::size_t calibratedCameras = static_cast<std::size_t>(-1);
    std::string calibrationName;
    // Dispatched framed records, from 1; the frames' tag when the extended output needs matching.
    int frameCounter = 1;
    // Width and height of each camera's first picture, by camera index.
    std::map<int, std::pair<int, int>> pictureSizes;
    // Whether each camera's first picture was depth, by camera index (internal frame sets).
    std::map<int, bool> depthCameras;
    // Steady clock, seconds, when the last gyroscope sample was dispatched; -1 before the first.
    double lastGyroWallTime = -1.0;

    // Camera 0's features in the public record, for the feature inputs.
    std::vector<vexolan::MonocularFeature> features;
    // The record's VPS rays in the public record.
    std::vector<vexolan::CameraRayTo3DMatch> vpsMatches;
    // Filled for the internal frame-set input.
    tracker::FrameSet trackerFrameSet;
    // Filled for the public frame-set input: one entry, descriptor list and span per frame.
    std::vector<vexolan::InputFrame> stagedFrames;
    std::vector<std::vector<vexolan::MonocularFeature>> stagedFeatures;
    std::vector<std::vector<vexolan::InputFreakDescriptor>> stagedDescriptors;
    std::vector<vexolan::InputFreakDescriptorList> stagedDescriptorLists;
};

#endif
