/*
 * Publishes the growing map as snapshots that stay unchanged for their readers. Key frames, pose
 * changes and the mesh are collected between calls; triggerCallback assembles them into an output,
 * passes it to the listener and then to the output processor, and starts a new round of changes. A
 * completion step tied to each output later drops the images of the key frames that output
 * introduced and, for the final map, wakes waitForCallback. What that step touches lives in a
 * shared state under a mutex. The other members have no lock, so the publishing methods must be
 * called from one thread at a time.
 */
#include "slam/mapper.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/LU>

#include "api/camera_impl.hpp"
#include "api/conversions.hpp"
#include "api/output_processor.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/map.hpp"
#include "slam/public_clouds.hpp"
#include "slam/public_frames.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/pose.hpp"

namespace slam {

Mapper::~Mapper() = default;

namespace {

using vexolan::mapping::Frame;
using IdSet = std::set<std::int64_t, std::greater<std::int64_t>>;

// A published key frame as the mapper keeps it.
struct Published {
    // The mapper's own frame set: outputs get copies of it. Its frames are
    // replaced (new pose, released image) under the shared mutex, never
    // rewritten, so an output already handed out never changes under its reader.
    std::shared_ptr<FrameSetWrapper> frameSet;
    // Null when the key frame had no point cloud. Outputs share this object instead of copying it.
    std::shared_ptr<const vexolan::mapping::PointCloud> pointCloud;
    // Copies in outputs made while the images were still kept: outputs not yet
    // delivered when the images go must not show them any more.
    std::vector<std::weak_ptr<FrameSetWrapper>> copiesWithImages;
    // Once set, new copies are made from frames without images and need no recording.
    bool imagesReleased = false;
};

// What the delivery thread's completion step shares with the mapper.
struct SharedState {
    // Guards the published key frames, their frame sets and finalDelivered.
    std::mutex mutex;
    std::condition_variable finalCondition;
    // Set once and not cleared again, so a wait that starts after the final delivery returns at
    // once.
    bool finalDelivered = false;
    std::map<std::int64_t, Published> publishedKeyFrames;
};

// Copies the frame instead of changing it, because delivered outputs may hold the same object.
// Null stays null, which lets callers pass the optional frames unchecked.
std::shared_ptr<const Frame> withPose(const std::shared_ptr<const Frame> &frame, const vexolan::Pose &pose) {
    if (!frame) return nullptr;
    auto copy = std::make_shared<Frame>(*frame);
    copy->cameraPose.pose = pose;
    return copy;
}

std::shared_ptr<const Frame> withoutImage(const std::shared_ptr<const Frame> &frame) {
    // A frame without an image is returned as it is, so releasing twice costs no further copies.
    if (!frame || !frame->image) return frame;
    auto copy = std::make_shared<Frame>(*frame);
    copy->image = nullptr;
    return copy;
}

// Affects this frame set only: another set that points to the old frames keeps its images. The
// caller holds the shared mutex.
void releaseImages(FrameSetWrapper &frames) {
    frames.primaryFrame = withoutImage(frames.primaryFrame);
    frames.secondaryFrame = withoutImage(frames.secondaryFrame);
    frames.rgbFrame = withoutImage(frames.rgbFrame);
    frames.depthFrame = withoutImage(frames.depthFrame);
}

// The pose is not filled in here; setFramePoses supplies it before the frame is published. Images
// other than depth are passed with a depth scale of -1.
std::shared_ptr<const Frame> makeFrame(std::shared_ptr<const vexolan::Camera> camera,
    std::shared_ptr<const vexolan::Bitmap> image, double depthScale) {
    auto frame = std::make_shared<Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

vexolan::Pose publicPose(double time, const util::Pose &pose) {
    return vexolan::Pose::fromMatrix(time, api::toArray4x4(pose.toMatrix()));
}

// Exact comparison, so that any change, NaN included, counts.
bool samePose(const util::Pose &a, const util::Pose &b) {
    for (int i = 0; i < 3; ++i) {
        if (!(a.position(i) == b.position(i))) return false;
    }
    // Components are compared, not rotations: a quaternion and its negation describe the same
    // rotation but count as a change.
    return a.orientation.x() == b.orientation.x() && a.orientation.y() == b.orientation.y() &&
           a.orientation.z() == b.orientation.z() && a.orientation.w() == b.orientation.w();
}

class MapperImpl : public Mapper {
public:
    MapperImpl(api::OutputProcessor &outputProcessor, Listener listener, const tracker::FrameSet &firstFrameSet)
        : outputProcessor(outputProcessor),
          listener(std::move(listener)),
          state(std::make_shared<SharedState>()),
          caches(std::make_shared<MappingCaches>()) {
        std::vector<const tracker::Frame *> tracked;
        firstFrameSet.getFramesToTrack(tracked);
        cameraExtrinsics.push_back(util::Pose::identity());
        for (std::size_t i = 1; i < tracked.size(); ++i) {
            const Eigen::Matrix4d cameraToPrimary =
                tracked[0]->getCameraMatrix() * tracked[i]->getCameraMatrix().inverse();
            cameraExtrinsics.push_back(util::poseFromMatrix(cameraToPrimary));
        }
    }

    void addKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) override {
        Published published;
        // Built before the lock is taken, so a completion on the delivery thread is not held up by
        // the image work.
        published.frameSet = buildFrameSet(frameSet);
        if (keyFrame.pointCloud) published.pointCloud = std::make_shared<PointCloudWrapper>(keyFrame.pointCloud);
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            setFramePoses(keyFrame, *published.frameSet);
            state->publishedKeyFrames[keyFrame.id] = std::move(published);
        }
        publishedPoses.emplace(keyFrame.id, keyFrame.pose);
        // The two sets serve different ends: new ids decide whose images the next output's
        // completion releases, updated ids are reported to the reader.
        newKeyFrameIds.insert(keyFrame.id);
        updatedKeyFrameIds.insert(keyFrame.id);
    }

