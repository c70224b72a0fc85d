/*
 * Works out from the frames of each set what is known about every camera and which roles the
 * frames play, and keeps the result for the sets that follow. Configuring runs in a fixed order:
 * records for new cameras, image sizes, overlaps built from those sizes, roles, and last a check
 * of the set against all that was decided. A camera's record and overlaps are made when it first
 * appears, and only its image size follows later sets. When no camera is new, the configuration is
 * written only where a value differs.
 */
#include "tracker/frame_set_config.hpp"

#include <algorithm>

#include "tracker/frame_impl.hpp"
#include "tracker/overlap_rect.hpp"
#include "util/bitmap.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace tracker {
namespace {

// Frame sets already handed on may read the configuration while the next one
// is configured: in steady state nothing may be written, not even the same value.
template <class T>
void setIfChanged(T &field, const T &value) {
    if (!(field == value)) field = value;
}

using Indices = std::vector<std::size_t>;

// Stereo overlap modes of the tracker parameters.
constexpr int OVERLAP_NONE = 1;
// Each camera overlaps each other one over the other's whole image.
constexpr int OVERLAP_FULL = 2;
// New cameras are taken two by two in index order. A mode other than these three leaves the choice
// to the sign of the overlap fraction.
constexpr int OVERLAP_PAIRS = 3;

// One non-zero element is enough. A rigid transform has a 1 in its last row, so a real matrix is
// not mistaken for an unset one, not even with zero translation.
bool hasOwnMatrix(const Eigen::Matrix4d &matrix) { return (matrix.array() != 0).any(); }

// Sizes are compared first because std::equal reads as many elements of b as a has. The order
// counts: the same rectangles in another order are a difference.
bool sameOverlaps(const std::vector<OverlapRect> &a, const std::vector<OverlapRect> &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const OverlapRect &p, const OverlapRect &q) {
        return p.camera == q.camera && p.otherCamera == q.otherCamera && p.x0 == q.x0 && p.y0 == q.y0 &&
            p.x1 == q.x1 && p.y1 == q.y1;
    });
}

// Floating-point fields are compared exactly. A field added to the camera record has to be added
// here too, or equals() would miss changes to it.
bool sameRecord(const FrameSetConfig::CameraRecord &a, const FrameSetConfig::CameraRecord &b) {
    return a.cameraIndex == b.cameraIndex && a.relatedCameras == b.relatedCameras && a.primary == b.primary &&
        a.partnerIndex == b.partnerIndex && a.imageWidth == b.imageWidth && a.imageHeight == b.imageHeight &&
        a.imuToCamera == b.imuToCamera && a.rollingShutter.time == b.rollingShutter.time &&
        a.rollingShutter.leftToRight == b.rollingShutter.leftToRight && sameOverlaps(a.overlaps, b.overlaps);
}

// Values are compared even where their has-flag is false, so a half-found RGB-D pair already makes
// two configurations differ.
bool sameRoles(const FrameSetConfig::Roles &a, const FrameSetConfig::Roles &b) {
    return a.hasTrackingFrames == b.hasTrackingFrames && a.trackingFrames == b.trackingFrames &&
        a.hasPrimaryFrames == b.hasPrimaryFrames && a.primaryFrames == b.primaryFrames &&
        a.hasSecondaryFrames == b.hasSecondaryFrames && a.secondaryFrames == b.secondaryFrames &&
        a.hasDepthFrames == b.hasDepthFrames && a.depthFrames == b.depthFrames && a.hasRgbdPair == b.hasRgbdPair &&
        a.rgbdColorFrame == b.rgbdColorFrame && a.rgbdDepthFrame == b.rgbdDepthFrame &&
        a.hasAlignedDepthFrame == b.hasAlignedDepthFrame && a.alignedDepthFrame == b.alignedDepthFrame &&
        a.hasDepthFeaturesFrame == b.hasDepthFeaturesFrame && a.depthFeaturesFrame == b.depthFeaturesFrame &&
        a.hasImageFrames == b.hasImageFrames && a.imageFrames == b.imageFrames &&
        a.descriptorKind == b.descriptorKind && a.descriptorFrames == b.descriptorFrames;
}

class FrameSetConfigImpl : public FrameSetConfig {
public:
    // Each of these setters marks its role as decided. A primary, secondary, RGB-D, aligned-depth,
    // depth-features or descriptor role set before configure is kept, while depth frames can still
    // be replaced there when the set has a depth image.
    void setPrimaryFrames(const Indices &frames) override {
        setIfChanged(roles.hasPrimaryFrames, true);
        setIfChanged(roles.primaryFrames, frames);
    }

