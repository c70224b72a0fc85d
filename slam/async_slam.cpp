#include "slam/async_slam.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "util/allocator.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/system.hpp"
#include "util/thread_failure.hpp"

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
        if (finished) {
            // Finishing has stopped the worker; queued inputs were abandoned then.
            pipeline.reset();
            return;
        }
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
        joinWorker();
        // The pipeline's own shut-down (final optimisation, saving, final
        // mapper output) runs here, on the destroying thread, unless a failure
        // left the map half updated. A back end that is dropped because building
        // the session failed says nothing: that error is the one to read.
        const bool unwinding = std::uncaught_exceptions() > 0;
        try {
            if (!unwinding) failure.rethrowOnce();
            finishPipeline(unwinding);
        } catch (const std::exception &error) {
            // Nobody is left to throw it to: said once, here.
            util::printError(std::string("Vexolan ERROR: ") + error.what() + "\n");
        } catch (...) {
            util::printError("Vexolan ERROR: unknown error\n");
        }
        pipeline.reset();
    }

    std::shared_ptr<AsyncResult> process(const std::shared_ptr<Input> &input) override {
        if (!worker) {
            std::shared_ptr<AsyncResult> handle = makeAsyncResult();
            if (failure.failed()) {
                handle->promise.set_value(nullptr);
                return handle;
            }
            std::shared_ptr<Result> result = results.next();
            DebugPublisher *current;
            {
                std::lock_guard<std::mutex> lock(mutex);
                current = publisher;
            }
            try {
                run(*input, *result, current);
            } catch (...) {
                // Thrown to the caller at once; the pipeline is not used again.
                failure.keep(std::current_exception());
                failure.rethrowOnce();
            }
            handle->promise.set_value(std::move(result));
            return handle;
        }
        // The pool has no lock of its own: handles are taken under the queue's
        // mutex, the only lock the worker shares with this thread.
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<AsyncResult> handle = makeAsyncResult();
        if (stop || failure.failed()) {
            handle->promise.set_value(nullptr);
        } else {
            queue.push_back({input, handle});
        }
        return handle;
    }

    void setDebugPublisher(DebugPublisher *newPublisher) override {
        std::lock_guard<std::mutex> lock(mutex);
        publisher = newPublisher;
    }

    void rethrowFailure() override { failure.rethrowOnce(); }

    void finish() override {
        if (finished) return;
        finished = true;
        std::deque<Entry> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            dropped.swap(queue);
        }
        for (Entry &entry : dropped) entry.handle->promise.set_value(nullptr);
        dropped.clear();
        joinWorker();
        failure.rethrowOnce();
        finishPipeline(false);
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

    void joinWorker() {
        if (worker) worker->join();
        worker.reset();
    }

    // The pipeline's final work, when it ran and did not fail; without a
    // single input there is none, and each requested output is warned about.
    void finishPipeline(bool unwinding) {
        if (failure.failed()) return;
        if (pipeline) {
            try {
                pipeline->finish();
            } catch (...) {
                failure.keep(std::current_exception());
                failure.rethrowOnce();
            }
        } else if (!unwinding) {
            warnAboutOutputsNotWritten();
        }
    }

    void workerLoop() {
        util::setThreadName("slam");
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
                try {
                    std::shared_ptr<Result> result = takeResult();
                    run(*entry.input, *result, current);
                    entry.handle->promise.set_value(std::move(result));
                } catch (...) {
                    // Nobody could catch it on this thread: it is kept for the
                    // caller's side, and the worker stops with the map as it is.
                    stopAfterFailure(std::current_exception(), entry);
                    return;
                }
            } else {
                // Idle polling keeps the submitting side free of any signalling.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            entry = Entry();
            lock.lock();
        }
    }

    // The failed input and those queued after it give null results; later ones
    // get theirs at once (process).
    void stopAfterFailure(std::exception_ptr error, Entry &failed) {
        std::deque<Entry> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            failure.keep(std::move(error));
            dropped.swap(queue);
        }
        failed.handle->promise.set_value(nullptr);
        for (Entry &entry : dropped) entry.handle->promise.set_value(nullptr);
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
    // What escaped the pipeline; once set, nothing more is processed or saved.
    util::ThreadFailure failure;
    // finish has run; touched by the owner's thread only.
    bool finished = false;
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