    void updateKeyFrames(const Map &map) override {
        std::lock_guard<std::mutex> lock(state->mutex);
        auto &published = state->publishedKeyFrames;
        // Walks the published key frames, not the map's, so a key frame that never went through
        // addKeyFrame is not picked up here.
        for (auto it = published.begin(); it != published.end();) {
            const std::int64_t id = it->first;
            const KeyFrame *keyFrame = map.findKeyFrame(static_cast<int>(id), false);
            if (!keyFrame) {
                // A key frame gone from the map is reported as updated while the output's map no
                // longer contains it, which is how a reader can recognise a removal.
                updatedKeyFrameIds.insert(id);
                publishedPoses.erase(static_cast<int>(id));
                it = published.erase(it);
                // erase has already returned the next position, so the increment at the end of the
                // loop must be skipped.
                continue;
            }
            util::Pose &last = publishedPoses[static_cast<int>(id)];
            // Compared with the pose last published, so a key frame that did not move keeps its
            // frames and is not reported.
            if (!samePose(last, keyFrame->pose)) {
                updatedKeyFrameIds.insert(id);
                last = keyFrame->pose;
                setFramePoses(*keyFrame, *it->second.frameSet);
            }
            ++it;
        }
    }

    void setMesh(std::shared_ptr<reconstruction::Mesh> mesh) override {
        if (!mesh) return;
        // Keeping the wrapper for an unchanged mesh lets successive outputs share one object.
        if (currentMesh && currentMesh->wraps(mesh.get())) return;
        currentMesh = std::make_shared<MeshWrapper>(std::move(mesh));
    }

