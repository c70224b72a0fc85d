/*
 * Turns one decoded record of a recording into calls on the engine's input API: sensor samples
 * first, then camera frames by one of three routes. dispatch() passes the frames to
 * dispatchFrames(), which checks picture sizes, picks the tag and chooses between the internal
 * frame set, the public frame set and the case-by-case calls. The checks in the unnamed namespace
 * throw before raw pixel pointers are handed over. The staging vectors are members reused from
 * record to record, while picture sizes, camera kinds, the frame counter and the last gyro time
 * are remembered between records. The camera count checked on these routes comes from
 * setCalibratedCameras().
 */
#include "replay/replay_dispatch.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "api/input_checks.hpp"
#include "recorder/recording_pipe.hpp"
#include "util/checked_access.hpp"
#include "util/format.hpp"
#include "util/time.hpp"

namespace {

using odometry::InputData;

vexolan::Vio::Matrix3d rowMajor3x3(const std::array<double, 9> &values) {
    vexolan::Vio::Matrix3d matrix;
    for (int i = 0; i < 3; ++i) {
        // Row i starts at index 3 * i, so values[5] lands in row 1, column 2.
        for (int j = 0; j < 3; ++j) matrix[i][j] = values[3 * i + j];
    }
    return matrix;
}

vexolan::Vector3d vector3(const std::array<double, 3> &values) { return {values[0], values[1], values[2]}; }

// The decoded image of a camera. A frame without one has lost its video: the
// stream failed while recording, or the folder holds none a replay reads.
const util::Bitmap &image(const InputData &record, int cameraIndex) {
    // A missing entry and a null pointer both count as a lost picture. The image folders named in
    // the message are numbered from one, so for camera 0 it points to frames1/00000000.png.
    auto found = record.images.find(cameraIndex);
    if (found == record.images.end() || !found->second) {
        const std::string stream = recorder::videoStreamPath("data", cameraIndex, "mov");
        throw std::runtime_error(util::format("Frame %d of data.jsonl has a picture of camera %d, but the recording "
                                              "holds no video of it that can be read (%s, .avi, .mp4 or .mkv, "
                                              "or frames%d/00000000.png); was its video stream lost while recording?",
            record.number, cameraIndex, stream.c_str(), cameraIndex + 1));
    }
    return *found->second;
}

const std::uint8_t *pixels(const util::Bitmap &bitmap) { return bitmap.getData(); }

// Images of the mono and stereo inputs are grey or red-green-blue.
vexolan::ColorFormat greyOrRgb(const util::Bitmap &bitmap) {
    return bitmap.getChannelCount() == 1 ? vexolan::ColorFormat::GRAY : vexolan::ColorFormat::RGB;
}

void copyFeatures(const InputData::Frame &frame, std::vector<vexolan::MonocularFeature> &out) {
    // Resizing to the new count and overwriting each entry leaves nothing of the previous frame;
    // an empty feature list empties the output.
    out.resize(frame.features.size());
    for (std::size_t i = 0; i < frame.features.size(); ++i) {
        out[i] = {frame.features[i].id, frame.features[i].x, frame.features[i].y};
    }
}

// The public descriptor record: the identifier's bytes travel unchanged, the
// pyramid level as an integer truncated toward zero.
vexolan::InputFreakDescriptor publicDescriptor(const odometry::FreakDescriptorFeature &feature) {
    // The copies take their length from the public record's arrays, so the engine's arrays must be
    // at least as long. A level of 2.9 becomes 2. The flag is the same for each descriptor and
    // takes nothing from the feature.
    vexolan::InputFreakDescriptor out{};
    std::memcpy(out.descriptor, feature.descriptor, sizeof(out.descriptor));
    out.x = feature.x;
    out.y = feature.y;
    std::memcpy(out.value, feature.value, sizeof(out.value));
    out.flag = 0xff;
    out.level = static_cast<int>(feature.level);
    return out;
}

// The engine reads a depth input's pixels by the sizes of its frames line: a
// picture of another size would be read past its end.
void requireLineSize(const util::Bitmap &picture, int width, int height, const char *widthKey,
    const char *heightKey, int cameraIndex, int number) {
    // Width and height are compared separately, not as a pixel count: a 480 x 640 picture is
    // refused for a 640 x 480 line although both hold 307200 pixels.
    if (picture.getWidth() == width && picture.getHeight() == height) return;
    throw std::runtime_error(util::format("Fields `%s` and `%s` (%d x %d) of camera %d in frame %d differ from the "
                                          "size of its picture (%d x %d).",
        widthKey, heightKey, width, height, cameraIndex, number, picture.getWidth(), picture.getHeight()));
}

// The engine reads as many bytes per pixel as the colour format of a frame
// says: a picture decoded with fewer would be read past its end.
void requireFormat(const util::Bitmap &picture, vexolan::ColorFormat format, int cameraIndex, int number) {
    // Compares bytes per whole pixel, channels times bytes per channel: three 8-bit channels give
    // 3, one 16-bit channel gives 2. Different layouts can share a size, as four 8-bit channels
    // and one float both take 4 bytes, so callers add requireByteChannels() or
    // requireDepthValues() where the channel type matters too.
    const std::size_t held = picture.getOpenCvMat().elemSize();
    // Stays zero for the format NONE, so a picture that has pixels is refused when its line names
    // no colour format.
    std::size_t needed = 0;
    if (format != vexolan::ColorFormat::NONE) {
        const util::Bitmap::DataType type = util::colorFormatDataType(format);
        const std::size_t channelBytes = type == util::Bitmap::DataType::UINT16 ? 2
            : type == util::Bitmap::DataType::FLOAT32                          ? 4
                                                                                : 1;
        needed = static_cast<std::size_t>(util::colorFormatChannels(format)) * channelBytes;
    }
    if (held == needed) return;
    throw std::runtime_error(util::format("The picture of camera %d in frame %d has %d-byte pixels; its colour format "
                                          "needs %d-byte ones.",
        cameraIndex, number, static_cast<int>(held), static_cast<int>(needed)));
}

// The camera inputs wrap a picture as 8-bit channels: a 16-bit one would be
// read as half its rows, or past its end in a colour format.
void requireByteChannels(const util::Bitmap &picture, int cameraIndex, int number) {
    // depth() is the type of a single channel, so grey and colour pass alike. For a 16-bit picture
    // elemSize1() is 2, and the message reports 16-bit channels.
    if (picture.getOpenCvMat().depth() == CV_8U) return;
    throw std::runtime_error(util::format("The picture of camera %d in frame %d has %d-bit channels; camera images "
                                          "are 8-bit grey or colour, and 16-bit pictures are read only as depth, in "
                                          "frames that give a `depthScale`.",
        cameraIndex, number, static_cast<int>(picture.getOpenCvMat().elemSize1() * 8)));
}

// The engine reads depth as 16-bit values: a picture of other pixels would be
// read past its end.
void requireDepthValues(const util::Bitmap &depth, int cameraIndex, int number) {
    // type() covers both channel type and channel count. A picture with two 8-bit channels also
    // has 2-byte pixels and would satisfy requireFormat() for a 2-byte format, but it is refused
    // here.
    if (depth.getOpenCvMat().type() == CV_16UC1) return;
    throw std::runtime_error(util::format("The depth picture of camera %d in frame %d has %d-byte pixels; depth is "
                                          "read from 16-bit grey (gray16) pictures.",
        cameraIndex, number, static_cast<int>(depth.getOpenCvMat().elemSize())));
}

// An entry with nothing: no pixels, no sizes, no features, no extra data.
vexolan::InputFrame emptyInputFrame() {
    // The braces zero the pointers and counts. Entries that dispatchInputFrameSet() does not reach
    // through cameraIndices keep the format and the depth scale set here.
    vexolan::InputFrame frame{};
    frame.colorFormat = vexolan::ColorFormat::NONE;
    frame.depthScale = 1.0f;
    return frame;
}

} // namespace

