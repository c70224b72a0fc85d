/*
 * Matches the engine's outputs with the inputs behind them by tag, then passes each output to
 * whichever callbacks are set. Frame sets and latency entries wait in separate queues. An output
 * drops the entries with lower tags and takes the one with its own, so entries and outputs must
 * both come in ascending tag order. For the extended callback, deliver() gathers the auxiliary
 * video's frame first and the frame set's pictures after it. Locks cover only queue and pointer
 * work, so image copies, undistortion and the callbacks run without them.
 */
#include "replay/replay_output.hpp"

#include <utility>

#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/image.hpp"
#include "tracker/undistorter.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace {

constexpr std::size_t kMaxFrameSets = 5;
constexpr std::size_t kPoolGrowth = 5;
// Applies to each colour format's pool separately, not to all pools together.
constexpr std::size_t kPoolCapacity = 100;

// The image may be null; the frame then still carries its index and pose.
std::shared_ptr<const vexolan::Frame> makeFrame(int index, const vexolan::CameraPose &pose,
    std::shared_ptr<const vexolan::Bitmap> image) {
    auto frame = std::make_shared<vexolan::Frame>();
    frame->index = index;
    frame->cameraPose = pose;
    frame->image = std::move(image);
    return frame;
}

} // namespace

ReplayOutputDelivery::ReplayOutputDelivery(const odometry::TrackerParameters &tracker,
    std::unique_ptr<VideoInput> auxiliaryVideo, AuxiliaryCamera auxiliary, util::TimingStatistics *latencyStatistics)
    : tracker(tracker), latencyStatistics(latencyStatistics), auxiliaryVideo(std::move(auxiliaryVideo)),
      auxiliary(std::move(auxiliary)) {}

// Defined here because the header only forward-declares tracker::Undistorter, and the unique_ptr
// member needs the complete type to destroy it.
ReplayOutputDelivery::~ReplayOutputDelivery() = default;

void ReplayOutputDelivery::setOutputCallback(vexolan::Replay::OutputCallback callback) {
    // Sharing the callback lets deliver() copy a pointer under the lock and make the call after
    // releasing it. A call already under way keeps the old callback alive when another one
    // replaces it.
    auto shared = std::make_shared<const vexolan::Replay::OutputCallback>(std::move(callback));
    std::lock_guard<std::mutex> lock(callbackMutex);
    outputCallback = std::move(shared);
}

void ReplayOutputDelivery::setExtendedOutputCallback(vexolan::Replay::ExtendedOutputCallback callback) {
    auto shared = std::make_shared<const vexolan::Replay::ExtendedOutputCallback>(std::move(callback));
    std::lock_guard<std::mutex> lock(callbackMutex);
    extendedOutputCallback = std::move(shared);
}

bool ReplayOutputDelivery::hasExtendedOutputCallback() const {
    std::lock_guard<std::mutex> lock(callbackMutex);
    // Setting an empty function still stores a non-null pointer, so both the pointer and the
    // function behind it are tested.
    return extendedOutputCallback && *extendedOutputCallback;
}

void ReplayOutputDelivery::addLatencyEntry(int tag, double wallTime) {
    std::lock_guard<std::mutex> lock(latencyMutex);
    latencyQueue.push_back({tag, wallTime});
}

void ReplayOutputDelivery::addFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet) {
    // Dropping the oldest set before adding keeps the queue at five. An output that comes after
    // its set was dropped gets no pictures from it.
    std::lock_guard<std::mutex> lock(frameSetMutex);
    while (frameSets.size() >= kMaxFrameSets) frameSets.pop_front();
    frameSets.push_back(std::move(frameSet));
}

void ReplayOutputDelivery::deliver(std::shared_ptr<const vexolan::VioOutput> output) {
    // Taken before the callbacks run, so that their own time does not count as latency.
    if (latencyStatistics) recordLatency(output->tag);
    std::shared_ptr<const vexolan::Replay::OutputCallback> plain;
    std::shared_ptr<const vexolan::Replay::ExtendedOutputCallback> extended;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        plain = outputCallback;
        extended = extendedOutputCallback;
    }
    // Runs on the delivering thread, so a slow plain callback also delays the extended one.
    if (plain && *plain) (*plain)(output);
    if (!extended || !*extended) return;
    std::vector<std::shared_ptr<const vexolan::Frame>> frames;
    // Without a positive tag there is nothing to match, and the extended callback gets an empty
    // frame list.
    if (output->tag > 0) {
        if (auxiliaryVideo) appendAuxiliaryFrame(*output, frames);
        appendFrameSetFrames(*output, frames);
    }
    (*extended)(output, frames);
}