    void setSecondaryFrames(const Indices &frames) override {
        setIfChanged(roles.hasSecondaryFrames, true);
        setIfChanged(roles.secondaryFrames, frames);
    }

    void setDepthFrames(const Indices &frames) override {
        setIfChanged(roles.hasDepthFrames, true);
        setIfChanged(roles.depthFrames, frames);
    }

    void setRgbdPair(int colorFrame, int depthFrame) override {
        setIfChanged(roles.hasRgbdPair, true);
        setIfChanged(roles.rgbdColorFrame, colorFrame);
        setIfChanged(roles.rgbdDepthFrame, depthFrame);
    }

    void setAlignedDepthFrame(std::size_t frame) override {
        setIfChanged(roles.hasAlignedDepthFrame, true);
        setIfChanged(roles.alignedDepthFrame, frame);
    }

    void setDepthFeaturesFrame(std::size_t frame) override {
        setIfChanged(roles.hasDepthFeaturesFrame, true);
        setIfChanged(roles.depthFeaturesFrame, frame);
    }

    // There is no separate flag for this role: the kind itself tells whether it is decided, so
    // passing NONE leaves the choice to configure.
    void setDescriptorFrames(const Indices &frames, FrameDescriptorKind kind) override {
        setIfChanged(roles.descriptorFrames, frames);
        setIfChanged(roles.descriptorKind, kind);
    }

    void configure(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras,
        const std::vector<RollingShutter> &rollingShutters, const odometry::Parameters &parameters) override {
        // Has to be read before addRecords grows the list. With two known cameras and a set of
        // four frames it is 2, and the later steps treat frames 2 and 3 as new. When nothing is
        // new it equals the frame count and their loops over new frames do not run.
        const std::size_t firstNew = cameras.size();
        addRecords(frameSet, imuToCameras, rollingShutters);
        // Must precede addOverlaps, which builds rectangles from the recorded sizes. It also
        // attaches each frame's record.
        setImageSizes(frameSet);
        addOverlaps(frameSet, firstNew, parameters.tracker);
        decideRoles(frameSet, firstNew, parameters.tracker);
        check(frameSet);
    }

    // Two configurations are equal when records and roles match; the size test again guards the
    // three-iterator std::equal.
    bool equals(const FrameSetConfig &other) const override {
        const auto &otherCameras = other.getCameras();
        return cameras.size() == otherCameras.size() &&
            std::equal(cameras.begin(), cameras.end(), otherCameras.begin(), sameRecord) &&
            sameRoles(roles, other.getRoles());
    }

    void updateFrom(const FrameSetConfig &) override {}

    const std::deque<CameraRecord> &getCameras() const override { return cameras; }
    const Roles &getRoles() const override { return roles; }

    // A deque, so that the frames of sets in flight keep valid record pointers as cameras are added.
    std::deque<CameraRecord> cameras;
    // Public, like the camera list, so that clone can fill a new object directly.
    Roles roles;

private:
    void addRecords(const FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras,
        const std::vector<RollingShutter> &rollingShutters) {
        // Known cameras are skipped, so their primary flag, partner, related cameras and matrix
        // stay as the first set gave them.
        for (std::size_t i = cameras.size(); i < frameSet.frames.size(); ++i) {
            const FrameImpl &frame = impl(*frameSet.frames[i]);
            CameraRecord record;
            record.cameraIndex = i;
            record.primary = frame.primary;
            record.partnerIndex = frame.partnerIndex;
            record.relatedCameras = frame.relatedCameras;
            // The calibration is consulted only for a frame without a matrix of its own. A frame
            // appended by the rectifier brings one, so it needs no calibration entry.
            record.imuToCamera = hasOwnMatrix(frame.cameraMatrix) ? frame.cameraMatrix : util::at(imuToCameras, i);
            // The timing list may be shorter than the frame list; the remaining cameras keep the
            // record's default.
            if (i < rollingShutters.size()) record.rollingShutter = rollingShutters[i];
            cameras.push_back(std::move(record));
        }
        // Also catches a set that has shrunk: with three records, a set of two frames adds nothing
        // and fails here. The camera count of a configuration can only grow.
        VEXOLAN_CHECK(cameras.size() == frameSet.frames.size(), 493);
    }