// The initializer of refuseMonocularInput reads the member useStereo, so the class must declare
// useStereo first: members are initialized in the order of their declaration, not in the order
// written here. A run that only records accepts monocular input even with stereo on.
ReplayDispatcher::ReplayDispatcher(const CommandLineParameters &parameters, const std::vector<int> &cameraIndices,
    ReplayOutputDelivery &delivery, util::TimingStatistics *replayStatistics, bool measureLatency)
    : useStereo(parameters.parameters.tracker.useStereo),
      refuseMonocularInput(useStereo && !parameters.options.recordingOnly),
      recordingOnly(parameters.options.recordingOnly), useFrameSets(parameters.options.useFrameSets),
      useInputFrameSets(parameters.options.useInputFrameSets), cameraIndices(cameraIndices), delivery(delivery),
      replayStatistics(replayStatistics), measureLatency(measureLatency) {}

void ReplayDispatcher::setCalibratedCameras(std::size_t count, const std::string &name) {
    calibratedCameras = count;
    calibrationName = name;
}

void ReplayDispatcher::requireCalibratedCamera(std::size_t cameraIndex, int number) const {
    // Indices count from zero: with two calibrated cameras, 0 and 1 pass and 2 throws. A count of
    // zero refuses every camera.
    if (cameraIndex < calibratedCameras) return;
    throw std::runtime_error(util::format("%s has no camera %zu (its \"cameras\" list holds %zu %s), but frame %d "
                                          "of data.jsonl has a picture of camera %zu.",
        calibrationName.c_str(), cameraIndex, calibratedCameras, calibratedCameras == 1 ? "camera" : "cameras",
        number, cameraIndex));
}

