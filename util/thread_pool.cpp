#include "util/thread_pool.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include "util/system.hpp"

namespace util {
namespace {

// A promise and the future taken from it when the state is built.
struct StateImpl : Future::State {
    StateImpl() : future(promise.get_future()) {}
    void wait() final { future.wait(); }

    std::promise<void> promise;
    std::future<void> future;
};

// One queued function with the completion side of its future.
struct Task {
    // The completion side of the task's future.
    std::shared_ptr<StateImpl> state;
    // What the task runs.
    std::function<void()> function;
};

// What the workers and enqueue meet on; the mutex guards every other field.
struct SharedState {
    // Queued tasks, oldest first.
    std::deque<Task> tasks;
    // Guards every other field.
    std::mutex mutex;
    // Signalled once per queued task, broadcast at stop.
    std::condition_variable work;
    // Broadcast whenever a worker enters or leaves its loop.
    std::condition_variable state;
    // Set once, at destruction; no queued task starts afterwards.
    bool stop = false;
    // Number of workers currently inside their loop.
    int inLoop = 0;
};

void workerLoop(SharedState &shared) {
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.inLoop++;
    shared.state.notify_all();
    while (true) {
        shared.work.wait(lock, [&] { return shared.stop || !shared.tasks.empty(); });
        // Once stop is set no queued task starts.
        if (shared.stop || shared.tasks.empty()) break;
        Task task = std::move(shared.tasks.front());
        shared.tasks.pop_front();
        lock.unlock();
        task.function();
        task.state->promise.set_value();
        // Release the function before relocking, so that whatever it captured
        // may itself use the pool while being destroyed.
        task = Task{};
        lock.lock();
    }
    shared.inLoop--;
    shared.state.notify_all();
}

// Workers started by the constructor, stopped and joined by the destructor.
class ThreadPool : public Processor {
public:
    explicit ThreadPool(int threads) : shared(std::make_unique<SharedState>()) {
        try {
            for (int i = 0; i < threads; ++i) {
                workers.emplace_back([s = shared.get()] { workerLoop(*s); });
            }
        } catch (...) {
            stopAndJoin();
            throw;
        }
    }

    ~ThreadPool() override { stopAndJoin(); }

    Future enqueue(std::function<void()> function) final {
        auto state = std::make_shared<StateImpl>();
        Future future(state);
        Task task{std::move(state), std::move(function)};
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->tasks.push_back(std::move(task));
        }
        shared->work.notify_one();
        return future;
    }

private:
    void stopAndJoin() {
        std::deque<Task> discarded;
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            // Every started worker must have entered its loop before stop is
            // set, or it could miss the broadcast below.
            const int started = static_cast<int>(workers.size());
            shared->state.wait(lock, [&] { return shared->inLoop == started; });
            shared->stop = true;
            shared->work.notify_all();
            shared->state.wait(lock, [&] { return shared->inLoop == 0; });
            discarded.swap(shared->tasks);
        }
        // A discarded task never runs; its future becomes ready so that nobody
        // waits on it forever.
        for (Task &task : discarded) {
            task.function = nullptr;
            task.state->promise.set_value();
        }
        for (std::thread &worker : workers) worker.join();
        workers.clear();
    }

    std::vector<std::thread> workers;
    // Owned apart from the pool so that the workers' pointer to it stays stable.
    std::unique_ptr<SharedState> shared;
};

} // namespace

Future::State::~State() = default;

Future::Future(std::shared_ptr<State> state) : state(std::move(state)) {}

void Future::wait() const { state->wait(); }

Processor::~Processor() = default;

std::unique_ptr<Processor> Processor::buildThreadPool(int threads) {
    return std::make_unique<ThreadPool>(threads);
}

BoundedProcessingQueue::BoundedProcessingQueue(std::size_t capacity, const std::string &threadName) {
    if (capacity == 0) return;
    processor = Processor::buildThreadPool(1);
    slots.resize(capacity);
    processor->enqueue([threadName] { setThreadName(threadName); });
}

BoundedProcessingQueue::~BoundedProcessingQueue() = default;

void BoundedProcessingQueue::push(std::function<void()> task, bool wait) {
    if (!processor) {
        task();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    std::shared_ptr<Future> &slot = slots[next];
    // The bound: the task pushed capacity pushes ago must have finished.
    if (slot) slot->wait();
    slot = std::make_shared<Future>(processor->enqueue(std::move(task)));
    next = (next + 1) % slots.size();
    if (wait) {
        std::shared_ptr<Future> pushed = slot;
        lock.unlock();
        pushed->wait();
    }
}

} // namespace util
