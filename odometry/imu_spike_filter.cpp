#include "odometry/imu_spike_filter.hpp"

#include <vector>

namespace odometry {
namespace {

struct ImuSample {
    // Seconds.
    double t;
    Eigen::Vector3d value;
};

// A first-in first-out queue over a vector that keeps its storage, so that the
// IMU path does not allocate once the queue has reached its working size.
class SampleFifo {
public:
    bool empty() const { return head == samples.size(); }
    std::size_t size() const { return samples.size() - head; }
    void push(const ImuSample &sample) {
        // Slide the live samples to the front before the vector would have to grow.
        if (head > 0 && samples.size() == samples.capacity()) {
            samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
        samples.push_back(sample);
    }
    ImuSample popFront() {
        const ImuSample sample = samples[head++];
        if (empty()) clear();
        return sample;
    }
    // Moves every sample to the end of the other queue, oldest first.
    void moveAllTo(SampleFifo &other) {
        for (std::size_t i = head; i < samples.size(); ++i) other.push(samples[i]);
        clear();
    }
    void clear() {
        samples.clear();
        head = 0;
    }

private:
    std::vector<ImuSample> samples;
    // Index of the oldest live sample.
    std::size_t head = 0;
};

class ImuAnomalyFilterImpl : public ImuAnomalyFilter {
public:
    ImuAnomalyFilterImpl(double threshold, std::size_t holdCount)
        : thresholdSquared(threshold * threshold), holdCount(holdCount) {}

    void add(double t, const Eigen::Vector3d &value) final {
        const ImuSample sample{t, value};
        // Always measured against the last accepted sample, so a slow drift
        // through held samples does not move the reference.
        const bool deviates = hasReference && (value - reference.value).squaredNorm() > thresholdSquared;
        if (deviates) {
            if (suspicious.size() >= holdCount) {
                suspicious.moveAllTo(accepted);
                accepted.push(sample);
            } else {
                suspicious.push(sample);
            }
        } else {
            suspicious.clear();
            accepted.push(sample);
        }
        if (suspicious.empty()) {
            reference = sample;
            hasReference = true;
        }
    }

    bool pop(double &t, Eigen::Vector3d &value) final {
        // Held samples may still be released, so nothing after them can leave.
        if (!suspicious.empty() || accepted.empty()) return false;
        const ImuSample sample = accepted.popFront();
        t = sample.t;
        value = sample.value;
        return true;
    }

private:
    const double thresholdSquared;
    // Deviating samples held before a jump is believed.
    const std::size_t holdCount;
    // The last accepted sample.
    ImuSample reference{0.0, Eigen::Vector3d::Zero()};
    // Accepted samples not yet popped, oldest first.
    SampleFifo accepted;
    // Deviating samples held back, oldest first.
    SampleFifo suspicious;
    bool hasReference = false;
};

} // namespace

ImuAnomalyFilter::~ImuAnomalyFilter() = default;

std::unique_ptr<ImuAnomalyFilter> ImuAnomalyFilter::build(double threshold, std::size_t holdCount) {
    return std::make_unique<ImuAnomalyFilterImpl>(threshold, holdCount);
}

} // namespace odometry
