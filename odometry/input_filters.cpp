#include "odometry/input_filters.hpp"

#include <utility>

#include <opencv2/imgproc.hpp>

#include "tracker/image_utilities.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

void dropFrames(InputData &data) {
    data.hasFrames = false;
    data.hasImages = false;
}

class FilterRepeatInput : public InputFilter {
public:
    FilterRepeatInput(std::shared_ptr<InputFilter> source, int repeatCount)
        : source(std::move(source)), repeatCount(repeatCount) {}

    bool process(InputData &data) final {
        if (!source->process(data)) {
            passes++;
            if (passes == repeatCount) return false;
            source->rewind();
            if (!source->process(data)) return false;
            featureIdOffset = maxFeatureId + 1;
            timeOffset = lastTime - data.time + 0.0001;
        }
        data.time += timeOffset;
        if (data.hasFrames) {
            for (InputData::Frame &frame : data.frames) {
                frame.time += timeOffset;
                for (InputData::Feature &feature : frame.features) {
                    feature.id += featureIdOffset;
                    if (feature.id > maxFeatureId) maxFeatureId = feature.id;
                }
            }
        }
        lastTime = data.time;
        data.triggerTag = -1;
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    int repeatCount;
    int passes = 0;
    // Time of the last record handed out, after its shift.
    double lastTime = 0;
    double timeOffset = 0;
    int maxFeatureId = 0;
    int featureIdOffset = 0;
};

class FilterConsecutiveCheck : public InputFilter {
public:
    explicit FilterConsecutiveCheck(std::shared_ptr<InputFilter> source) : source(std::move(source)) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (!data.hasFrames) return true;
        const int number = data.number;
        if (firstFrame) {
            if (number > 1) util::warn("First frame number is %d.", number);
            firstFrame = false;
        } else {
            const int expected = lastNumber + 1;
            if (number > expected) {
                util::warn("Frame metadata indices are not consecutive: %d -> %d", expected, number);
            } else if (number < expected) {
                util::warn("missing / duplicate / out-of-order frame %d", number);
            }
        }
        lastNumber = number;
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    bool firstFrame = true;
    int lastNumber = 0;
};

class FilterFrameSub : public InputFilter {
public:
    FilterFrameSub(std::shared_ptr<InputFilter> source, int step) : source(std::move(source)), step(step) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (data.hasFrames && data.number % step != 0) dropFrames(data);
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    int step;
};

class FilterImuSub : public InputFilter {
public:
    FilterImuSub(std::shared_ptr<InputFilter> source, int step) : source(std::move(source)), step(step) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (data.hasAcc && accCount++ % step != 0) data.hasAcc = false;
        if (data.hasGyro && gyroCount++ % step != 0) data.hasGyro = false;
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    int step;
    int accCount = 0;
    int gyroCount = 0;
};

class FilterSkipUntil : public InputFilter {
public:
    FilterSkipUntil(std::shared_ptr<InputFilter> source, double skipSeconds)
        : source(std::move(source)), skipSeconds(skipSeconds) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (data.hasFrames) {
            // 0 stands for "not yet known", so a first frame at time 0 leaves it unset.
            if (referenceTime == 0) referenceTime = data.time;
            if (data.time - referenceTime >= skipSeconds) skipping = false;
        }
        if (skipping) data.resetForRefill();
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    double skipSeconds;
    double referenceTime = 0;
    bool skipping = true;
};

class FilterMaxFrames : public InputFilter {
public:
    FilterMaxFrames(std::shared_ptr<InputFilter> source, std::size_t maxFramedInputs)
        : source(std::move(source)), maxFramedInputs(maxFramedInputs) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (data.hasFrames) framedInputs++;
        return framedInputs <= maxFramedInputs;
    }

private:
    std::shared_ptr<InputFilter> source;
    std::size_t maxFramedInputs;
    std::size_t framedInputs = 0;
};

// Converts in place to 8-bit grey whatever channel order the recording declared.
void makeGrey(cv::Mat &image) {
    if (image.type() != CV_8UC1) cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
}

class FilterMatchIntensities : public InputFilter {
public:
    FilterMatchIntensities(std::shared_ptr<InputFilter> source, bool stereoMode, double strength)
        : source(std::move(source)), stereoMode(stereoMode), strength(strength) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (!data.hasImages) return true;
        if (stereoMode) {
            matchStereo(data);
        } else {
            matchTemporal(data);
        }
        return true;
    }

private:
    void matchTemporal(InputData &data) {
        auto it = data.images.find(0);
        if (it == data.images.end() || !it->second) return;
        cv::Mat &image = it->second->getOpenCvMat();
        makeGrey(image);
        if (reference.empty()) reference = image.clone();
        tracker::matchImageIntensity(reference, image, strength);
        util::at(data.frames, 0).colorFormat = vexolan::ColorFormat::GRAY;
        image.copyTo(reference);
    }

    void matchStereo(InputData &data) {
        if (data.images.size() != 2 || !data.images.count(0) || !data.images.count(1)) return;
        const std::shared_ptr<util::Bitmap> &first = data.images.at(0);
        const std::shared_ptr<util::Bitmap> &second = data.images.at(1);
        if (!first || !second) return;
        makeGrey(first->getOpenCvMat());
        makeGrey(second->getOpenCvMat());
        tracker::matchImageIntensity(first->getOpenCvMat(), second->getOpenCvMat(), 1.0);
        util::at(data.frames, 0).colorFormat = vexolan::ColorFormat::GRAY;
        util::at(data.frames, 1).colorFormat = vexolan::ColorFormat::GRAY;
    }

    std::shared_ptr<InputFilter> source;
    bool stereoMode;
    // The previous matched camera-0 image (temporal mode).
    cv::Mat reference;
    double strength;
};

} // namespace

std::unique_ptr<InputFilter> buildFilterRepeatInput(std::shared_ptr<InputFilter> source, int repeatCount) {
    return std::make_unique<FilterRepeatInput>(std::move(source), repeatCount);
}

std::unique_ptr<InputFilter> buildFilterConsecutiveCheck(std::shared_ptr<InputFilter> source) {
    return std::make_unique<FilterConsecutiveCheck>(std::move(source));
}

std::unique_ptr<InputFilter> buildFilterFrameSub(std::shared_ptr<InputFilter> source, int step) {
    VEXOLAN_CHECK(step >= 1, 189);
    return std::make_unique<FilterFrameSub>(std::move(source), step);
}

std::unique_ptr<InputFilter> buildFilterImuSub(std::shared_ptr<InputFilter> source, int step) {
    VEXOLAN_CHECK(step >= 1, 215);
    return std::make_unique<FilterImuSub>(std::move(source), step);
}

std::unique_ptr<InputFilter> buildFilterSkipUntil(std::shared_ptr<InputFilter> source, double seconds) {
    return std::make_unique<FilterSkipUntil>(std::move(source), seconds);
}

std::unique_ptr<InputFilter> buildFilterMaxFrames(std::shared_ptr<InputFilter> source, std::size_t count) {
    return std::make_unique<FilterMaxFrames>(std::move(source), count);
}

std::unique_ptr<InputFilter> buildFilterMatchIntensities(
    std::shared_ptr<InputFilter> source, bool stereoMode, const TrackerParameters &parameters) {
    return std::make_unique<FilterMatchIntensities>(std::move(source), stereoMode, parameters.replayIntensityMatching);
}

} // namespace odometry