    void triggerCallback(bool finalMap) override {
        auto output = std::make_shared<vexolan::mapping::MapperOutput>();
        output->finalMap = finalMap;
        auto map = std::make_shared<vexolan::mapping::Map>();
        std::vector<std::int64_t> releaseIds;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            for (auto &[id, published] : state->publishedKeyFrames) {
                auto keyFrame = std::make_shared<vexolan::mapping::KeyFrame>();
                keyFrame->id = id;
                // Copies the frame pointers, not the images. Later replacements in the mapper's
                // own set therefore do not reach this output.
                auto copy = std::make_shared<FrameSetWrapper>(*published.frameSet);
                if (!published.imagesReleased) published.copiesWithImages.push_back(copy);
                keyFrame->frameSet = std::move(copy);
                keyFrame->pointCloud = published.pointCloud;
                map->keyFrames.emplace(id, std::move(keyFrame));
            }
            for (std::int64_t id : newKeyFrameIds) {
                // A key frame may have been added and removed again since the last output; it has
                // no images left to release.
                if (state->publishedKeyFrames.count(id)) releaseIds.push_back(id);
            }
        }
        output->map = std::move(map);
        output->mesh = currentMesh;
        // The id sets are sorted in descending order, so the reverse walk yields ascending ids.
        output->updatedKeyFrames.assign(updatedKeyFrameIds.rbegin(), updatedKeyFrameIds.rend());

        // Holds the shared state by its own pointer, so it can still run after the mapper has been
        // destroyed.
        auto complete = [state = state, finalMap, releaseIds = std::move(releaseIds)] {
            std::lock_guard<std::mutex> lock(state->mutex);
            for (std::int64_t id : releaseIds) {
                auto it = state->publishedKeyFrames.find(id);
                if (it == state->publishedKeyFrames.end()) continue;
                Published &published = it->second;
                releaseImages(*published.frameSet);
                // Outputs assembled after this one are delivered after it, so
                // nobody reads their frame sets yet; delivered ones stay as they were.
                for (std::size_t i = 1; i < published.copiesWithImages.size(); ++i) {
                    if (auto copy = published.copiesWithImages[i].lock()) releaseImages(*copy);
                }
                published.copiesWithImages.clear();
                published.imagesReleased = true;
            }
            if (finalMap) {
                state->finalDelivered = true;
                state->finalCondition.notify_all();
            }
        };
        if (listener) {
            // The lock keeps a completion on the delivery thread from replacing
            // this output's frames while the listener reads them.
            std::lock_guard<std::mutex> lock(state->mutex);
            // The mutex is not recursive, so the listener must not call back into mapper methods
            // that lock it, such as updateKeyFrames or triggerCallback.
            listener(output);
        }
        if (outputProcessor.hasMapperCallback()) {
            outputProcessor.addMapperOutput(
                std::make_shared<api::MapperOutputTask>(api::MapperOutputTask{output, std::move(complete)}));
        } else {
            // Without a callback nothing is queued, so images are released and a final map is
            // signalled right here. The listener's lock has ended by now; complete takes the same
            // mutex itself.
            complete();
        }
        // Cleared only after the output and its completion have taken their copies of the ids.
        newKeyFrameIds.clear();
        updatedKeyFrameIds.clear();
    }

    void waitForCallback() override {
        std::unique_lock<std::mutex> lock(state->mutex);
        // The predicate covers a final delivery that happened before the wait as well as spurious
        // wake-ups. Without a triggerCallback for the final map this blocks forever.
        state->finalCondition.wait(lock, [this] { return state->finalDelivered; });
    }

private:
    std::shared_ptr<const vexolan::Camera> publicCamera(std::shared_ptr<const tracker::Camera> camera) {
        return std::make_shared<api::CameraImpl>(std::move(camera));
    }