// The tests are independent, so one record may carry several inputs, and they reach the engine in
// the order written here. Frames come last, after the sensor samples of the same record.
void ReplayDispatcher::dispatch(api::InternalAPI &vio, const InputData &record) {
    if (record.hasGyro) {
        // Taken just before the call, so a latency measured from it includes the engine's own
        // handling of the sample. The trigger branch below reads it, possibly for a later record.
        if (measureLatency) lastGyroWallTime = util::currentTimeSeconds();
        vio.addGyro(record.time, vector3(record.gyro));
    }
    if (record.hasAcc) vio.addAcc(record.time, vector3(record.acc));
    if (record.hasAltitude) vio.addAltitude(record.time, record.altitude);
    if (record.hasVps) {
        // The vector is a member reused between records; each entry is overwritten after the
        // resize, so no match of an earlier record remains.
        vpsMatches.resize(record.vpsRays.size());
        for (std::size_t i = 0; i < record.vpsRays.size(); ++i) {
            vpsMatches[i] = {vector3(record.vpsRays[i].ray), vector3(record.vpsRays[i].point)};
        }
        vio.addVps(record.time, vpsMatches);
    }
    if (record.hasGnss) {
        const InputData::Gnss &gnss = record.gnss;
        // A satellite fix is stamped with its own time, not with the record's; the external pose
        // below likewise brings its own.
        vio.addGnss(gnss.time, {gnss.latitude, gnss.longitude, gnss.altitude}, rowMajor3x3(gnss.covariance));
    }
    if (record.hasLidar) vio.addLidar(record.lidar);
    if (record.hasExternalPose) {
        const InputData::Pose &recorded = record.externalPose.pose;
        vexolan::Pose pose;
        pose.time = recorded.time;
        pose.position = vector3(recorded.position);
        pose.orientation = {recorded.orientation[0], recorded.orientation[1], recorded.orientation[2],
            recorded.orientation[3]};
        vio.addAbsolutePose(pose, rowMajor3x3(record.externalPose.positionCovariance),
            record.externalPose.orientationVariance);
    }
    // Tags below 1 mean that the record has no trigger. The latency entry is added before the
    // engine sees the trigger, and is left out while no positive gyro time is stored.
    if (record.triggerTag >= 1) {
        if (measureLatency && lastGyroWallTime > 0) delivery.addLatencyEntry(record.triggerTag, lastGyroWallTime);
        vio.addTrigger(record.time, record.triggerTag);
    }
    if (record.hasFrames) {
        dispatchFrames(vio, record);
        // Advances only after the frames were handed over, so dispatchFrames() can use the old
        // value as the tag, and a record that throws does not use up a number.
        frameCounter++;
    }
}

