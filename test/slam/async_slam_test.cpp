#include "slam/async_slam.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/output_processor.hpp"
#include "util/parameters.hpp"
#include "test/support/error_of.hpp"

namespace {

// What the pipeline stand-in saw, shared with the test.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> processed;
    std::vector<int> createdWith;
    std::vector<slam::DebugPublisher *> publishers;
    std::thread::id destroyedOn;
    std::thread::id finishedOn;
    int finishes = 0;
    // Frame number whose processing throws; -1: none.
    int failAt = -1;
    // Frame number at which processing waits until `open` is set.
    int holdAt = -1;
    bool open = false;
    bool holding = false;
};

// Records each input's frame number in order; the result echoes it.
class RecordingPipeline : public slam::SyncSlam {
public:
    explicit RecordingPipeline(Journal &journal) : journal(journal) {}
    ~RecordingPipeline() override {
        std::lock_guard<std::mutex> lock(journal.mutex);
        journal.destroyedOn = std::this_thread::get_id();
    }

    bool process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        std::unique_lock<std::mutex> lock(journal.mutex);
        journal.processed.push_back(input.frameNumber);
        if (input.frameNumber == journal.failAt) throw std::runtime_error("the pipeline failed");
        if (input.frameNumber == journal.holdAt) {
            journal.holding = true;
            journal.changed.notify_all();
            journal.changed.wait(lock, [&] { return journal.open; });
        }
        result.status = true;
        result.keyFrames.assign(1, {});
        result.keyFrames[0].frameNumber = input.frameNumber;
        return true;
    }

    void finish() override {
        std::lock_guard<std::mutex> lock(journal.mutex);
        journal.finishedOn = std::this_thread::get_id();
        journal.finishes++;
    }

private:
    Journal &journal;
};

// Handed through to the pipeline, which is where mapper outputs come from.
api::OutputProcessor &outputProcessor() {
    static const std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::build(1, 1, true, false);
    return *processor;
}

std::unique_ptr<slam::Slam> build(Journal &journal, bool threaded) {
    odometry::Parameters parameters;
    parameters.slam.slamThread = threaded;
    return slam::buildAsyncSlam(parameters, outputProcessor(),
        [&journal](const odometry::Parameters &, const slam::Slam::Input &first, api::OutputProcessor &processor,
            slam::DebugPublisher *publisher) {
            EXPECT_EQ(&processor, &outputProcessor());
            std::lock_guard<std::mutex> lock(journal.mutex);
            journal.createdWith.push_back(first.frameNumber);
            journal.publishers.push_back(publisher);
            return std::make_unique<RecordingPipeline>(journal);
        });
}

std::shared_ptr<slam::Slam::Input> input(int frameNumber) {
    auto in = std::make_shared<slam::Slam::Input>();
    in->frameNumber = frameNumber;
    in->poseTrail.resize(1);
    return in;
}

slam::DebugPublisher *fakePublisher(int n) { return reinterpret_cast<slam::DebugPublisher *>(64 * n); }

