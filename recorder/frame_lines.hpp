#ifndef VEXOLAN_RECORDER_FRAME_LINES_HPP
#define VEXOLAN_RECORDER_FRAME_LINES_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder/line_templates.hpp"
#include "recorder/recorder.hpp"

namespace recorder {

// Bytes of one descriptor-file record: the 64-byte descriptor, x, y and the
// feature value as little-endian float32, the flag byte and the low byte of the level.
constexpr std::size_t freakRecordBytes = 78;

// The descriptor-file records of a FREAK feature list.
std::vector<std::uint8_t> freakRecords(const vexolan::InputFreakDescriptorList &list);

// One picture of a frame line as the caller gave it, copied on the caller's thread.
struct PictureFacts {
    int width = 0;
    int height = 0;
    vexolan::ColorFormat colorFormat = vexolan::ColorFormat::NONE;
    // Pixels were given, and its stream took them.
    bool given = false;
    bool written = false;
};

// One frame of a frame set, copied on the caller's thread.
struct FrameSetFrame {
    PictureFacts picture;
    bool isDepth = false;
    float depthScale = 1.0f;
    std::vector<vexolan::MonocularFeature> features;
    // Descriptor-file records; empty without FREAK extra data or features.
    std::vector<std::uint8_t> descriptorRecords;
};

// Assembles frame lines on the worker: the running line number, one counter
// per video stream, and the descriptor files of frame sets.
class FrameLineWriter {
public:
    FrameLineWriter(const LineTemplates &templates, const std::string &folder)
        : templates(templates), folder(folder) {}

    nlohmann::json monoFrame(double t, const PictureFacts &picture, const std::shared_ptr<const Intrinsics> &intrinsics);
    nlohmann::json monoFeatures(double t, int width, int height, const std::vector<vexolan::MonocularFeature> &features);
    nlohmann::json stereoFeatures(double t, int width, int height, const std::vector<vexolan::StereoFeature> &features);
    nlohmann::json stereoFrame(double t, const PictureFacts &left, const PictureFacts &right,
        const std::shared_ptr<const Intrinsics> &leftIntrinsics, const std::shared_ptr<const Intrinsics> &rightIntrinsics);
    // Depth on stream firstStream, colour on the next two.
    nlohmann::json depthFeatures(double t, int firstStream, const PictureFacts &depth,
        const std::vector<vexolan::MonocularFeature> &features, double depthScale, const PictureFacts &color1,
        const PictureFacts &color2);
    nlohmann::json unalignedDepth(double t, int width, int height, const PictureFacts &depth,
        const std::vector<vexolan::MonocularFeature> &features, double depthScale, const PictureFacts &color);
    nlohmann::json rgbd(double t, const PictureFacts &color, const PictureFacts &depth, double depthScale, bool aligned);
    // Writes the frames' descriptor files as it goes.
    nlohmann::json frameSet(double t, const std::vector<FrameSetFrame> &frames);

private:
    nlohmann::json startLine(double t) const;
    // Appends the line's number and moves on to the next.
    void finishLine();
    // The stream's counter: 0 on its first use, one more on every later one.
    int nextStreamNumber(int streamIndex);
    nlohmann::json camera(int streamIndex, const PictureFacts &picture, bool withFormat) const;
    void writeDescriptorFile(std::size_t frameIndex, const std::vector<std::uint8_t> &records, nlohmann::json &object);

    const LineTemplates &templates;
    const std::string folder;
    int frameCounter = 0;
    std::map<int, int> streamCounters;
};

} // namespace recorder

#endif