void ReplayDispatcher::checkPictureSizes(const InputData &record) {
    for (const auto &[cameraIndex, picture] : record.images) {
        // A camera without a picture in this record is skipped; its size is fixed by the first
        // picture that does arrive.
        if (!picture) continue;
        const std::pair<int, int> size(picture->getWidth(), picture->getHeight());
        if (size.first > api::MAX_IMAGE_SIDE || size.second > api::MAX_IMAGE_SIDE) {
            throw std::runtime_error(util::format("The picture of camera %d in frame %d is %d x %d pixels; the "
                                                  "engine takes pictures of at most %d pixels per side.",
                cameraIndex, record.number, size.first, size.second, api::MAX_IMAGE_SIDE));
        }
        // try_emplace stores the size only when the camera is new and otherwise returns the stored
        // one. If camera 0 starts with 640 x 480, a later 1280 x 720 picture finds 640 x 480 here
        // and is refused.
        auto [known, first] = pictureSizes.try_emplace(cameraIndex, size);
        // The engine builds each camera once, for the size of its first picture.
        if (!first && known->second != size) {
            throw std::runtime_error(util::format("The pictures of camera %d change size from %d x %d to %d x %d "
                                                  "in frame %d; a camera's pictures must keep one size.",
                cameraIndex, known->second.first, known->second.second, size.first, size.second, record.number));
        }
    }
}

void ReplayDispatcher::requireSameKind(int cameraIndex, bool depth, int number) {
    // The first picture of a camera fixes its kind. On a mismatch the stored kind must be the
    // opposite of the new one, which is why the message can derive both words from `depth` alone.
    auto [known, first] = depthCameras.try_emplace(cameraIndex, depth);
    // The frame sets share one configuration, whose camera roles the first set decided.
    if (first || known->second == depth) return;
    throw std::runtime_error(util::format("The pictures of camera %d turn from %s to %s in frame %d; with the "
                                          "internal frame-set input (-useFrameSets) a camera keeps its kind.",
        cameraIndex, depth ? "images" : "depth", depth ? "depth" : "images", number));
}

void ReplayDispatcher::dispatchFrames(api::InternalAPI &vio, const InputData &record) {
    // The routes below read the first frame for the time of the whole record, so an empty list is
    // refused before any of them runs.
    if (record.frames.empty()) {
        throw std::runtime_error(util::format("Frame %d of data.jsonl has an empty \"frames\" list; a frames line "
                                              "names at least one camera.",
            record.number));
    }
    checkPictureSizes(record);
    // Outputs are matched to their frames by this tag. Trigger tags number the
    // auxiliary video's frames, so frames then carry none.
    int tag = record.number;
    // The auxiliary video takes precedence over the extended callback. For record number 12 with
    // frameCounter at 4, the tag is 0 with an auxiliary video, 4 with only the extended callback,
    // and 12 with neither.
    if (delivery.hasAuxiliaryVideo()) {
        tag = 0;
    } else if (delivery.hasExtendedOutputCallback()) {
        tag = frameCounter;
    }
    // Counted after the checks above, so a record refused by them does not enter the statistics.
    // The pointer may be null when no statistics are kept.
    if (replayStatistics) replayStatistics->nextFrame();
    // When both options are set, the internal frame set wins.
    if (useFrameSets) {
        dispatchTrackerFrameSet(vio, record, tag);
    } else if (useInputFrameSets) {
        dispatchInputFrameSet(vio, record, tag);
    } else {
        dispatchByCase(vio, record, tag);
    }
}

