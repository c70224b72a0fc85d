#ifndef VEXOLAN_INPUT_FRAME_HPP
#define VEXOLAN_INPUT_FRAME_HPP

#include <cstddef>
#include <cstdint>

#include "vexolan/bitmap.hpp"

namespace vexolan {

// A feature tracked outside the engine, in pixel coordinates of its camera.
struct MonocularFeature {
    // Caller-chosen track id; the same id in consecutive steps is the same feature.
    int id;
    // Pixel position (x right, y down, integer values at pixel centres).
    float x;
    float y;
};

// A feature tracked outside the engine in both cameras of a stereo pair, in
// pixel coordinates of each camera.
struct StereoFeature {
    // Caller-chosen track id; the same id in consecutive steps is the same feature.
    int id;
    // Pixel position in the first (left) camera.
    float x0;
    float y0;
    // Pixel position in the second (right) camera.
    float x1;
    float y1;
};

// One FREAK descriptor feature of the extra data of kind FREAK_DESCRIPTORS.
struct InputFreakDescriptor {
    // The 512-bit FREAK descriptor.
    std::uint8_t descriptor[64];
    // Pixel position.
    float x;
    float y;
    // Feature value, carried unchanged.
    std::uint8_t value[4];
    // Not used by the engine.
    std::uint8_t flag;
    // Pyramid level the feature was detected on.
    int level;
};

// The extra data of kind FREAK_DESCRIPTORS: a list of descriptor features.
struct InputFreakDescriptorList {
    // First of count consecutive records; may be null when count is 0.
    const InputFreakDescriptor *descriptors;
    std::size_t count;
};

// One camera of one input step. Nothing is owned: pointers are read only while the call lasts.
struct InputFrame {
    // The only kind of extraData the engine understands.
    static constexpr int FREAK_DESCRIPTORS = 7;

    // First pixel byte, or null when the camera delivers no image this step (features only).
    const std::uint8_t *data;
    // Image size in pixels; also the frame's size when data is null.
    int width;
    int height;
    // Bytes from one pixel row to the next; 0 or less means packed rows.
    int stride;
    // Pixel layout of data.
    ColorFormat colorFormat;
    // The image is a depth image.
    bool hasDepth;
    // Scale of a depth image's values.
    float depthScale;
    // First of featureCount pre-tracked features; may be null when the count is 0.
    const MonocularFeature *features;
    std::size_t featureCount;
    // Optional per-frame data of kind extraDataType; null when there is none.
    const void *extraData;
    // FREAK_DESCRIPTORS: extraData points to an InputFreakDescriptorList.
    int extraDataType;
};

// The frames of all cameras of one time step, in camera order.
struct InputFrameSet {
    // First of frameCount consecutive frames; not owned.
    const InputFrame *frames;
    std::size_t frameCount;
    // Seconds.
    double time;
    // A caller-chosen value carried with the step.
    int tag;
};

} // namespace vexolan

#endif
