#include "odometry/imu_pairing.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "util/error.hpp"
#include "util/parameters.hpp"

namespace odometry {
namespace {

struct ImuSample {
    // Seconds.
    double t;
    Eigen::Vector3d value;
};

// A min-heap of samples by time, kept in a vector so that it stops allocating
// once it has reached its working size.
class SampleHeap {
public:
    bool empty() const { return samples.empty(); }
    std::size_t size() const { return samples.size(); }
    const ImuSample &earliest() const { return samples.front(); }
    void push(const ImuSample &sample) {
        samples.push_back(sample);
        std::push_heap(samples.begin(), samples.end(), later);
    }
    ImuSample popEarliest() {
        std::pop_heap(samples.begin(), samples.end(), later);
        const ImuSample sample = samples.back();
        samples.pop_back();
        return sample;
    }

private:
    static bool later(const ImuSample &a, const ImuSample &b) { return a.t > b.t; }
    std::vector<ImuSample> samples;
};

class ImuSampleSyncImplementation : public ImuSampleSync {
public:
    explicit ImuSampleSyncImplementation(const Parameters &parameters)
        : leaderMinimum(parameters.odometry.imuPairingQueueSize),
          warningSize(2 * static_cast<std::size_t>(leaderMinimum) + 500) {}

    void addFollower(double t, const Eigen::Vector3d &acceleration) final {
        std::lock_guard<std::mutex> lock(mutex);
        newestFollowerTime = followers.empty() ? t : std::max(newestFollowerTime, t);
        followers.push({t, acceleration});
        if (followers.size() > warningSize) util::warn("Long sample sync follower queue %zu", followers.size());
    }

    void addLeader(double t, const Eigen::Vector3d &angularRate) final {
        std::lock_guard<std::mutex> lock(mutex);
        leaders.push({t, angularRate});
        if (leaders.size() > warningSize) util::warn("Long sample sync leader queue %zu", leaders.size());
    }

    bool pop(ImuPair &pair) final {
        std::lock_guard<std::mutex> lock(mutex);
        // A leader minimum of 0 still needs a gyroscope sample to pair.
        if (leaders.empty() || leaders.size() < leaderMinimum || followers.size() < 2) return false;
        if (leaders.earliest().t > newestFollowerTime) return false;

        const ImuSample leader = leaders.popEarliest();
        const ImuSample follower = chooseFollower(leader.t);
        pair.time = leader.t;
        pair.gyroscope = leader.value;
        pair.accelerometerTime = follower.t;
        pair.accelerometer = follower.value;
        return true;
    }

private:
    // The accelerometer sample nearest to time t. Samples older than the last
    // one before t are consumed; that last one stays for the next gyroscope sample.
    ImuSample chooseFollower(double t) {
        if (followers.earliest().t >= t) return followers.earliest();
        while (true) {
            const ImuSample current = followers.popEarliest();
            const ImuSample next = followers.earliest();
            if (next.t >= t) {
                followers.push(current);
                // The earlier sample wins a tie.
                return std::abs(next.t - t) < std::abs(current.t - t) ? next : current;
            }
            if (followers.size() < 2) return current;
        }
    }

    const unsigned leaderMinimum;
    // Queue length beyond which every added sample warns.
    const std::size_t warningSize;
    // Greatest accelerometer time seen since the follower queue was last empty.
    double newestFollowerTime = 0;
    // Gyroscope samples not yet paired.
    SampleHeap leaders;
    // Accelerometer samples not yet consumed.
    SampleHeap followers;
    std::mutex mutex;
};

} // namespace

ImuSampleSync::~ImuSampleSync() = default;

std::unique_ptr<ImuSampleSync> ImuSampleSync::build(const Parameters &parameters) {
    return std::make_unique<ImuSampleSyncImplementation>(parameters);
}

} // namespace odometry
