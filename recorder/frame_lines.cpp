/*
 * Builds the JSON lines that describe recorded frames, one line per call, and packs feature
 * descriptors into binary records. Each line method starts from copies of the shared templates,
 * fills in one object per picture or stream, appends it to "frames" and finally advances the frame
 * counter. That counter numbers the lines and names the descriptor files, while separate counters
 * number the pictures of individual streams. The methods therefore have to be called once per
 * frame, in recording order.
 */
#include "recorder/frame_lines.hpp"

#include <cstring>

#include "odometry/recording_format.hpp"
#include "recorder/output_file.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/system.hpp"

namespace recorder {
namespace {

using json = nlohmann::json;
using vexolan::ColorFormat;

// Frame lines name four-channel and blue-first pictures "rgb".
std::string formatName(ColorFormat format) {
    // Only the name changes, not the pixels; formats outside these three go to colorFormatToJsonl
    // as they are.
    if (format == ColorFormat::RGBA || format == ColorFormat::BGR || format == ColorFormat::BGRA)
        format = ColorFormat::RGB;
    return colorFormatToJsonl(format);
}

void setSize(json &object, int width, int height) {
    // A size of zero or less counts as unknown and leaves the template's entry, if there is one,
    // untouched.
    if (width > 0) object["width"] = width;
    if (height > 0) object["height"] = height;
}

json featureList(const std::vector<vexolan::MonocularFeature> &features) {
    json list = json::array();
    for (const vexolan::MonocularFeature &feature : features) {
        // The nested braces become a JSON object holding a two-element array, such as {"id": 7,
        // "point": [1.5, 2.0]}.
        list.push_back({{"id", feature.id}, {"point", {static_cast<double>(feature.x), static_cast<double>(feature.y)}}});
    }
    return list;
}

// The replay then keeps the stream's later pictures matched to their lines.
void markMissing(json &object, const PictureFacts &picture) {
    if (!picture.written) object["missingBitmap"] = true;
}

void setCameraParameters(json &object, const LineTemplates &templates,
    const std::shared_ptr<const Intrinsics> &intrinsics) {
    // Intrinsics count as present when the horizontal focal length or principal point is positive;
    // otherwise the line gets no parameters from here.
    if (!intrinsics || !(intrinsics->focalLengthX > 0 || intrinsics->principalPointX > 0)) return;
    // Starts from the template so that its other camera fields are kept beside the four values set
    // here.
    json parameters = templates.cameraParameters;
    parameters["focalLengthX"] = intrinsics->focalLengthX;
    parameters["focalLengthY"] = intrinsics->focalLengthY;
    parameters["principalPointX"] = intrinsics->principalPointX;
    parameters["principalPointY"] = intrinsics->principalPointY;
    object["cameraParameters"] = parameters;
}

// Shifting the bits makes the byte order independent of the machine: 1.0f, with bits 0x3f800000,
// is written as 00 00 80 3f.
void appendLittleEndian(std::uint8_t *out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

} // namespace

// Lays out one fixed-size record per feature: descriptor in bytes 0 to 63, x at 64, y at 68, value
// at 72, flag at 76 and level at 77. Without descriptors the result is empty whatever the count
// says, and frameSet writes no file for empty records.
std::vector<std::uint8_t> freakRecords(const vexolan::InputFreakDescriptorList &list) {
    std::vector<std::uint8_t> records;
    if (!list.descriptors) return records;
    // resize zeroes the buffer, so any record bytes not assigned below are 0.
    records.resize(list.count * freakRecordBytes);
    for (std::size_t i = 0; i < list.count; ++i) {
        const vexolan::InputFreakDescriptor &feature = list.descriptors[i];
        std::uint8_t *out = records.data() + i * freakRecordBytes;
        std::memcpy(out, feature.descriptor, 64);
        appendLittleEndian(out + 64, feature.x);
        appendLittleEndian(out + 68, feature.y);
        // The value's four bytes are the record's third float, kept as they are.
        std::memcpy(out + 72, feature.value, 4);
        out[76] = feature.flag;
        // Only the low eight bits are kept, so a level of 258 would be stored as 2.
        out[77] = static_cast<std::uint8_t>(static_cast<unsigned>(feature.level) & 0xffu);
    }
    return records;
}

// Reads the frame counter without advancing it, so that objects and file names made later for the
// same line can use the same number.
json FrameLineWriter::startLine(double t) const {
    json line = templates.frameLine;
    line["time"] = t;
    line["number"] = frameCounter;
    return line;
}

// Must come last in each line method: advancing earlier would give the depth objects and
// descriptor files the number of the next line.
void FrameLineWriter::finishLine() { frameCounter++; }

// Gives 0 on the first call for a stream, then 1, 2 and so on. A stream advances only when a line
// includes it, so its number can fall behind the line number.
int FrameLineWriter::nextStreamNumber(int streamIndex) {
    auto found = streamCounters.find(streamIndex);
    if (found == streamCounters.end()) {
        streamCounters[streamIndex] = 0;
        return 0;
    }
    return ++found->second;
}

// The colour format is written only if the caller wants it and the picture has one; otherwise the
// template decides what the key holds.
json FrameLineWriter::camera(int streamIndex, const PictureFacts &picture, bool withFormat) const {
    json object = templates.cameraObject;
    object["cameraInd"] = streamIndex;
    setSize(object, picture.width, picture.height);
    if (withFormat && picture.colorFormat != ColorFormat::NONE) object["colorFormat"] = formatName(picture.colorFormat);
    return object;
}

json FrameLineWriter::monoFrame(double t, const PictureFacts &picture,
    const std::shared_ptr<const Intrinsics> &intrinsics) {
    json line = startLine(t);
    json object = camera(0, picture, picture.given);
    setCameraParameters(object, templates, intrinsics);
    markMissing(object, picture);
    // push_back stores a copy, so the object has to be complete at this point.
    line["frames"].push_back(object);
    finishLine();
    return line;
}

json FrameLineWriter::monoFeatures(double t, int width, int height,
    const std::vector<vexolan::MonocularFeature> &features) {
    json line = startLine(t);
    // Only the sizes are filled in, as there is no picture behind these features; the format is
    // suppressed and no bitmap is marked missing.
    PictureFacts size;
    size.width = width;
    size.height = height;
    json object = camera(0, size, false);
    object["features"] = featureList(features);
    line["frames"].push_back(object);
    finishLine();
    return line;
}

json FrameLineWriter::stereoFeatures(double t, int width, int height,
    const std::vector<vexolan::StereoFeature> &features) {
    json line = startLine(t);
    PictureFacts size;
    size.width = width;
    size.height = height;
    for (int cameraIndex = 0; cameraIndex < 2; ++cameraIndex) {
        json object = camera(cameraIndex, size, false);
        json list = json::array();
        for (const vexolan::StereoFeature &feature : features) {
            // Each feature goes into both lists under the same id, which is what links its left
            // and right positions.
            const float x = cameraIndex == 0 ? feature.x0 : feature.x1;
            const float y = cameraIndex == 0 ? feature.y0 : feature.y1;
            list.push_back({{"id", feature.id}, {"point", {static_cast<double>(x), static_cast<double>(y)}}});
        }
        object["features"] = list;
        line["frames"].push_back(object);
    }
    finishLine();
    return line;
}

json FrameLineWriter::stereoFrame(double t, const PictureFacts &left, const PictureFacts &right,
    const std::shared_ptr<const Intrinsics> &leftIntrinsics, const std::shared_ptr<const Intrinsics> &rightIntrinsics) {
    json line = startLine(t);
    const PictureFacts *pictures[] = {&left, &right};
    const std::shared_ptr<const Intrinsics> *intrinsics[] = {&leftIntrinsics, &rightIntrinsics};
    for (int cameraIndex = 0; cameraIndex < 2; ++cameraIndex) {
        const PictureFacts &picture = *pictures[cameraIndex];
        json object = camera(cameraIndex, picture, picture.given);
        setCameraParameters(object, templates, *intrinsics[cameraIndex]);
        // The number is taken even when the picture was not written, so a missing picture still
        // uses up its place in the stream.
        object["number"] = nextStreamNumber(cameraIndex);
        markMissing(object, picture);
        line["frames"].push_back(object);
    }
    finishLine();
    return line;
}

// Puts the depth stream at `firstStream` and the two colour streams right after it: with
// firstStream 0, depth is camera 0 and the colours are 1 and 2.
json FrameLineWriter::depthFeatures(double t, int firstStream, const PictureFacts &depth,
    const std::vector<vexolan::MonocularFeature> &features, double depthScale, const PictureFacts &color1,
    const PictureFacts &color2) {
    json line = startLine(t);
    json object = templates.depthObject;
    object["cameraInd"] = firstStream;
    object["type"] = "depth";
    object["width"] = depth.width;
    object["height"] = depth.height;
    object["hasDepth"] = depth.given;
    object["colorFormat"] = depth.given ? formatName(depth.colorFormat) : "none";
    object["depthScale"] = depthScale;
    object["aligned"] = true;
    object["features"] = featureList(features);
    // Depth objects repeat the line's number, unlike the colour objects below, which count per
    // stream.
    object["number"] = frameCounter;
    markMissing(object, depth);
    line["frames"].push_back(object);
    // The first colour picture decides for both; when it has no format, neither colour object is
    // written and neither stream counter moves.
    if (color1.colorFormat != ColorFormat::NONE) {
        const PictureFacts *colors[] = {&color1, &color2};
        for (int k = 0; k < 2; ++k) {
            json colorObject = camera(firstStream + 1 + k, *colors[k], true);
            colorObject["number"] = nextStreamNumber(firstStream + 1 + k);
            markMissing(colorObject, *colors[k]);
            line["frames"].push_back(colorObject);
        }
    }
    finishLine();
    return line;
}

json FrameLineWriter::unalignedDepth(double t, int width, int height, const PictureFacts &depth,
    const std::vector<vexolan::MonocularFeature> &features, double depthScale, const PictureFacts &color) {
    json line = startLine(t);
    json object = templates.depthObject;
    object["cameraInd"] = 0;
    object["type"] = "depth";
    // The depth picture's own size is kept apart from the width and height passed in, since the
    // two may differ when the depth is not aligned.
    object["depthWidth"] = depth.width;
    object["depthHeight"] = depth.height;
    object["width"] = width;
    object["height"] = height;
    object["hasDepth"] = depth.given;
    object["colorFormat"] = depth.given ? formatName(depth.colorFormat) : "none";
    object["depthScale"] = depthScale;
    object["aligned"] = false;
    object["features"] = featureList(features);
    object["number"] = frameCounter;
    markMissing(object, depth);
    line["frames"].push_back(object);
    if (color.colorFormat != ColorFormat::NONE) {
        json colorObject = camera(1, color, true);
        colorObject["number"] = nextStreamNumber(1);
        markMissing(colorObject, color);
        line["frames"].push_back(colorObject);
    }
    finishLine();
    return line;
}

json FrameLineWriter::rgbd(double t, const PictureFacts &color, const PictureFacts &depth, double depthScale,
    bool aligned) {
    json line = startLine(t);
    json colorObject = templates.cameraObject;
    // Sizes are assigned directly here, so unlike with setSize a zero would be written too.
    colorObject["width"] = color.width;
    colorObject["height"] = color.height;
    colorObject["colorFormat"] = formatName(color.colorFormat);
    markMissing(colorObject, color);
    line["frames"].push_back(colorObject);
    json object = templates.depthObject;
    object["cameraInd"] = 1;
    object["type"] = "depth";
    object["width"] = depth.width;
    object["height"] = depth.height;
    object["hasDepth"] = true;
    object["colorFormat"] = formatName(depth.colorFormat);
    object["depthScale"] = depthScale;
    object["aligned"] = aligned;
    object["number"] = frameCounter;
    markMissing(object, depth);
    line["frames"].push_back(object);
    finishLine();
    return line;
}

// A frame's position in the list is its camera index. An empty list still produces a line and uses
// up a frame number.
json FrameLineWriter::frameSet(double t, const std::vector<FrameSetFrame> &frames) {
    json line = startLine(t);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const FrameSetFrame &frame = frames[i];
        const PictureFacts &picture = frame.picture;
        const std::string format = picture.given ? formatName(picture.colorFormat) : "none";
        json object;
        if (frame.isDepth) {
            object = templates.depthObject;
            object["width"] = picture.width;
            object["height"] = picture.height;
            object["hasDepth"] = true;
            object["depthScale"] = static_cast<double>(frame.depthScale);
            object["aligned"] = true;
            // Depth frames always get a feature list, possibly an empty one, whereas other frames
            // get the key only when there are features.
            object["features"] = featureList(frame.features);
        } else {
            object = templates.cameraObject;
            // Sizes and features let the replay rebuild a frame that has no picture.
            setSize(object, picture.width, picture.height);
            if (!frame.features.empty()) object["features"] = featureList(frame.features);
            if (!frame.descriptorRecords.empty()) writeDescriptorFile(i, frame.descriptorRecords, object);
        }
        // These keys are set after the branch because each branch replaces the whole object with a
        // template copy.
        object["cameraInd"] = static_cast<int>(i);
        object["colorFormat"] = format;
        markMissing(object, picture);
        line["frames"].push_back(object);
    }
    finishLine();
    return line;
}

void FrameLineWriter::writeDescriptorFile(std::size_t frameIndex, const std::vector<std::uint8_t> &records,
    json &object) {
    const std::string descriptorFolder = util::format("%s/freak%zu", folder.c_str(), frameIndex + 1);
    if (!util::isDirectory(descriptorFolder)) util::makeDirectories(descriptorFolder);
    const std::string fileName = util::format("%08zu.bin", static_cast<std::size_t>(frameCounter));
    // The stored path is relative to the recording folder, so the folder can be moved without
    // breaking it.
    object["descriptorPath"] = util::format("freak%zu/%s", frameIndex + 1, fileName.c_str());
    const std::string path = util::format("%s/%s", descriptorFolder.c_str(), fileName.c_str());
    // A failure is reported naming the file, which the line names all the same.
    OutputFile file(path);
    file.write(records.data(), records.size());
    file.close();
}

} // namespace recorder