void ReplayOutputDelivery::recordLatency(int tag) {
    const double now = util::currentTimeSeconds();
    // Stays negative when no entry has this tag, and then nothing is recorded.
    double latency = -1;
    {
        std::lock_guard<std::mutex> lock(latencyMutex);
        while (!latencyQueue.empty() && latencyQueue.front().tag < tag) latencyQueue.pop_front();
        if (!latencyQueue.empty() && latencyQueue.front().tag == tag) {
            // Seconds to milliseconds: an input dispatched at 12.000 whose output comes at 12.025
            // gives 25.
            latency = (now - latencyQueue.front().wallTime) * 1000;
            latencyQueue.pop_front();
        }
    }
    if (latency > 0) latencyStatistics->record("totalLatency", latency);
}

void ReplayOutputDelivery::appendAuxiliaryFrame(const vexolan::VioOutput &output,
    std::vector<std::shared_ptr<const vexolan::Frame>> &frames) {
    std::shared_ptr<util::Bitmap> image;
    // Tags count from 1 and video frames from 0. If the counter is 1 and the output's tag is 3,
    // frames 0, 1 and 2 are read and the last non-empty one is kept. Reading the skipped frames
    // keeps the video in step with the tags. When the counter is already past the tag nothing is
    // read, and the frame goes out without an image.
    for (; auxiliaryFrameCounter <= output.tag; ++auxiliaryFrameCounter) {
        std::shared_ptr<util::Bitmap> read = auxiliaryVideo->read(auxiliaryFrameCounter - 1);
        if (read && !read->isEmpty()) image = std::move(read);
    }

    // Without a calibration the frame cannot be placed: it gets the identity pose.
    vexolan::CameraPose pose;
    pose.pose.time = output.pose.time;
    pose.pose.orientation.w = 1;
    if (auxiliary.camera) {
        // The product applies toPrimary first and camera 0's pose second, which places the
        // auxiliary camera relative to where camera 0 was for this output.
        const auto primary = output.getCameraPose(0).pose.asMatrix();
        std::array<std::array<double, 4>, 4> product{};
        for (int i = 0; i < 4; ++i) {
            for (int k = 0; k < 4; ++k) {
                for (int j = 0; j < 4; ++j) product[i][k] += primary[i][j] * auxiliary.toPrimary[j][k];
            }
        }
        pose.pose = vexolan::Pose::fromMatrix(output.pose.time, product);
        pose.camera = auxiliary.camera;
    }

    if (image && auxiliary.camera && tracker.undistortImages && auxiliary.model->getIntrinsics().model != 0) {
        // Built once, from the first image that needs it, and reused for later ones. If building
        // yields null, the image and its camera stay as they are and the next such frame tries
        // again.
        if (!auxiliaryUndistorter) {
            auxiliaryUndistorter = tracker::Undistorter::buildForSize(image->getWidth(), image->getHeight(),
                static_cast<float>(auxiliary.model->getFocalLength()), tracker);
        }
        if (auxiliaryUndistorter && !undistortedAuxiliaryCamera) {
            const tracker::CameraIntrinsics target = auxiliaryUndistorter->getTargetCamera()->getIntrinsics();
            undistortedAuxiliaryCamera = vexolan::Camera::buildPinhole(
                {{{target.focalLengthX, 0, target.principalPointX}, {0, target.focalLengthY, target.principalPointY},
                    {0, 0, 1}}},
                image->getWidth(), image->getHeight());
        }
        if (auxiliaryUndistorter) {
            image = auxiliaryUndistorter->undistort(*image, auxiliary.model).image;
            // The image and the camera must change together, since the original camera no longer
            // describes the undistorted pixels.
            pose.camera = undistortedAuxiliaryCamera;
        }
    }
    frames.push_back(makeFrame(2, pose, std::move(image)));
}

