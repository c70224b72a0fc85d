#ifndef VEXOLAN_ODOMETRY_INPUT_FILTERS_HPP
#define VEXOLAN_ODOMETRY_INPUT_FILTERS_HPP

#include <cstddef>
#include <memory>

#include "odometry/input_filter.hpp"
#include "util/parameters.hpp"

// The plain filters of the replay's input chain. Each calls its source first,
// returns false as soon as the source does, and otherwise reworks the record in
// place: it blanks groups or empties the record but never drops it from the stream.
namespace odometry {

// Plays the data repeatCount times (0 or less: until stopped), rewinding the
// source after each pass; later passes are shifted in time to follow on 0.1 ms
// after the previous record, with feature ids past the largest seen. Trigger
// tags are cleared, since repeated triggers could not be matched to outputs.
std::unique_ptr<InputFilter> buildFilterRepeatInput(std::shared_ptr<InputFilter> source, int repeatCount);

// Warns about gaps, repeats and reordering in the frame numbering.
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

} // namespace odometry

#endif
