/*
 * Fills, clears and copies the per-camera frames of one time step and hands out lists of them by
 * role. Input comes in through the set, which has each frame check its image, wrap the caller's
 * pixels and copy the features; a set can also be filled from another one and then shares its
 * bitmaps. Filling or clearing a frame leaves its camera record null, so the configuration has to
 * run on the set again before the record accessors or the camera-pair search are used. The role
 * queries turn index lists from the shared configuration into frame pointers.
 */
#include "tracker/frame_impl.hpp"

#include <cstring>

#include "tracker/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// OpenCV type of an input's pixels; an unknown colour format is fatal.
int inputMatType(vexolan::ColorFormat colorFormat) {
    // CV_MAKETYPE packs element depth and channel count into one code: unsigned 8-bit elements
    // with three channels give CV_8UC3.
    return CV_MAKETYPE(util::dataTypeToCvDepth(util::colorFormatDataType(colorFormat)),
        util::colorFormatChannels(colorFormat));
}

// Public input is trusted no further than its own fields say: a pointer with a
// count must be there, and pixels must fit the rows they claim.
void checkPixels(const vexolan::InputFrame &input) {
    // Reached only when there are pixels, so a frame that brings just features may leave its size
    // at zero.
    if (input.width <= 0 || input.height <= 0) {
        util::fatal("InputFrame.width and InputFrame.height must be positive when InputFrame.data is given, got %dx%d",
            input.width, input.height);
    }
    // A 640-pixel row at 3 bytes per pixel needs 1920 bytes, so a stride of 1900 is fatal. A
    // stride of zero or below passes, because wrapPixels takes it to mean rows without padding.
    const long rowBytes = static_cast<long>(input.width) * CV_ELEM_SIZE(inputMatType(input.colorFormat));
    if (input.stride > 0 && input.stride < rowBytes) {
        util::fatal("InputFrame.stride (%d) is shorter than one row of %ld bytes", input.stride, rowBytes);
    }
}

// A view of the caller's pixels. A bitmap only this frame holds is re-pointed
// rather than replaced, so a steady stream does not allocate one per step.
void wrapPixels(const vexolan::InputFrame &input, std::shared_ptr<util::Bitmap> &bitmap) {
    // The engine never writes input pixels: whatever changes an image works on a copy.
    void *data = const_cast<std::uint8_t *>(input.data);
    // A use count above one means another holder, such as a set filled by assign, shares this
    // bitmap. Re-pointing it would swap the image under that holder, so a new bitmap is made
    // instead.
    if (bitmap && bitmap.use_count() == 1) {
        const int type = inputMatType(input.colorFormat);
        const std::size_t step =
            input.stride > 0 ? static_cast<std::size_t>(input.stride) : static_cast<std::size_t>(cv::Mat::AUTO_STEP);
        // Only the matrix header is replaced. A cv::Mat built over outside memory neither copies
        // nor frees it, so the pixels stay the caller's.
        bitmap->getOpenCvMat() = cv::Mat(input.height, input.width, type, data, step);
    } else {
        bitmap = util::Bitmap::wrap(input.width, input.height, input.colorFormat, data, input.stride);
    }
}

// Replaces the contents of out. A null descriptor pointer is accepted with a count of zero, which
// leaves out empty.
void copyFreakFeatures(const vexolan::InputFreakDescriptorList &list, std::vector<odometry::FreakDescriptorFeature> &out) {
    if (list.count > 0 && !list.descriptors) {
        util::fatal("InputFrame.extraData holds %zu FREAK descriptors but its descriptor pointer is nullptr", list.count);
    }
    out.resize(list.count);
    for (std::size_t i = 0; i < list.count; ++i) {
        const vexolan::InputFreakDescriptor &in = list.descriptors[i];
        odometry::FreakDescriptorFeature &feature = out[i];
        // The byte counts come from the destination arrays, so the input's arrays must be at least
        // as long.
        std::memcpy(feature.descriptor, in.descriptor, sizeof(feature.descriptor));
        feature.x = in.x;
        feature.y = in.y;
        std::memcpy(feature.value, in.value, sizeof(feature.value));
        feature.level = static_cast<float>(in.level);
        feature.score = -1;
    }
}

} // namespace

Frame::~Frame() = default;

// impl() casts to FrameImpl without a check, so every frame given to a set or to assign must be of
// the type built here.
std::unique_ptr<Frame> Frame::build() { return std::make_unique<FrameImpl>(); }

FrameImpl::FrameImpl() = default;

void FrameImpl::clear() {
    // The record belongs to a configuration this frame does not own. FrameSet::reset replaces that
    // configuration just before clearing its frames, so the old pointer must not survive.
    cameraRecord = nullptr;
    camera.reset();
    bitmap.reset();
    depthBitmap.reset();
    depthFrame.reset();
    pyramid.reset();
    auxiliary.reset();
    disparityToDepth.setZero();
    features.clear();
    orbFeatures.clear();
    freakFeatures.clear();
    relatedCameras.clear();
    primary = false;
    partnerIndex = -1;
    frameWidth = -1;
    frameHeight = -1;
    cameraMatrix.setZero();
    extraPair = {0.0, false};
}