    // The public frame set of a key frame's input, with the mapper's cameras.
    std::shared_ptr<FrameSetWrapper> buildFrameSet(const tracker::FrameSet &frameSet) {
        FrameList &frames = scratchFrames;
        // Created from the first key frame and then reused, so all published frames refer to the
        // same primary camera object.
        if (!primaryCamera) primaryCamera = publicCamera(frameSetCamera(frameSet, 0, frames));
        const std::shared_ptr<tracker::DepthFrame> depth = frameSetDepthFrame(frameSet, frames);
        if (depth) {
            std::shared_ptr<const tracker::Camera> camera = depth->getDepthCamera();
            // Depth with a camera of its own is published with that camera; depth that names none,
            // or names the primary one, counts as aligned with the primary image.
            if (camera && camera != frameSetCamera(frameSet, 0, frames)) {
                depthCamera = publicCamera(std::move(camera));
            } else {
                depthCamera = primaryCamera;
                depthAlignedWithPrimary = true;
            }
        }
        const std::shared_ptr<util::Bitmap> image0 = frameSetSharedBitmap(frameSet, 0, frames);
        // Only a second prepared image can differ from the first.
        const bool hasSecond = frameSet.images[0] && frameSet.images[1];
        // Falling back to image0 makes the comparison below false, so no secondary frame is
        // published.
        const std::shared_ptr<util::Bitmap> image1 = hasSecond ? frameSetSharedBitmap(frameSet, 1, frames) : image0;
        const bool secondDiffers = hasSecond && image1 != image0;
        if (secondDiffers && !secondaryCamera) secondaryCamera = publicCamera(frameSetCamera(frameSet, 1, frames));

        auto result = std::make_shared<FrameSetWrapper>(caches, depthAlignedWithPrimary);
        result->primaryFrame = makeFrame(primaryCamera, image0, -1.0);
        if (std::shared_ptr<util::Bitmap> colour = frameSetAttachment(frameSet, 0, frames)) {
            // The colour attachment is published with the primary camera and later takes the
            // primary pose.
            result->rgbFrame = makeFrame(primaryCamera, std::move(colour), -1.0);
        }
        if (depth) result->depthFrame = makeFrame(depthCamera, depth->getDepthImage(), depth->getDepthScale());
        if (secondDiffers) result->secondaryFrame = makeFrame(secondaryCamera, image1, -1.0);
        return result;
    }

    // With one tracked camera there is no second transform: its frames take the primary's.
    const util::Pose &secondExtrinsic() const { return cameraExtrinsics[cameraExtrinsics.size() > 1 ? 1 : 0]; }

    // Replaces the frames of a published frame set with copies at the key frame's pose.
    void setFramePoses(const KeyFrame &keyFrame, FrameSetWrapper &frames) const {
        // Called with the shared mutex held, since it replaces frames that triggerCallback copies
        // and the completion step strips.
        const vexolan::Pose primary = publicPose(keyFrame.time, keyFrame.pose);
        frames.primaryFrame = withPose(frames.primaryFrame, primary);
        frames.rgbFrame = withPose(frames.rgbFrame, primary);
        // Depth that is not aligned with the primary image is placed at the second tracked
        // camera's position.
        const util::Pose &depthExtrinsic = frames.depthAlignedWithPrimary ? cameraExtrinsics[0] : secondExtrinsic();
        frames.depthFrame =
            withPose(frames.depthFrame, publicPose(keyFrame.time, util::composePoses(keyFrame.pose, depthExtrinsic)));
        // The extrinsic takes secondary-camera coordinates to the primary camera, and the key
        // frame's pose takes those on into the map.
        frames.secondaryFrame = withPose(frames.secondaryFrame,
            publicPose(keyFrame.time, util::composePoses(keyFrame.pose, secondExtrinsic())));
    }

    // Held by reference, so the output processor must outlive the mapper.
    api::OutputProcessor &outputProcessor;
    Listener listener;
    std::shared_ptr<SharedState> state;
    // Attached to every output until setMesh brings a different one; null before the first.
    std::shared_ptr<MeshWrapper> currentMesh;
    // Map pose of each published key frame as last published.
    std::map<int, util::Pose> publishedPoses;
    IdSet updatedKeyFrameIds;
    IdSet newKeyFrameIds;
    std::shared_ptr<const vexolan::Camera> primaryCamera, secondaryCamera, depthCamera;
    std::shared_ptr<MappingCaches> caches;
    // Camera i to primary camera, one per tracked camera of the first frame set.
    std::vector<util::Pose> cameraExtrinsics;
    bool depthAlignedWithPrimary = false;
    FrameList scratchFrames;
};

} // namespace

std::unique_ptr<Mapper> Mapper::build(api::OutputProcessor &outputProcessor, Listener listener,
    const tracker::FrameSet &firstFrameSet) {
    return std::make_unique<MapperImpl>(outputProcessor, std::move(listener), firstFrameSet);
}

} // namespace slam