void ReplayOutputDelivery::appendFrameSetFrames(const vexolan::VioOutput &output,
    std::vector<std::shared_ptr<const vexolan::Frame>> &frames) {
    std::shared_ptr<const tracker::FrameSet> frameSet;
    {
        std::lock_guard<std::mutex> lock(frameSetMutex);
        while (!frameSets.empty() && frameSets.front()->tag < output.tag) frameSets.pop_front();
        // A set with a higher tag stays queued for its own output; this one gets no frame set
        // pictures.
        if (frameSets.empty() || frameSets.front()->tag != output.tag) return;
        // Taking the set out of the queue keeps its images alive for the copies below, which run
        // after the lock is released.
        frameSet = std::move(frameSets.front());
        frameSets.pop_front();
    }
    const std::array<std::shared_ptr<tracker::Image>, 2> &images = frameSet->images;
    if (!images[0]) {
        // Frames the engine tracked from their own pictures.
        if (frameSet->config && frameSet->hasTrackingFrames()) {
            frameSet->getTrackingFrames(trackingFrames);
        } else {
            // The list is reused between outputs, so pointers left from an earlier set must not
            // reach the loop below.
            trackingFrames.clear();
        }
        for (std::size_t i = 0; i < trackingFrames.size(); ++i) {
            const tracker::Frame &frame = *trackingFrames[i];
            const int index = static_cast<int>(i);
            frames.push_back(
                makeFrame(index, output.getCameraPose(index), frame.bitmap ? copyBitmap(*frame.bitmap) : nullptr));
        }
        return;
    }
    // Camera images keep a depth frame for depth that may be computed later;
    // only one that holds a depth image makes this a depth input.
    const std::shared_ptr<tracker::DepthFrame> depthFrame = images[0]->getDepthFrame();
    if (!depthFrame || !depthFrame->getDepthImage()) {
        // Stops at the first missing image, so a set with one camera yields a single frame.
        for (int i = 0; i < 2 && images[i]; ++i) {
            const std::shared_ptr<util::Bitmap> bitmap = images[i]->getSharedBitmap();
            if (bitmap) frames.push_back(makeFrame(i, output.getCameraPose(i), copyBitmap(*bitmap)));
        }
        return;
    }
    // A colour image with depth: the colour frame (unless only features came
    // with the depth), then the depth image, seen from camera 0 when aligned to it.
    if (!depthOnlyInput) {
        const std::shared_ptr<util::Bitmap> colour = images[0]->getSharedBitmap();
        frames.push_back(makeFrame(0, output.getCameraPose(0), colour ? copyBitmap(*colour) : nullptr));
    }
    const std::shared_ptr<util::Bitmap> depth = depthFrame->getDepthImage();
    // The depth picture has index 1 even when it takes camera 0's pose.
    frames.push_back(makeFrame(1, output.getCameraPose(alignedDepthInput ? 0 : 1), depth ? copyBitmap(*depth) : nullptr));
}

std::shared_ptr<util::Bitmap> ReplayOutputDelivery::copyBitmap(const util::Bitmap &bitmap) {
    const cv::Mat &source = bitmap.getOpenCvMat();
    BitmapPool &pool = bitmapPools[static_cast<int>(bitmap.getColorFormat())];
    std::shared_ptr<util::Bitmap> buffer;
    // The first pass looks for a free buffer. If there is none, the pool grows by five and the
    // second pass finds one of the new buffers. An empty pool skips the search, so the modulo
    // never divides by zero.
    for (std::size_t attempt = 0; attempt < 2 && !buffer; ++attempt) {
        for (std::size_t i = 0; i < pool.buffers.size(); ++i) {
            // The search resumes after the buffer handed out last, so buffers are reused in turn.
            pool.cursor = (pool.cursor + 1) % pool.buffers.size();
            if (pool.buffers[pool.cursor].use_count() == 1) {
                // This second reference marks the buffer as taken until the caller lets go of it.
                buffer = pool.buffers[pool.cursor];
                break;
            }
        }
        // Growth is refused only when it would pass the capacity: 95 buffers may still become 100,
        // but 100 stay as they are.
        if (buffer || pool.buffers.size() + kPoolGrowth > kPoolCapacity) break;
        for (std::size_t i = 0; i < kPoolGrowth; ++i) {
            pool.buffers.push_back(util::Bitmap::createZeroed(source.cols, source.rows, bitmap.getColorFormat()));
        }
    }
    if (!buffer) {
        // Every pooled buffer is still held by the caller: hand out a copy of its own
        // rather than stopping the replay.
        if (!unpooledWarningPrinted) {
            util::warn("Replay frame copies: more than %zu images are held at once; further copies are not pooled.",
                kPoolCapacity);
            unpooledWarningPrinted = true;
        }
        return std::shared_ptr<util::Bitmap>(bitmap.clone());
    }
    source.copyTo(buffer->getOpenCvMat());
    return buffer;
}