void ReplayDispatcher::dispatchTrackerFrameSet(api::InternalAPI &vio, const InputData &record, int tag) {
    const InputData::Frame &first = util::at(record.frames, 0);
    // Checked for each listed frame by its position, with or without a picture, and before the
    // reused set is touched.
    for (std::size_t i = 0; i < record.frames.size(); ++i) requireCalibratedCamera(i, record.number);
    // Sized and reset before filling, because the set is reused. The whole set carries the time of
    // the first frame.
    trackerFrameSet.resize(record.frames.size());
    trackerFrameSet.reset(first.time, tag, nullptr);
    for (std::size_t i = 0; i < record.frames.size(); ++i) {
        tracker::Frame &frame = *trackerFrameSet.frames[i];
        copyFeatures(record.frames[i], frame.features);
        frame.freakFeatures = record.frames[i].descriptors;
    }
    // k is the position in the set, while cameraIndices[k] is the key of the picture: with indices
    // 0 and 2, the second frame gets the picture of camera 2. The record therefore needs at least
    // as many frames as there are indices.
    for (std::size_t k = 0; k < cameraIndices.size(); ++k) {
        tracker::Frame &frame = *util::at(trackerFrameSet.frames, k);
        const InputData::Frame &recorded = util::at(record.frames, k);
        auto found = record.images.find(cameraIndices[k]);
        if (found != record.images.end() && found->second) {
            requireSameKind(cameraIndices[k], recorded.hasDepth, record.number);
            // Only images must have 8-bit channels; depth is exempt and goes to the frame's
            // separate depth bitmap.
            if (!recorded.hasDepth) requireByteChannels(*found->second, cameraIndices[k], record.number);
            (recorded.hasDepth ? frame.depthBitmap : frame.bitmap) = found->second;
        } else {
            // With no picture to give the size, the frame takes it from the recorded line, so its
            // features still come with image dimensions.
            frame.setWidth(recorded.width);
            frame.setHeight(recorded.height);
        }
    }
    vio.addTrackerFrameSet(trackerFrameSet);
}

void ReplayDispatcher::dispatchInputFrameSet(api::InternalAPI &vio, const InputData &record, int tag) {
    const std::size_t count = record.frames.size();
    const InputData::Frame &first = util::at(record.frames, 0);
    for (std::size_t i = 0; i < count; ++i) requireCalibratedCamera(i, record.number);
    // Every entry starts empty, so that nothing of the previous record (pixels,
    // descriptors) is carried into one that has none for a camera.
    stagedFrames.assign(count, emptyInputFrame());
    // All staging vectors get their final length before the loop, because the entries store
    // addresses into them. Growing one inside the loop could move its elements and leave earlier
    // entries pointing at freed memory. The addresses hold until the next record is staged.
    stagedFeatures.resize(count);
    stagedDescriptors.resize(count);
    stagedDescriptorLists.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const InputData::Frame &recorded = record.frames[i];
        copyFeatures(recorded, stagedFeatures[i]);
        stagedFrames[i].features = stagedFeatures[i].data();
        stagedFrames[i].featureCount = stagedFeatures[i].size();
        // Cleared even when this frame has no descriptors, since push_back would otherwise add to
        // those of the previous record. The address is taken only after the last push_back, when
        // the list no longer grows.
        stagedDescriptors[i].clear();
        if (!recorded.descriptors.empty()) {
            for (const odometry::FreakDescriptorFeature &feature : recorded.descriptors) {
                stagedDescriptors[i].push_back(publicDescriptor(feature));
            }
            stagedDescriptorLists[i] = {stagedDescriptors[i].data(), stagedDescriptors[i].size()};
            stagedFrames[i].extraData = &stagedDescriptorLists[i];
            stagedFrames[i].extraDataType = vexolan::InputFrame::FREAK_DESCRIPTORS;
        }
    }
    for (std::size_t k = 0; k < cameraIndices.size(); ++k) {
        vexolan::InputFrame &entry = util::at(stagedFrames, k);
        const InputData::Frame &recorded = record.frames[k];
        // The line's sizes are the fallback for an entry without pixels; a picture found below
        // replaces them with its own, so data and sizes agree.
        entry.width = recorded.width;
        entry.height = recorded.height;
        entry.hasDepth = recorded.hasDepth;
        entry.depthScale = static_cast<float>(recorded.depthScale);
        auto found = record.images.find(cameraIndices[k]);
        if (found != record.images.end() && found->second) {
            const util::Bitmap &bitmap = *found->second;
            // A run that only records may still pass depth through, as its frames are not
            // processed.
            if (recorded.hasDepth && !recordingOnly) {
                // The engine stops on a depth frame in a frame set it processes.
                throw std::runtime_error(util::format("Frame %d of data.jsonl has a depth picture (camera %d), which "
                                                      "the public frame-set input (-useInputFrameSets) does not "
                                                      "process; replay the recording without that option.",
                    record.number, cameraIndices[k]));
            }
            if (!recorded.hasDepth) requireByteChannels(bitmap, cameraIndices[k], record.number);
            entry.data = bitmap.getData();
            entry.width = bitmap.getWidth();
            entry.height = bitmap.getHeight();
            // The stride is the picture's real row length in bytes. It can exceed width times
            // pixel size when rows are padded, so it is not computed from the width.
            entry.stride = static_cast<int>(bitmap.getOpenCvMat().step[0]);
            entry.colorFormat = bitmap.getColorFormat();
        }
    }
    vio.addFrameSet({stagedFrames.data(), stagedFrames.size(), first.time, tag});
}

