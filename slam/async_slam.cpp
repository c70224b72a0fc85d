#include "slam/async_slam.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "util/allocator.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/system.hpp"

namespace slam {

namespace {

class AsyncSlam : public Slam {
public:
    AsyncSlam(const odometry::Parameters &parameters, api::OutputProcessor &outputProcessor,
        SyncSlamFactory pipelineFactory)
        : parameters(parameters),
          outputProcessor(outputProcessor),
          pipelineFactory(std::move(pipelineFactory)),
          asyncResults([] { return std::make_unique<AsyncResult>(); }, "SLAM async result store", 0),
          results([] { return std::make_unique<Result>(); }, "SLAM result store", 0) {
        if (!this->pipelineFactory) util::fatal("x:%d", __LINE__);
        if (parameters.slam.slamThread) worker = std::make_unique<std::thread>([this] { workerLoop(); });
    }

    ~AsyncSlam() override {
        // Queued inputs are dropped unprocessed, taken out together with raising
        // the stop flag so that the worker can take none of them. Their handles
        // may still be held by the consumer, which keeps the promises alive:
        // abandon them explicitly so that every waiting future reports a broken
        // promise instead of waiting forever, without waiting for the input the
        // worker is processing.
        std::deque<Entry> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            dropped.swap(queue);
        }
        for (Entry &entry : dropped) entry.handle->promise = std::promise<std::shared_ptr<Result>>();
        dropped.clear();
        if (worker) worker->join();
        worker.reset();
        // The pipeline's own shut-down (final optimisation, saving, final
        // mapper output) runs here, on the destroying thread.
        const bool built = pipeline != nullptr;
        pipeline.reset();
        // Without a single input no pipeline saved anything. A back end that is
        // dropped because building the session failed says nothing: that error
        // is the one to read.
        if (!built && std::uncaught_exceptions() == 0) warnAboutOutputsNotWritten();
    }

    std::shared_ptr<AsyncResult> process(const std::shared_ptr<Input> &input) override {
        if (!worker) {
            std::shared_ptr<AsyncResult> handle = makeAsyncResult();
            std::shared_ptr<Result> result = results.next();
            DebugPublisher *current;
            {
                std::lock_guard<std::mutex> lock(mutex);
                current = publisher;
            }
            run(*input, *result, current);
            handle->promise.set_value(std::move(result));
            return handle;
        }
        // The pool has no lock of its own: handles are taken under the queue's
        // mutex, the only lock the worker shares with this thread.
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<AsyncResult> handle = makeAsyncResult();
        queue.push_back({input, handle});
        return handle;
    }

    void setDebugPublisher(DebugPublisher *newPublisher) override {
        std::lock_guard<std::mutex> lock(mutex);
        publisher = newPublisher;
    }

private:
    struct Entry {
        std::shared_ptr<Input> input;
        std::shared_ptr<AsyncResult> handle;
    };

    std::shared_ptr<AsyncResult> makeAsyncResult() {
        std::shared_ptr<AsyncResult> handle = asyncResults.next();
        handle->promise = std::promise<std::shared_ptr<Result>>();
        handle->future = handle->promise.get_future();
        return handle;
    }

    // Creates the pipeline with the first input, then runs it; never under the mutex.
    void run(const Input &input, Result &result, DebugPublisher *currentPublisher) {
        if (!pipeline) pipeline = pipelineFactory(parameters, input, outputProcessor, currentPublisher);
        pipeline->process(input, result);
    }

    void workerLoop() {
        if (!parameters.odometry.cpuAffinity.empty()) util::setCpuAffinity(parameters.odometry.cpuAffinity);
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop) {
            Entry entry;
            DebugPublisher *current = nullptr;
            if (!queue.empty()) {
                entry = std::move(queue.front());
                queue.pop_front();
                current = publisher;
            }
            lock.unlock();
            if (entry.input) {
                std::shared_ptr<Result> result = takeResult();
                run(*entry.input, *result, current);
                entry.handle->promise.set_value(std::move(result));
            } else {
                // Idle polling keeps the submitting side free of any signalling.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            entry = Entry();
            lock.lock();
        }
    }

    void warnAboutOutputsNotWritten() const {
        const odometry::SlamParameters &slam = parameters.slam;
        if (!slam.mapSavePath.empty()) {
            util::warn("no key frame was made: the map file %s was not written", slam.mapSavePath.c_str());
        }
        if (!slam.keyFrameOutputPath.empty()) {
            util::warn("no key frame was made: the key-frame file %s was not written", slam.keyFrameOutputPath.c_str());
        }
    }

    // The result pool is used by the worker alone in threaded mode.
    std::shared_ptr<Result> takeResult() { return results.next(); }

    const odometry::Parameters parameters;
    api::OutputProcessor &outputProcessor;
    SyncSlamFactory pipelineFactory;
    std::unique_ptr<SyncSlam> pipeline;
    util::Allocator<AsyncResult> asyncResults;
    util::Allocator<Result> results;
    // Guards the queue, the stop flag and the publisher pointer.
    std::mutex mutex;
    DebugPublisher *publisher = nullptr;
    bool stop = false;
    std::deque<Entry> queue;
    std::unique_ptr<std::thread> worker;
};

} // namespace

std::unique_ptr<Slam> buildAsyncSlam(const odometry::Parameters &parameters, api::OutputProcessor &outputProcessor,
    SyncSlamFactory pipelineFactory) {
    return std::make_unique<AsyncSlam>(parameters, outputProcessor, std::move(pipelineFactory));
}

std::unique_ptr<Slam> Slam::buildNextGen(const odometry::Parameters &parameters) {
    if (parameters.slam.useSlam) util::fatal("Not built with support");
    return nullptr;
}

} // namespace slam
