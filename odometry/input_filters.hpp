#ifndef VEXOLAN_ODOMETRY_INPUT_FILTERS_HPP
#define VEXOLAN_ODOMETRY_INPUT_FILTERS_HPP

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "odometry/input_filter.hpp"
#include "util/parameters.hpp"

// The plain filters of the replay's input chain. Each calls its source first,
// returns false as soon as the source does, and otherwise reworks the record in
// place: it blanks groups or empties the record but never drops it from the stream.
namespace odometry {

// Plays the data repeatCount times (0 or less: until stopped), rewinding the
// source after each pass; later passes are shifted in time to follow on 0.1 ms
// after the previous record, with feature ids moved past the largest handed out
// by the span of the ids read (largest minus smallest, plus one), so that no
// id, negative ones included, comes back in a later pass. Trigger
// tags are cleared, since repeated triggers could not be matched to outputs.
// A feature id that the shift would carry past the largest int is refused with
// std::runtime_error when its record is read.
std::unique_ptr<InputFilter> buildFilterRepeatInput(std::shared_ptr<InputFilter> source, int repeatCount);

// Warns about gaps, repeats and reordering in the frame numbering; any int
// numbers may follow each other (the largest int is followed by a gap or a step back).
std::unique_ptr<InputFilter> buildFilterConsecutiveCheck(std::shared_ptr<InputFilter> source);

// Keeps the frames of records whose frame number is a multiple of step (step >= 1).
std::unique_ptr<InputFilter> buildFilterFrameSub(std::shared_ptr<InputFilter> source, int step);

// Keeps every step-th accelerometer and gyroscope sample, counted per sensor (step >= 1).
std::unique_ptr<InputFilter> buildFilterImuSub(std::shared_ptr<InputFilter> source, int step);

// Empties every record until the first framed record at least `seconds` after the first framed record.
std::unique_ptr<InputFilter> buildFilterSkipUntil(std::shared_ptr<InputFilter> source, double seconds);

// Ends the input at the framed record after the first `count` framed records.
std::unique_ptr<InputFilter> buildFilterMaxFrames(std::shared_ptr<InputFilter> source, std::size_t count);

// Equalises image brightness: in temporal mode each camera-0 image is matched to
// the previous matched one with the tracker group's strength; in stereo mode the
// second image of a pair is matched fully to the first. Images become grey.
std::unique_ptr<InputFilter> buildFilterMatchIntensities(
    std::shared_ptr<InputFilter> source, bool stereoMode, const TrackerParameters &parameters);

// Simulates sensor outages from windows such as "gyro,10,20:all,60,end":
// groups separated by ':' of a sensor kind (all, imu, acc, gyro, frames, gnss or
// gps, lidar, external or externalPose, jsonl, features) and pairs of start and
// end times in seconds after the first framed record; "end" or -1 leaves a window
// open. Both bounds are exclusive. Malformed groups only warn; a time that is not
// a number throws std::invalid_argument (std::out_of_range out of range). An open
// "all" window ends the input; windows apply to the first pass of a repeat only.
std::unique_ptr<InputFilter> buildFilterPauseData(std::shared_ptr<InputFilter> source, std::string windows);

// A filter the user switches on and off while the replay runs.
struct InputFilterToggle : InputFilter {
    // Flips the outage; true when it is now in effect. Safe from any thread.
    virtual bool toggle() = 0;
};

// While on, removes GNSS fixes and external poses.
struct InputFilterGnssPause : InputFilterToggle {};

// While on, darkens every camera image to 5 % of its brightness. The record gets
// darkened copies; the decoded pictures it shares with others stay as they are.
struct InputFilterSimulatedOcclusion : InputFilterToggle {};

std::unique_ptr<InputFilterGnssPause> buildInputFilterGnssPause(std::shared_ptr<InputFilter> source);
std::unique_ptr<InputFilterSimulatedOcclusion> buildInputFilterSimulatedOcclusion(std::shared_ptr<InputFilter> source);

// Layout names of recorded FREAK descriptor files and their codes.
extern const std::map<std::string, int> freakBinaryLayouts;

// Attaches the recorded FREAK descriptors to each frame of framed records with
// images. With an info.json whose "data" names a "binary layout" for "freak1/",
// each frame's descriptorPath is read in that layout; otherwise camera i's file of
// the n-th framed record is freak<i+1>/<n, 8 digits>.bin. A frame record with a
// descriptorPath of its own but no info.json is read in 78-byte records, the layout
// the recorder writes; the numbered files are 96-byte records. A descriptorPath
// that is absolute or climbs out of the folder gives no descriptors and one warning.
// Throws std::out_of_range for an unknown layout name and std::runtime_error for
// a malformed info.json, both naming the file; a record whose level no int holds
// throws std::runtime_error naming its file when it is read.
std::unique_ptr<InputFilter> buildFilterFreakParser(std::shared_ptr<InputFilter> source, std::string folder);

// Attaches the features of an external detector run, camera i's file of the n-th
// framed record being freak-bin<i+1>/<n, 8 digits>.bin in 84-byte records, to
// every frame with an image; a missing file throws std::runtime_error.
std::unique_ptr<InputFilter> buildFilterFreakDetector(std::shared_ptr<InputFilter> source, std::string folder);

} // namespace odometry

#endif