TEST(AsyncSlamTest, InlineModeGivesReadyResultsAndBuildsThePipelineOnceWithTheFirstInput) {
    Journal journal;
    auto slam = build(journal, false);
    slam->setDebugPublisher(fakePublisher(1));
    for (int frame : {4, 5}) {
        auto handle = slam->process(input(frame));
        ASSERT_EQ(handle->future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(handle->future.get()->keyFrames.at(0).frameNumber, frame);
        // A publisher set after the first input does not reach the pipeline.
        slam->setDebugPublisher(fakePublisher(2));
    }
    EXPECT_EQ(journal.createdWith, (std::vector<int>{4}));
    EXPECT_EQ(journal.publishers, (std::vector<slam::DebugPublisher *>{fakePublisher(1)}));
}

TEST(AsyncSlamTest, WorkerProcessesInSubmissionOrder) {
    Journal journal;
    auto slam = build(journal, true);
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> handles;
    for (int frame = 1; frame <= 8; ++frame) handles.push_back(slam->process(input(frame)));
    for (int frame = 1; frame <= 8; ++frame) {
        EXPECT_EQ(handles[frame - 1]->future.get()->keyFrames.at(0).frameNumber, frame);
    }
    std::lock_guard<std::mutex> lock(journal.mutex);
    EXPECT_EQ(journal.processed, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(journal.createdWith, (std::vector<int>{1}));
}

TEST(AsyncSlamTest, InputsQueuedAtDestructionNeverRun) {
    Journal journal;
    journal.holdAt = 1;
    auto slam = build(journal, true);
    auto first = slam->process(input(1));
    {
        std::unique_lock<std::mutex> lock(journal.mutex);
        journal.changed.wait(lock, [&] { return journal.holding; });
    }
    auto second = slam->process(input(2));
    auto third = slam->process(input(3));
    std::thread::id destroyer;
    std::thread destruction([&] {
        destroyer = std::this_thread::get_id();
        slam.reset();
    });
    // The destruction abandons the queued inputs as it raises its stop flag,
    // before the held input completes: the worker must then stop instead of
    // taking them.
    second->future.wait();
    third->future.wait();
    {
        std::lock_guard<std::mutex> lock(journal.mutex);
        journal.open = true;
    }
    journal.changed.notify_all();
    destruction.join();
    EXPECT_EQ(first->future.get()->keyFrames.at(0).frameNumber, 1);
    for (auto *queued : {&second, &third}) {
        try {
            (*queued)->future.get();
            ADD_FAILURE() << "a queued input was processed";
        } catch (const std::future_error &e) {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        }
    }
    EXPECT_EQ(journal.processed, (std::vector<int>{1}));
    // The pipeline's shut-down runs on the destroying thread.
    EXPECT_EQ(journal.finishedOn, destroyer);
    EXPECT_EQ(journal.destroyedOn, destroyer);
    EXPECT_EQ(journal.finishes, 1);
}

using test_support::errorOf;

// An error that escapes the pipeline, on the worker or inline, stops the SLAM:
// it is thrown once on the caller's side, by the next call or by finish, no
// later input is processed, every handle gives a null result, and the pipeline
// never runs its final work (which would save a map left half updated).
TEST(AsyncSlamTest, AFailedPipelineIsThrownOnceAndNeverFinished) {
    for (const bool threaded : {true, false}) {
        for (const bool laterInput : {true, false}) {
            SCOPED_TRACE(testing::Message() << (threaded ? "worker" : "inline")
                                            << (laterInput ? ", thrown by a later input" : ", thrown by finish"));
            Journal journal;
            journal.failAt = 2;
            auto slam = build(journal, threaded);
            std::vector<std::shared_ptr<slam::Slam::AsyncResult>> handles;
            handles.push_back(slam->process(input(1)));
            std::string thrown = errorOf([&] { handles.push_back(slam->process(input(2))); });
            if (threaded) {
                EXPECT_EQ(thrown, "");
                // The worker fails after the second input was taken from the queue.
                EXPECT_EQ(handles.back()->future.get(), nullptr);
            } else {
                EXPECT_EQ(thrown, "the pipeline failed");
                thrown.clear();
            }
            EXPECT_EQ(handles.front()->future.get()->keyFrames.at(0).frameNumber, 1);
            if (laterInput) {
                thrown += errorOf([&] { slam->rethrowFailure(); });
                thrown += errorOf([&] { handles.push_back(slam->process(input(3))); });
                EXPECT_EQ(handles.back()->future.get(), nullptr);
            }
            thrown += errorOf([&] { slam->finish(); });
            if (threaded) EXPECT_EQ(thrown, "the pipeline failed");
            EXPECT_EQ(errorOf([&] { slam->rethrowFailure(); }), "");
            EXPECT_EQ(errorOf([&] { slam->finish(); }), "");
            slam.reset();
            EXPECT_EQ(journal.processed, (std::vector<int>{1, 2}));
            EXPECT_EQ(journal.finishes, 0);
        }
    }
}

// A failure that nothing has thrown when the back end is destroyed is said
// there, once; the pipeline still never finishes.
TEST(AsyncSlamTest, AFailureNoCallThrewIsSaidAtDestruction) {
    Journal journal;
    journal.failAt = 1;
    auto slam = build(journal, true);
    EXPECT_EQ(slam->process(input(1))->future.get(), nullptr);
    testing::internal::CaptureStderr();
    slam.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Vexolan ERROR: the pipeline failed\n");
    EXPECT_EQ(journal.finishes, 0);
}

// The final work's own error is thrown by finish.
TEST(AsyncSlamTest, FinishThrowsWhatTheFinalWorkThrows) {
    odometry::Parameters parameters;
    parameters.slam.slamThread = true;
    struct FailingFinish : RecordingPipeline {
        using RecordingPipeline::RecordingPipeline;
        void finish() override { throw std::runtime_error("the map could not be optimised"); }
    };
    Journal journal;
    auto slam = slam::buildAsyncSlam(parameters, outputProcessor(),
        [&journal](const odometry::Parameters &, const slam::Slam::Input &, api::OutputProcessor &,
            slam::DebugPublisher *) { return std::make_unique<FailingFinish>(journal); });
    EXPECT_NE(slam->process(input(1))->future.get(), nullptr);
    EXPECT_EQ(errorOf([&] { slam->finish(); }), "the map could not be optimised");
    EXPECT_EQ(errorOf([&] { slam->finish(); }), "");
}

// Outputs are written by the pipeline's shut-down: without a single input
// there is none, and each requested output gets one warning that says so;
// not when the back end is dropped because building the session failed.
TEST(AsyncSlamTest, RequestedOutputsThatNoKeyFrameReachedAreWarnedAbout) {
    odometry::Parameters parameters;
    parameters.slam.slamThread = false;
    parameters.slam.mapSavePath = "maps/run.bin";
    parameters.slam.keyFrameOutputPath = "key_frames.jsonl";
    Journal journal;
    const auto factory = [&journal](const odometry::Parameters &, const slam::Slam::Input &, api::OutputProcessor &,
                             slam::DebugPublisher *) { return std::make_unique<RecordingPipeline>(journal); };
    const auto stderrOf = [&](const std::function<void()> &run) {
        testing::internal::CaptureStderr();
        run();
        return testing::internal::GetCapturedStderr();
    };
    const std::string unused = stderrOf([&] { slam::buildAsyncSlam(parameters, outputProcessor(), factory); });
    EXPECT_EQ(unused,
        "Vexolan WARN: no key frame was made: the map file maps/run.bin was not written\n"
        "Vexolan WARN: no key frame was made: the key-frame file key_frames.jsonl was not written\n");
    EXPECT_EQ(stderrOf([&] {
        auto slam = slam::buildAsyncSlam(parameters, outputProcessor(), factory);
        slam->process(input(1))->future.get();
    }),
        "");
    EXPECT_EQ(stderrOf([&] {
        try {
            auto slam = slam::buildAsyncSlam(parameters, outputProcessor(), factory);
            throw std::runtime_error("building the session failed");
        } catch (const std::runtime_error &) {
        }
    }),
        "");
    parameters.slam.mapSavePath.clear();
    parameters.slam.keyFrameOutputPath.clear();
    EXPECT_EQ(stderrOf([&] { slam::buildAsyncSlam(parameters, outputProcessor(), factory); }), "");
}

TEST(AsyncSlamDeathTest, HoldingMoreThanAHundredResultsIsFatal) {
    Journal journal;
    auto slam = build(journal, false);
    std::vector<std::shared_ptr<slam::Slam::Result>> held;
    for (int i = 0; i < 100; ++i) held.push_back(slam->process(input(i))->future.get());
    EXPECT_DEATH(slam->process(input(100)), "Vexolan ERROR: Allocator `SLAM result store` reached max capacity: 100.");
    // Released results are handed out again.
    held.clear();
    EXPECT_EQ(slam->process(input(101))->future.get()->keyFrames.at(0).frameNumber, 101);
}

TEST(AsyncSlamDeathTest, NextGenerationBackEndHasNoSlam) {
    odometry::Parameters parameters;
    EXPECT_EQ(slam::Slam::buildNextGen(parameters), nullptr);
    parameters.slam.useSlam = true;
    EXPECT_DEATH(slam::Slam::buildNextGen(parameters), "Vexolan ERROR: Not built with support");
}

} // namespace
