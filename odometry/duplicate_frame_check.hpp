#ifndef VEXOLAN_ODOMETRY_DUPLICATE_FRAME_CHECK_HPP
#define VEXOLAN_ODOMETRY_DUPLICATE_FRAME_CHECK_HPP

#include <memory>

namespace tracker {
class FrameSet;
}

namespace odometry {

struct Parameters;

// Tells a frame set whose images repeat the previous set's (some cameras and drivers
// deliver an image twice) from a new one, so that a repeated image does not become
// an observation at a new time. It never rejects for longer than 0.1 s in a row.
struct DuplicateFrameCheck {
    virtual ~DuplicateFrameCheck();
    // False when any camera's image matches the previous frame set's, unless more
    // than 0.1 s has passed since the last set answered true. The set is kept for
    // the next comparison whatever the answer.
    virtual bool isNewFrame(std::shared_ptr<const tracker::FrameSet> frameSet) = 0;

    // Keeps a reference to the record, whose duplicate threshold is read at every call.
    static std::unique_ptr<DuplicateFrameCheck> build(const Parameters &parameters);
};

} // namespace odometry

#endif
