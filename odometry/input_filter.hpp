#ifndef VEXOLAN_ODOMETRY_INPUT_FILTER_HPP
#define VEXOLAN_ODOMETRY_INPUT_FILTER_HPP

#include <memory>
#include <string>

#include "odometry/input_data.hpp"

namespace odometry {

// A source of recorded input records. Filters wrap another source (held as a
// shared pointer) and rework what it gives; the replay pulls from the top.
struct InputFilter {
    // Fills or reworks the record; false when no more input follows.
    virtual bool process(InputData &data) = 0;
    // Starts again from the first record. Only the recording reader restarts;
    // filters do not pass it on.
    virtual void rewind() {}
    virtual ~InputFilter() = default;
};

// The recording reader at the bottom of every chain, which also answers
// questions about the recording folder.
struct InputI : InputFilter {
    // The camera's video file or image folder, empty when it has none.
    virtual std::string findVideo(int cameraIndex, bool &isImageFolder) const = 0;
    // The data file read.
    virtual std::string getPath() const = 0;
    // Cameras counted from 0 without a gap that have a video or image folder.
    virtual int getVideoCount() const = 0;
    // The frame rate implied by the frame lines; false when it cannot be told.
    virtual bool estimateFps(double &fps) const = 0;
};

} // namespace odometry

#endif
