#ifndef VEXOLAN_ODOMETRY_FRAME_TRAIL_HPP
#define VEXOLAN_ODOMETRY_FRAME_TRAIL_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

namespace tracker {
class Frame;
struct Track;
} // namespace tracker

namespace odometry {

struct CameraPoseRecord;
struct FrameVisualization;
struct Output;
struct Parameters;

// One entry of a track's frame choice: a trail element and a camera.
struct FrameChoice {
    // Frame-trail element index; element e is the filter's trail pose e - 1, element 0 its current pose.
    std::int32_t element = 0;
    // Camera index in the frame set, or the track's camera part for per-camera choices.
    std::uint64_t camera = 0;
};

// Per-pose frame and track bookkeeping beside the filter's pose trail. Element 0
// is the frame being processed (the filter's current pose), element e >= 1 the
// frame of trail pose e - 1. The owner keeps both trails in lock-step: every
// addFrame is followed by the filter's augmentPoseTrail(drop index - 1), every
// removeNewestFrame by its removeNewestTrailPose. The trail never calls the filter.
class FrameTrail {
public:
    using FrameChoice = odometry::FrameChoice;

    // One camera's part of an observation.
    struct CameraObservation {
        // Pixel coordinates of the feature.
        Eigen::Vector2d pixel = Eigen::Vector2d(-1, -1);
        // Normalized coordinates the visual update uses: measuredNormalized moved to mid-readout.
        Eigen::Vector2d normalized = Eigen::Vector2d(-1, -1);
        // Velocity of measuredNormalized, 1/s.
        Eigen::Vector2d normalizedVelocity = Eigen::Vector2d::Zero();
        // Normalized coordinates the camera model gives for pixel.
        Eigen::Vector2d measuredNormalized = Eigen::Vector2d(-1, -1);
        // Position along the rolling-shutter readout as a fraction of the image size.
        double readoutPosition = 0;
    };

    // The observation of one track in one element.
    struct Observation {
        // Part 0: the track's first camera; part 1: its stereo partner.
        std::array<CameraObservation, 2> camera;
        // Frame-set index of each part's camera; -1 when the track has no such part.
        std::array<int, 2> cameraIndex = {-1, -1};
        // Inverse-depth point (X/Z, Y/Z, 1/Z) in camera cameraIndex[0]; rho <= 0 means no point.
        Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
        // d stereoPoint / d(u0, v0, u1, v1), the normalized coordinates of both parts.
        Eigen::Matrix<double, 3, 4> stereoJacobian = Eigen::Matrix<double, 3, 4>::Zero();
        // Covariance of stereoPoint.
        Eigen::Matrix3d stereoCovariance = Eigen::Matrix3d::Zero();
        // A visual update has used this observation.
        bool used = false;
        // stereoPoint, stereoJacobian and stereoCovariance hold a stereo triangulation.
        bool stereoValid = false;
    };

    // One element of the trail.
    struct Frame {
        // Number of the frame set.
        int frameNumber = 0;
        // Time of the frame, seconds.
        double time = 0;
        // Observations made in this frame, by track id.
        absl::flat_hash_map<int, Observation> observations;
    };

    // A track's pixels over the trail, for visualisation.
    struct TrackHistory {
        // Pixel of camera part 0, newest element first.
        std::vector<Eigen::Vector2d> pixels;
        // Element 0 holds the track.
        bool inCurrentFrame = false;
    };

    // Checks the trail-thinning settings (fatal on unsupported values) and sizes
    // the point slots; the record must outlive the trail. The trail starts empty.
    explicit FrameTrail(const Parameters &parameters);

    // Drops one element when the trail holds more than cameraTrailLength, then
    // inserts {frameNumber, time} at index 0. Returns the dropped index, or
    // cameraTrailLength when nothing was dropped.
    int addFrame(int frameNumber, double time);
    // Applies the drop rule, erases the chosen element and returns its index.
    int chooseDroppedFrame();
    // Erases the element unless its frame is pending in SLAM or matched by the
    // last SLAM result under an update mode that keeps such frames.
    bool tryDropFrame(int index);
    // Erases element 0 and empties the element that takes its place.
    void removeNewestFrame();
    // Index of the first element with the frame number; -1 when none.
    int findFrame(int frameNumber) const;
    // Index of the element nearest in time; the lower index wins a tie; 0 when empty.
    int findNearest(double time) const;
    int getFrameNumber(int index) const;
    double getTime(int index) const;

    // Largest element index holding the track; size() when none does.
    std::size_t findOldestObservation(int trackId) const;
    // First element in [begin, end) (end 0: the whole trail) whose observation of
    // the track has a positive inverse depth: point in camera coordinates, camera
    // = its cameraIndex[0]. An element other than 0 without the track ends the
    // search. index is left where the search ended.
    bool getObservation(int trackId, std::size_t &index, int &camera, Eigen::Vector3d &point, std::size_t begin,
        std::size_t end) const;
    // Pixel of camera part 0 in element 0 or, failing that, element 1.
    bool findRecentObservation(int trackId, Eigen::Vector2f &pixel, std::size_t &index, int &camera) const;
    // The newest and oldest elements holding the track with a first camera, and
    // their part-0 normalized coordinates; true when they differ.
    bool findTriangulationPair(int trackId, std::size_t &newest, std::size_t &oldest, int &camera,
        Eigen::Vector2d &newestCoords, Eigen::Vector2d &oldestCoords) const;

