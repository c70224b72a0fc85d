#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "reconstruction/mesh.hpp"
#include "reconstruction/reconstruction.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/system.hpp"
#include "util/thread_failure.hpp"

namespace reconstruction {

Reconstruction::~Reconstruction() = default;

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(20);

class AsyncReconstruction : public Reconstruction {
public:
    explicit AsyncReconstruction(const odometry::SlamParameters &parameters)
        : parameters(parameters),
          builder(SyncReconstruction::build(parameters)),
          meshPool(std::make_unique<util::Allocator<Mesh>>([] { return std::make_unique<Mesh>(); }, "Mesh allocator", 0)) {
        worker = std::thread([this] { work(); });
    }

    ~AsyncReconstruction() override { stopWorker(); }

    void finish() override {
        stopWorker();
        failure.rethrowOnce();
        if (failure.failed()) return;
        // A mesh that cannot be written is reported and ends the run as failed, not the process.
        if (!parameters.meshOutputPath.empty() && latestMesh) latestMesh->writeObj(parameters.meshOutputPath);
    }

    void update(std::shared_ptr<const vexolan::mapping::MapperOutput> output) override {
        failure.rethrowOnce();
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped || !output || !output->map) return;
        pendingKeyFrames.clear();
        std::int64_t newest = 0;
        for (const auto &entry : output->map->keyFrames) {
            const vexolan::mapping::KeyFrame &keyFrame = *entry.second;
            const auto stored = storedFrames.find(keyFrame.id);
            if (stored != storedFrames.end()) {
                // The frame set belongs to this output alone and nobody reads it yet (the caller's
                // promise), so the private copy can replace its colour frame.
                auto &frameSet = const_cast<vexolan::mapping::FrameSet &>(*keyFrame.frameSet);
                frameSet.rgbFrame = stored->second;
                storedFrames.erase(stored);
            }
            newest = std::max(newest, keyFrame.id);
            pendingKeyFrames.push_back(keyFrame);
        }
        // Copies of key frames the map no longer holds.
        storedFrames.erase(storedFrames.begin(), storedFrames.upper_bound(newest));
    }

    void addKeyFrame(const vexolan::mapping::KeyFrame &keyFrame) override {
        const std::shared_ptr<const vexolan::mapping::Frame> rgb = keyFrame.frameSet ? keyFrame.frameSet->rgbFrame : nullptr;
        VEXOLAN_CHECK(rgb, 93);
        if (!rgb->image) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped || storedFrames.count(keyFrame.id)) return;
        const vexolan::Bitmap &source = *rgb->image;
        std::shared_ptr<vexolan::Bitmap> image =
            vexolan::Bitmap::create(source.getWidth(), source.getHeight(), source.getColorFormat());
        cv::Mat target = image->asOpenCV();
        source.asOpenCV().copyTo(target);
        auto frame = std::make_shared<vexolan::mapping::Frame>();
        frame->cameraPose = rgb->cameraPose;
        frame->depthScale = rgb->depthScale;
        frame->image = std::move(image);
        storedFrames[keyFrame.id] = std::move(frame);
    }

    std::shared_ptr<Mesh> getMesh() override {
        std::lock_guard<std::mutex> lock(mutex);
        return latestMesh;
    }

    bool isBusy() override {
        std::lock_guard<std::mutex> lock(mutex);
        return !pendingKeyFrames.empty();
    }

    void waitUntilIdle() override {
        while (isBusy()) std::this_thread::sleep_for(pollInterval);
    }

private:
    void stopWorker() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        }
        if (worker.joinable()) worker.join();
    }

    void work() {
        util::setThreadName("dense reconstruction");
        try {
            rebuildUntilStopped();
        } catch (...) {
            // Nobody could catch it on this thread: kept for the SLAM side, and
            // no update is taken any more, so nobody waits for a rebuild.
            failure.keep(std::current_exception());
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
            pendingKeyFrames.clear();
        }
    }

    void rebuildUntilStopped() {
        std::vector<vexolan::mapping::KeyFrame> keyFrames;
        while (true) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (pendingKeyFrames.empty()) {
                    if (stopped) return;
                    lock.unlock();
                    std::this_thread::sleep_for(pollInterval);
                    continue;
                }
                // The list itself stays, so that isBusy reports the rebuild.
                keyFrames = pendingKeyFrames;
            }
            workingMesh = nextMesh();
            workingMesh->clear();
            builder->reconstruct(keyFrames, *workingMesh);
            std::lock_guard<std::mutex> lock(mutex);
            latestMesh = workingMesh;
            // An update that came during the rebuild is dropped with it.
            pendingKeyFrames.clear();
        }
    }

    // A mesh nobody else holds. When callers keep every pooled mesh, the rebuild goes on in a mesh
    // of its own rather than stopping the program.
    std::shared_ptr<Mesh> nextMesh() {
        if (std::shared_ptr<Mesh> pooled = meshPool->tryNext()) return pooled;
        VEXOLAN_WARN_ONCE("all %d pooled meshes are held: building an unpooled mesh", 100);
        return std::make_shared<Mesh>();
    }

    const odometry::SlamParameters &parameters;
    util::ThreadFailure failure;
    bool stopped = false;
    std::vector<vexolan::mapping::KeyFrame> pendingKeyFrames;
    std::map<std::int64_t, std::shared_ptr<vexolan::mapping::Frame>> storedFrames;
    std::unique_ptr<SyncReconstruction> builder;
    std::unique_ptr<util::Allocator<Mesh>> meshPool;
    std::shared_ptr<Mesh> workingMesh;
    std::shared_ptr<Mesh> latestMesh;
    std::mutex mutex;
    std::thread worker;
};

} // namespace

std::unique_ptr<Reconstruction> Reconstruction::build(const odometry::SlamParameters &parameters) {
    if (!parameters.meshEnabled) return nullptr;
    return std::make_unique<AsyncReconstruction>(parameters);
}

} // namespace reconstruction
