#ifndef VEXOLAN_FRAME_HPP
#define VEXOLAN_FRAME_HPP

#include <memory>

#include "vexolan/bitmap.hpp"
#include "vexolan/camera.hpp"
#include "vexolan/export.hpp"

namespace vexolan {

// A camera image of an input step, handed out with the output made for that step.
struct VEXOLAN_API Frame {
    // Index of the camera in the calibration.
    int index = 0;
    // Pose and intrinsics of the camera at the output time.
    CameraPose cameraPose;
    // The image; empty when the frame carries none.
    std::shared_ptr<const Bitmap> image;
};

} // namespace vexolan

#endif