// Does the work of clear() field by field, except that the old bitmap object is left in place
// until wrapPixels has decided whether it can be reused.
void FrameImpl::setInput(const vexolan::InputFrame &input) {
    cameraRecord = nullptr;
    camera.reset();
    auxiliary.reset();
    pyramid.reset();
    if (input.data) {
        checkPixels(input);
        wrapPixels(input, bitmap);
    } else {
        bitmap.reset();
    }
    // Kept even without pixels, so that the configuration can still find an image size for the
    // camera.
    frameWidth = input.width;
    frameHeight = input.height;
    depthBitmap.reset();
    depthFrame.reset();
    disparityToDepth.setZero();
    if (input.featureCount > 0 && !input.features) {
        util::fatal("InputFrame.features is nullptr but InputFrame.featureCount is %zu", input.featureCount);
    }
    // With a count of zero this is an empty range, for which a null pointer is fine.
    features.assign(input.features, input.features + input.featureCount);
    orbFeatures.clear();
    freakFeatures.clear();
    cameraMatrix.setZero();
    extraPair = {0.0, false};
    primary = false;
    partnerIndex = -1;
    relatedCameras.clear();
    // The type tag alone decides the cast. An unknown type costs only the extra data; the rest of
    // the frame stays usable.
    if (input.extraData) {
        if (input.extraDataType == vexolan::InputFrame::FREAK_DESCRIPTORS) {
            copyFreakFeatures(*static_cast<const vexolan::InputFreakDescriptorList *>(input.extraData), freakFeatures);
        } else {
            util::warn("inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (%d)! Ignoring it",
                input.extraDataType);
        }
    }
}

void FrameImpl::assign(const Frame &otherFrame) {
    const FrameImpl &other = impl(otherFrame);
    cameraRecord = nullptr;
    camera.reset();
    auxiliary.reset();
    depthFrame.reset();
    pyramid.reset();
    disparityToDepth.setZero();
    // Assigning a frame to itself still drops everything attached above, then keeps its own
    // pixels, features and settings. FrameSet::assign gets here when a set is assigned to itself.
    if (&other == this) return;
    // Sharing raises the use count, so the next setInput on either frame makes a new bitmap while
    // both still hold this one.
    bitmap = other.bitmap;
    depthBitmap = other.depthBitmap;
    features = other.features;
    orbFeatures = other.orbFeatures;
    freakFeatures = other.freakFeatures;
    frameWidth = other.frameWidth;
    frameHeight = other.frameHeight;
    cameraMatrix = other.cameraMatrix;
    extraPair = other.extraPair;
    primary = other.primary;
    partnerIndex = other.partnerIndex;
    relatedCameras = other.relatedCameras;
}

// The pointer is null after build, clear, setInput and assign, until FrameSetConfig::configure
// attaches a record.
const FrameSetConfig::CameraRecord &FrameImpl::record() const {
    if (!cameraRecord) util::fatal("A frame's camera record was read before its frame set was configured");
    return *cameraRecord;
}

int FrameImpl::getCameraIndex() const { return static_cast<int>(record().cameraIndex); }

FrameSet::FrameSet() = default;
FrameSet::~FrameSet() = default;

// The running frame number and the visualisation are left as they are; a caller reusing the set
// has to renew them itself.
void FrameSet::reset(double newTime, int newTag, std::shared_ptr<FrameSetConfig> newConfig) {
    config = std::move(newConfig);
    time = newTime;
    tag = newTag;
    for (auto &frame : frames) frame->clear();
    pairEntries.clear();
    images[0].reset();
    images[1].reset();
}

// Frames are held by pointer, so growing the vector moves none of them. A Frame pointer handed out
// earlier stays valid until its frame is popped or the set is destroyed.
void FrameSet::resize(std::size_t count) {
    while (frames.size() > count) frames.pop_back();
    while (frames.size() < count) frames.push_back(Frame::build());
}

void FrameSet::setInput(const vexolan::InputFrameSet &input, std::shared_ptr<FrameSetConfig> newConfig, int count) {
    // With three input frames, a count of 2 takes frames 0 and 1, -1 takes all three, and 4 is
    // fatal. The checks run before the set is changed.
    const std::size_t n = count < 0 ? input.frameCount : static_cast<std::size_t>(count);
    if (n > input.frameCount) {
        util::fatal("InputFrameSet.frameCount is %zu but %zu frames were asked for", input.frameCount, n);
    }
    if (n > 0 && !input.frames) util::fatal("InputFrameSet.frames is nullptr but InputFrameSet.frameCount is %zu", input.frameCount);
    config = std::move(newConfig);
    time = input.time;
    tag = input.tag;
    // A reused set may still hold frames that the rectifier appended. With two input frames and
    // two appended ones, this cuts the set back to two.
    resize(n);
    for (std::size_t i = 0; i < n; ++i) frames[i]->setInput(input.frames[i]);
    images[0].reset();
    images[1].reset();
}

