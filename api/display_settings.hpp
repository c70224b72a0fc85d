#ifndef VEXOLAN_API_DISPLAY_SETTINGS_HPP
#define VEXOLAN_API_DISPLAY_SETTINGS_HPP

#include <cstdint>

namespace api {

// What the "VIDEO" picture draws over the camera images, and the pose view's
// line weight. Replaced whole by InternalAPI::setDebugData.
struct DisplaySettings {
    // 1 picture only; 2 picture with the switched-on overlays; 3 and 4 the
    // tracker's pyramid and detector pictures; 6 and 7 its disparity and depth
    // pictures with track dots and overlays.
    std::int32_t renderMode = 2;
    bool showTrackDots = false;
    bool showTrackOverlays = false;
    bool showTintRectangles = false;
    bool showRegionMasks = false;
    bool showActiveTrails = false;
    bool showAllTrails = false;
    bool showFlowToMap = false;
    bool showFlowByStatus = false;
    bool showStereoCorrespondences = false;
    bool showPointRings = false;
    // Trails and headings of the pose view are drawn one pixel thicker.
    bool poseViewOption = false;
};

} // namespace api

#endif