    // The frames of a track's visual update (mode 0: unused observations plus the
    // oldest, 1: all, 2: a random share of the unused ones, always with element 0),
    // scanning from element 0 until a gap. Returns 1 when every chosen element
    // has a stereo pair and stereo is wanted (entries: the elements in the first
    // camera, then in the second), 2 otherwise, 0 for a per-camera choice;
    // count is the number of usable frames. An unknown mode is fatal.
    int chooseTrackFrames(int trackId, std::vector<FrameChoice> &choice, int mode, std::mt19937 &engine, bool stereo,
        std::size_t &count);
    // Per choice entry, the normalized coordinates and velocity of the matching
    // camera part; z holds the coordinates stacked.
    void getTrackMeasurements(int trackId, const std::vector<FrameChoice> &choice,
        std::vector<Eigen::Vector2d> &normalizedList, std::vector<Eigen::Vector2d> &velocityList,
        Eigen::VectorXd &z) const;
    // Copies the stereo point of every chosen observation that has one into the
    // matching record; true when all of them had one.
    bool getStereoPoints(int trackId, const std::vector<FrameChoice> &choice,
        std::vector<CameraPoseRecord> &records) const;
    // Marks the observations an update has used (modes 0 and 2).
    void flagTrackUsed(int trackId, const std::vector<FrameChoice> &choice, int mode);
    // Pixel motion, |dx| + |dy|, between the track's two newest qualifying
    // observations in one camera; mode 2 gives the rounded share of them instead.
    float trackMotion(int trackId, float monoWeight, int mode) const;
    // Depth of the track's point in element 0, metres; -1 when unknown.
    float getDepth(int trackId) const;
    // Selection weight of a track for the visual update's ordering.
    float scoreTrack(const tracker::Track &track, const std::unordered_map<int, int> &slamTrackIds,
        const Parameters &parameters) const;

    // Turns the tracker's tracks of the current frame into element 0's
    // observations: normalized coordinates, readout positions, velocities and
    // stereo points. order receives the list positions of the ingested tracks;
    // the tracks may get a range, and a stereo partner refused by the distance
    // limit is removed from them. Writes the first camera's focal length into output.
    void addTrackerOutput(std::vector<tracker::Track> &tracks, Output &output, std::vector<std::size_t> &order,
        const std::vector<const tracker::Frame *> &frames, const Parameters &parameters,
        FrameVisualization *visualization);

    // Removes observations of tracks that element 0 no longer holds, frees their
    // point slots, and empties every element behind the first one left empty.
    void pruneObservations();
    // Image velocities of the track in elements 0 and 1 and, with a rolling
    // shutter (readoutTime > 0 seconds), their coordinates moved to mid-readout.
    void updateTrackVelocity(int trackId, double readoutTime);
    // Part-0 pixels of every track, newest element first.
    void collectTrackHistory(std::map<int, TrackHistory> &history) const;
    // (e, camera) for every element e.
    void listTrailPairs(std::vector<FrameChoice> &out, std::size_t camera) const;

    // Claims the first free point slot for a track that holds none; -1 when all are taken.
    int findPointSlot(int trackId);
    void resetPointSlots();

    void addSlamFrame(int frameNumber);
    // Forgets pending SLAM frames numbered below frameNumber.
    void dropSlamFramesBefore(int frameNumber);
    void setSlamResultFrames(const std::vector<int> &frameNumbers);

    // Number of elements.
    std::size_t size() const { return frames.size(); }
    // Removes every element; slots and SLAM lists stay.
    void clear() { frames.clear(); }
    // Element access; an index outside the trail throws std::out_of_range.
    Frame &getFrame(std::size_t index);
    const Frame &getFrame(std::size_t index) const;
    // Track id per filter point slot, -1 when free.
    const std::vector<int> &getPointSlots() const { return pointSlots; }
    const std::vector<int> &getPendingSlamFrames() const { return pendingSlamFrames; }
    int getDropCounter() const { return dropCounter; }

private:
    bool isProtected(int frameNumber) const;
    // Erases an element; an index outside the trail throws std::out_of_range.
    void eraseElement(int index);

    // The shared parameter record; it outlives the trail.
    const Parameters *parameters;
    // The elements, newest first; at most cameraTrailLength + 1.
    std::vector<Frame> frames;
    // Counter of the drop rule; never reset.
    int dropCounter = 0;
    // Track id per filter point slot, -1 when free.
    std::vector<int> pointSlots;
    // Scratch of pruneObservations: the ids of the tracks that just ended.
    std::vector<int> endedTracks;
    // Frame numbers matched by the last applied SLAM result.
    std::vector<int> slamResultFrames;
    // Frame numbers handed to SLAM and not yet answered, ascending.
    std::vector<int> pendingSlamFrames;
    // Working lists of the per-track frame selection, kept for their capacity.
    std::vector<int> selection;
    std::vector<int> candidates;
};

} // namespace odometry

#endif