// The returned pointer leads into the member `features` and holds until the next call. Callers
// read the count from features.size(), so they must convert before they read it.
const vexolan::MonocularFeature *ReplayDispatcher::convertFeatures(const InputData::Frame &frame) {
    copyFeatures(frame, features);
    return features.data();
}

// The order of the cases decides. Features alone come first, then a single image, colour with
// depth as the second camera, depth as the first camera, and last a stereo pair, which is what
// remains of two or more cameras without such depth. Moving the stereo case up would hand depth
// pictures over as images.
void ReplayDispatcher::dispatchByCase(api::InternalAPI &vio, const InputData &record, int tag) {
    const std::vector<InputData::Frame> &f = record.frames;
    const InputData::Frame &first = util::at(f, 0);
    const std::size_t n = cameraIndices.size();
    // With stereo off, a record that starts with depth is reduced to its feature points, and its
    // depth picture is not read. A first frame without a colour format is treated the same way,
    // whatever the stereo setting.
    const bool featuresOnly = !useStereo && first.hasDepth;
    const bool featureInput = featuresOnly || first.colorFormat == vexolan::ColorFormat::NONE;
    const bool monoFrame = !featureInput && n == 1 && !first.hasDepth;
    if ((featureInput || monoFrame) && refuseMonocularInput) {
        throw std::invalid_argument("Must set parameter `useStereo: False` if using monocular input.");
    }

    if (featureInput) {
        const vexolan::MonocularFeature *list = convertFeatures(first);
        vio.addMonoFeatures(first.time, first.width, first.height, list, features.size(), tag);
    } else if (monoFrame) {
        // The size handed over is that of the decoded picture, not the one on the frames line, so
        // it matches the pixel buffer.
        const util::Bitmap &mono = image(record, 0);
        requireByteChannels(mono, 0, record.number);
        vio.addMonoFrame(first.time, mono.getWidth(), mono.getHeight(), pixels(mono), greyOrRgb(mono), tag);
    } else if (n == 2 && f.size() >= 2 && f[1].hasDepth) {
        const util::Bitmap &colour = image(record, 0);
        const util::Bitmap &depth = image(record, 1);
        if (depth.getChannelCount() != 1) {
            throw std::runtime_error(util::format(
                "The depth images of camera 1 have %d channels; depth must have one.", depth.getChannelCount()));
        }
        // Both pictures must match the formats given on their own lines, since those formats are
        // passed on with the pixels. The next check adds what a byte count cannot tell: that the
        // colour channels are 8-bit.
        requireFormat(colour, first.colorFormat, 0, record.number);
        requireFormat(depth, f[1].colorFormat, 1, record.number);
        requireByteChannels(colour, 0, record.number);
        // Without stereo, or when the engine only records, the depth is not read.
        if (useStereo && !recordingOnly) requireDepthValues(depth, 1, record.number);
        // Unaligned depth has a camera of its own.
        if (f[1].unalignedDepth && useStereo) requireCalibratedCamera(1, record.number);
        if (f[1].unalignedDepth) {
            vio.addUnalignedRGBDFrame(first.time, colour.getWidth(), colour.getHeight(), depth.getWidth(),
                depth.getHeight(), pixels(colour), pixels(depth), first.colorFormat, f[1].colorFormat,
                f[1].depthScale, tag);
        } else {
            // The delivery is told that depth shares the image's geometry before the frame is
            // handed over. The unaligned branch does not set this.
            delivery.setAlignedDepthInput();
            vio.addRGBDFrameWithDepthSize(first.time, colour.getWidth(), colour.getHeight(), depth.getWidth(),
                depth.getHeight(), pixels(colour), pixels(depth), first.colorFormat, f[1].colorFormat,
                f[1].depthScale, tag);
        }
    } else if (n >= 1 && first.hasDepth) {
        delivery.setDepthOnlyInput();
        // Fills `features`, whose size both calls below read.
        const vexolan::MonocularFeature *list = convertFeatures(first);
        const util::Bitmap &depthPicture = image(record, 0);
        const std::uint8_t *depth = pixels(depthPicture);
        requireFormat(depthPicture, first.colorFormat, 0, record.number);
        if (!recordingOnly) requireDepthValues(depthPicture, 0, record.number);
        // Images beside the depth have the frame's size.
        const std::size_t imageCount = first.unalignedDepth ? 2 : 3;
        // Covers the images that are really handed over: one beside unaligned depth, up to two
        // beside aligned depth. With two frames the loop runs for i = 1 only, and with one not at
        // all, so f[1] exists whenever the body runs.
        for (std::size_t i = 1; i < std::min(f.size(), imageCount); ++i) {
            requireLineSize(image(record, static_cast<int>(i)), first.width, first.height, "width", "height",
                static_cast<int>(i), record.number);
            // Every image beside the depth is handed over in the second frame's format.
            requireFormat(image(record, static_cast<int>(i)), f[1].colorFormat, static_cast<int>(i), record.number);
            requireByteChannels(image(record, static_cast<int>(i)), static_cast<int>(i), record.number);
        }
        // A given image needs its format, with one image beside the depth as with two.
        const vexolan::ColorFormat imageFormat = f.size() >= 2 ? f[1].colorFormat : vexolan::ColorFormat::NONE;
        if (first.unalignedDepth) {
            // Unaligned depth has a size of its own on the line, and `width` and `height` then
            // describe the image beside it. In the aligned branch one size serves both, so the
            // depth picture is held to that one.
            requireLineSize(depthPicture, first.depthWidth, first.depthHeight, "depthWidth", "depthHeight", 0,
                record.number);
            // Without a second frame the image pointer is null and imageFormat is NONE, so the two
            // agree. The aligned call below does the same for each of its two images.
            const bool hasImage = f.size() >= 2;
            vio.addUnalignedStereoDepth(first.time, first.width, first.height, list, features.size(),
                first.depthWidth, first.depthHeight, depth, first.colorFormat, first.depthScale,
                hasImage ? pixels(image(record, 1)) : nullptr, imageFormat, tag);
        } else {
            requireLineSize(depthPicture, first.width, first.height, "width", "height", 0, record.number);
            delivery.setAlignedDepthInput();
            vio.addStereoDepthFeatures(first.time, first.width, first.height, list, features.size(), depth,
                first.colorFormat, f.size() >= 2 ? pixels(image(record, 1)) : nullptr,
                f.size() >= 3 ? pixels(image(record, 2)) : nullptr, imageFormat, first.depthScale, tag);
        }
    } else if (n >= 2) {
        // The right picture belongs to camera 1, so the calibration must hold at least two
        // cameras.
        requireCalibratedCamera(1, record.number);
        const util::Bitmap &left = image(record, 0);
        const util::Bitmap &right = image(record, 1);
        requireByteChannels(left, 0, record.number);
        requireByteChannels(right, 1, record.number);
        // Both are wrapped in the left picture's format.
        if (right.getChannelCount() != left.getChannelCount()) {
            throw std::runtime_error(util::format("The right picture of frame %d has %d channels and the left one %d; "
                                                  "the pictures of a stereo pair share one colour format.",
                record.number, right.getChannelCount(), left.getChannelCount()));
        }
        // The pair is handed over with the left picture's size.
        if (right.getWidth() != left.getWidth() || right.getHeight() != left.getHeight()) {
            throw std::runtime_error(util::format("The right picture of frame %d (%d x %d) differs in size from the "
                                                  "left one (%d x %d).",
                record.number, right.getWidth(), right.getHeight(), left.getWidth(), left.getHeight()));
        }
        // One size and one format are passed for both pictures, which holds only because the
        // checks above made the right one equal to the left.
        vio.addStereoFrames(first.time, left.getWidth(), left.getHeight(), pixels(left), pixels(right),
            greyOrRgb(left), tag);
    } else {
        // Reached only when cameraIndices is empty and the first frame is not feature input: a
        // single camera has been taken as an image or as depth, and two or more end at the stereo
        // case at the latest.
        throw std::runtime_error("Unknown data/video combination");
    }
}