void FrameSet::assign(const FrameSet &other, std::shared_ptr<FrameSetConfig> newConfig, int count) {
    const std::size_t n = count < 0 ? other.frames.size() : static_cast<std::size_t>(count);
    config = std::move(newConfig);
    time = other.time;
    tag = other.tag;
    resize(n);
    // When other is this same set, resize has already changed the vector being read, so the
    // indices still match. Each frame then loses its camera record and must be configured with the
    // new configuration.
    for (std::size_t i = 0; i < n; ++i) frames[i]->assign(*util::at(other.frames, i));
    if (&other != this) {
        pairEntries = other.pairEntries;
        images = other.images;
    }
}

namespace {

// The frames named by a role list, in its order.
template <class FramePointer>
void collect(const std::vector<std::unique_ptr<Frame>> &frames, const std::vector<std::size_t> &indices,
    std::vector<FramePointer> &out) {
    out.clear();
    for (std::size_t index : indices) out.push_back(util::at(frames, index).get());
}

// FramePointer is const Frame * or Frame *, so both getFramesToTrack overloads share one order of
// precedence.
template <class FramePointer>
void collectFramesToTrack(const std::vector<std::unique_ptr<Frame>> &frames, const FrameSetConfig::Roles &roles,
    std::vector<FramePointer> &out) {
    if (roles.descriptorKind != FrameDescriptorKind::NONE) {
        collect(frames, roles.descriptorFrames, out);
    } else if (roles.hasTrackingFrames) {
        collect(frames, roles.trackingFrames, out);
    } else {
        collect(frames, roles.imageFrames, out);
    }
}

} // namespace

// The role queries dereference config, which is null in a new set until reset, setInput or assign
// supplies one.
void FrameSet::getPrimaryFrames(std::vector<const Frame *> &out) const {
    collect(frames, config->getRoles().primaryFrames, out);
}

void FrameSet::getTrackingFrames(std::vector<const Frame *> &out) const {
    collect(frames, config->getRoles().trackingFrames, out);
}

void FrameSet::getImageFrames(std::vector<const Frame *> &out) const {
    collect(frames, config->getRoles().imageFrames, out);
}

void FrameSet::getDepthFrames(std::vector<const Frame *> &out) const {
    out.clear();
    for (std::size_t index : config->getRoles().depthFrames) {
        const Frame *frame = util::at(frames, index).get();
        // The list is cut here, not filtered: for roles 2, 0, 1 with no bitmap in frame 0, only
        // frame 2 is returned. Positions in the result therefore match positions in the role list.
        if (!frame->bitmap) break;
        out.push_back(frame);
    }
}

void FrameSet::getDescriptorFrames(std::vector<const Frame *> &out) const {
    collect(frames, config->getRoles().descriptorFrames, out);
}

void FrameSet::getFramesToTrack(std::vector<const Frame *> &out) const {
    collectFramesToTrack(frames, config->getRoles(), out);
}

void FrameSet::getFramesToTrack(std::vector<Frame *> &out) { collectFramesToTrack(frames, config->getRoles(), out); }

bool FrameSet::hasPrimaryFrames() const { return config->getRoles().hasPrimaryFrames; }
bool FrameSet::hasTrackingFrames() const { return config->getRoles().hasTrackingFrames; }
bool FrameSet::hasImageFrames() const { return config->getRoles().hasImageFrames; }
bool FrameSet::hasDepthFrames() const { return config->getRoles().hasDepthFrames; }
bool FrameSet::hasDescriptorFrames() const { return config->getRoles().descriptorKind != FrameDescriptorKind::NONE; }
int FrameSet::getDescriptorKind() const { return static_cast<int>(config->getRoles().descriptorKind); }

void FrameSet::getCameraPairs(const std::vector<const Frame *> &list, std::vector<CameraPair> &pairs) {
    pairs.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Reading the record is fatal on a frame that has not been configured, so the whole list
        // must come from configured sets.
        for (const OverlapRect &rect : impl(*list[i]).record().overlaps) {
            for (std::size_t j = 0; j < list.size(); ++j) {
                // With cameras 0 and 1 in the list, each holding a rectangle for the other, the
                // result is the pairs (0, 1) and (1, 0). A rectangle whose other camera is not in
                // the list yields nothing.
                if (j == i || impl(*list[j]).record().cameraIndex != rect.otherCamera) continue;
                pairs.push_back({list[i], list[j], rect.x0, rect.y0, rect.x1, rect.y1, i, j});
                break;
            }
        }
    }
}

} // namespace tracker