    // Sizes follow the frames on every call: the bitmap, else the depth image, else the frame's own size.
    void setImageSizes(FrameSet &frameSet) {
        for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
            FrameImpl &frame = impl(*frameSet.frames[i]);
            CameraRecord &record = cameras[i];
            // Starting from the recorded size lets a step without pixels keep the size found
            // earlier.
            int width = record.imageWidth;
            int height = record.imageHeight;
            if (frame.bitmap) {
                width = frame.bitmap->getWidth();
                height = frame.bitmap->getHeight();
            }
            if (frame.depthBitmap) {
                width = frame.depthBitmap->getWidth();
                height = frame.depthBitmap->getHeight();
            }
            // Each source overrides the ones before it, so the frame's own size wins when both its
            // values are positive: a 640x480 bitmap in a frame set to 320x240 is recorded as
            // 320x240.
            if (frame.frameWidth > 0 && frame.frameHeight > 0) {
                width = frame.frameWidth;
                height = frame.frameHeight;
            }
            if (width < 0 || height < 0) util::fatal("Missing bitmaps and frame dimensions in Frame.");
            setIfChanged(record.imageWidth, width);
            setIfChanged(record.imageHeight, height);
            // This pointer does not own the record, so the frame set must hold on to this
            // configuration for as long as its frames are read.
            frame.cameraRecord = &record;
        }
    }

    // Rectangle (a, b, 0, 0, fraction * width, height) in a's list and the
    // mirrored (b, a, (1 - fraction) * width, 0, width, height) in b's, with
    // a's image size: a fixed horizontal stereo overlap.
    void addFixedPair(std::size_t a, std::size_t b, float fraction) {
        const float width = static_cast<float>(cameras[a].imageWidth);
        const float height = static_cast<float>(cameras[a].imageHeight);
        // For a width of 640 and a fraction of 0.75, a's rectangle runs from x = 0 to 480 and b's
        // from x = 160 to 640.
        cameras[a].overlaps.push_back({a, b, 0, 0, fraction * width, height});
        cameras[b].overlaps.push_back({b, a, (1 - fraction) * width, 0, width, height});
    }

    void addOverlaps(const FrameSet &frameSet, std::size_t firstNew, const odometry::TrackerParameters &tracker) {
        const std::size_t n = frameSet.frames.size();
        const int mode = tracker.stereoOverlapMode;
        const float fraction = tracker.stereoOverlapFraction;
        // A fraction of exactly zero turns overlaps off in every mode.
        if (mode == OVERLAP_NONE || fraction == 0) return;
        // A fraction of exactly 1 gives full overlap whatever the mode, so the pair mode below
        // does not see it.
        if (mode == OVERLAP_FULL || fraction == 1) {
            // With j starting at the first new camera and k below j, each pair with at least one
            // new camera is visited once and known pairs are not added again. For two known
            // cameras and one new one these are (2, 0) and (2, 1). Each rectangle has the size of
            // the other camera's image.
            for (std::size_t j = firstNew; j < n; ++j) {
                for (std::size_t k = 0; k < j; ++k) {
                    cameras[j].overlaps.push_back({j, k, 0, 0, static_cast<float>(cameras[k].imageWidth),
                        static_cast<float>(cameras[k].imageHeight)});
                    cameras[k].overlaps.push_back({k, j, 0, 0, static_cast<float>(cameras[j].imageWidth),
                        static_cast<float>(cameras[j].imageHeight)});
                }
            }
        } else if (mode == OVERLAP_PAIRS) {
            // Zero and 1 were dealt with above, so the fallback is for fractions below 0 or above
            // 1; these become 1, the full width. Pairing starts at the first new camera: with four
            // known and three new, cameras 4 and 5 are paired and 6 stays alone.
            const float g = fraction > 0 && fraction < 1 ? fraction : 1;
            // An odd camera out has no partner and gets no rectangle.
            for (std::size_t j = firstNew; j + 1 < n; j += 2) addFixedPair(j, j + 1, g);
        } else if (fraction > 0) {
            // Starting one past the first new camera keeps j - 1 among the new ones and from
            // falling below zero.
            for (std::size_t j = firstNew + 1; j < n; ++j) {
                // Pairs a camera with its successor only if it is camera 0 or stands in for camera
                // 0. With inputs 0 and 1 and rectified frames 2 and 3 standing in for them, the
                // pairs are (0, 1) and (2, 3), but not (1, 2).
                if (cameras[j - 1].cameraIndex == 0 || cameras[j - 1].partnerIndex == 0) addFixedPair(j - 1, j, fraction);
            }
        } else {
            // A negative fraction has the rectangles computed from the cameras themselves. Each
            // direction is computed on its own and added only on success, so one camera of a pair
            // may get a rectangle and the other none.
            const float depth = tracker.stereoOverlapDistance;
            for (std::size_t j = firstNew; j < n; ++j) {
                for (std::size_t k = 0; k < j; ++k) {
                    OverlapRect rect;
                    if (computeOverlapRect(j, k, *frameSet.frames[j], *frameSet.frames[k], rect, depth)) {
                        cameras[j].overlaps.push_back(rect);
                    }
                    if (computeOverlapRect(k, j, *frameSet.frames[k], *frameSet.frames[j], rect, depth)) {
                        cameras[k].overlaps.push_back(rect);
                    }
                }
            }
        }
    }

    // Candidates come only from new frames, and a tracking role decided on an earlier call is left
    // alone, so cameras added later do not join it.
    void decideRoles(const FrameSet &frameSet, std::size_t firstNew, const odometry::TrackerParameters &tracker) {
        const std::size_t n = frameSet.frames.size();
        // Empty unless there are new frames, so a steady call allocates nothing.
        Indices primaryCandidates, secondaryCandidates, trackingCandidates, imageCandidates;
        for (std::size_t i = firstNew; i < n; ++i) {
            const FrameImpl &frame = impl(*frameSet.frames[i]);
            if (frame.bitmap && frame.primary) {
                primaryCandidates.push_back(i);
                trackingCandidates.push_back(i);
            }
            if (frame.bitmap && !frame.primary) secondaryCandidates.push_back(i);
            // The set has two image slots, so only frames 0 and 1 can get this role. It is decided
            // when the camera is new and is then expected of later sets too.
            if (i < frameSet.images.size() && frameSet.images[i]) imageCandidates.push_back(i);
        }
        // A secondary frame is tracked unless a tracked frame stands in for it.
        for (std::size_t i = firstNew; i < n; ++i) {
            const FrameImpl &frame = impl(*frameSet.frames[i]);
            if (!frame.bitmap || frame.primary) continue;
            const bool claimed = std::any_of(trackingCandidates.begin(), trackingCandidates.end(),
                [&](std::size_t k) { return impl(*frameSet.frames[k]).partnerIndex == static_cast<int>(i); });
            if (!claimed) trackingCandidates.push_back(i);
        }
        if (!imageCandidates.empty()) {
            setIfChanged(roles.hasImageFrames, true);
            setIfChanged(roles.imageFrames, imageCandidates);
        }
        if (n == 0) return;

        // With a depth image anywhere in the set the colour frames take the
        // depth role instead: the secondaries when there are any, else the primaries.
        const bool anyDepth = std::any_of(frameSet.frames.begin(), frameSet.frames.end(),
            [](const std::unique_ptr<Frame> &frame) { return static_cast<bool>(frame->depthBitmap); });
        // With a depth image the three blocks below write the same depth list, and the last
        // non-empty one stays. For primary colour frame 0, secondary colour frame 1 and depth-only
        // frame 2, the list goes from [0, 1] to [0] to [1]. The tracking role then stays
        // undecided, and getFramesToTrack falls back to the image frames unless descriptors are
        // on.
        if (!roles.hasTrackingFrames && !trackingCandidates.empty()) {
            if (anyDepth) {
                setDepthFrames(trackingCandidates);
            } else {
                roles.hasTrackingFrames = true;
                roles.trackingFrames = trackingCandidates;
            }
        }
        if (!roles.hasPrimaryFrames && !primaryCandidates.empty()) {
            if (anyDepth) {
                setDepthFrames(primaryCandidates);
            } else {
                setPrimaryFrames(primaryCandidates);
            }
        }
        if (!roles.hasSecondaryFrames && !secondaryCandidates.empty()) {
            if (anyDepth) {
                setDepthFrames(secondaryCandidates);
            } else {
                setSecondaryFrames(secondaryCandidates);
            }
        }
        for (std::size_t j = 0; j < n; ++j) decideDepthRoles(j, *frameSet.frames[j]);
        decideDescriptors(n, tracker);
    }

    // RGB-D detection runs over all frames, also on later calls, until a pair
    // or an aligned frame is found; a half-found pair carries over.
    void decideDepthRoles(std::size_t j, const Frame &frame) {
        // The first frame with both a depth image and input features takes this role,
        // independently of the RGB-D search below.
        if (!roles.hasDepthFeaturesFrame && frame.depthBitmap && !frame.features.empty()) setDepthFeaturesFrame(j);
        if (roles.hasRgbdPair || roles.hasAlignedDepthFrame) return;
        // A value of -1 means not found yet. Colour in frame 0 and depth in frame 1 give the pair
        // (0, 1); frame 0 holding both gives an aligned frame instead.
        if (roles.rgbdColorFrame < 0 && frame.bitmap) roles.rgbdColorFrame = static_cast<int>(j);
        if (roles.rgbdDepthFrame < 0 && frame.depthBitmap) roles.rgbdDepthFrame = static_cast<int>(j);
        if (roles.rgbdColorFrame < 0 || roles.rgbdDepthFrame < 0) return;
        if (roles.rgbdColorFrame == roles.rgbdDepthFrame) {
            // Back to not found, since the result is held by the aligned-depth role. The early
            // return above then ends the search for good.
            roles.rgbdColorFrame = -1;
            roles.rgbdDepthFrame = -1;
            setAlignedDepthFrame(j);
        } else {
            roles.hasRgbdPair = true;
        }
    }

    void decideDescriptors(std::size_t n, const odometry::TrackerParameters &tracker) {
        if (roles.descriptorKind != FrameDescriptorKind::NONE) return;
        FrameDescriptorKind kind = FrameDescriptorKind::NONE;
        // ORB wins when both kinds are switched on.
        if (tracker.orbDescriptors) {
            kind = FrameDescriptorKind::ORB;
        } else if (tracker.computeFreakDescriptors || tracker.recordedFreakDescriptors) {
            kind = FrameDescriptorKind::FREAK;
        } else {
            return;
        }
        roles.descriptorFrames.resize(n);
        // All frames get the role, also those without a bitmap. getFramesToTrack prefers this
        // list, so its callers may receive frames that have no image.
        for (std::size_t i = 0; i < n; ++i) roles.descriptorFrames[i] = i;
        roles.descriptorKind = kind;
    }

    // Roles are usually decided on an earlier set, so this catches a later one that does not live
    // up to them, such as a step in which a tracked camera has no bitmap. Depth frames are not
    // tested here; getDepthFrames stops at the first one without a bitmap.
    void check(const FrameSet &frameSet) const {
        const auto &frames = frameSet.frames;
        auto checkBitmaps = [&](bool decided, const Indices &list, int line) {
            // The list of an undecided role carries no promise and is skipped.
            if (!decided) return;
            for (std::size_t index : list) VEXOLAN_CHECK(util::at(frames, index)->bitmap, line);
        };
        checkBitmaps(roles.hasTrackingFrames, roles.trackingFrames, 627);
        checkBitmaps(roles.hasPrimaryFrames, roles.primaryFrames, 632);
        checkBitmaps(roles.hasSecondaryFrames, roles.secondaryFrames, 637);
        if (roles.hasRgbdPair) {
            VEXOLAN_CHECK(util::at(frames, static_cast<std::size_t>(roles.rgbdColorFrame))->bitmap, 641);
            VEXOLAN_CHECK(util::at(frames, static_cast<std::size_t>(roles.rgbdDepthFrame))->depthBitmap, 642);
        }
        if (roles.hasAlignedDepthFrame) {
            VEXOLAN_CHECK(util::at(frames, roles.alignedDepthFrame)->bitmap, 645);
            VEXOLAN_CHECK(util::at(frames, roles.alignedDepthFrame)->depthBitmap, 646);
        }
        if (roles.hasImageFrames) {
            for (std::size_t index : roles.imageFrames) VEXOLAN_CHECK(util::at(frameSet.images, index), 649);
        }
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const FrameImpl &frame = impl(*frames[i]);
            // These settings were copied when the camera was new, and filling a frame resets them.
            // Whoever sets them has to do so again for each set before it is configured.
            VEXOLAN_CHECK(frame.primary == cameras[i].primary, 654);
            VEXOLAN_CHECK(frame.partnerIndex == cameras[i].partnerIndex, 655);
            VEXOLAN_CHECK(frame.relatedCameras == cameras[i].relatedCameras, 656);
        }
    }
};

} // namespace

FrameSetConfig::~FrameSetConfig() = default;

std::unique_ptr<FrameSetConfig> FrameSetConfig::build() { return std::make_unique<FrameSetConfigImpl>(); }

// The copy has its own records, so frames configured earlier keep pointing into the original. The
// copied cameras count as known: configuring with the copy attaches its records to the frames but
// adds no second set of overlaps.
std::unique_ptr<FrameSetConfig> FrameSetConfig::clone(const FrameSetConfig &config) {
    auto copy = std::make_unique<FrameSetConfigImpl>();
    copy->cameras = config.getCameras();
    copy->roles = config.getRoles();
    return copy;
}

} // namespace tracker
