#ifndef VEXOLAN_TRACKER_FRAME_VISUALIZATION_HPP
#define VEXOLAN_TRACKER_FRAME_VISUALIZATION_HPP

namespace odometry {

// What the components collect for the picture of one time step; the frame set
// owns it and never looks into it.
struct FrameVisualization {};

} // namespace odometry

#endif
