/*
 * Wraps a source of input records in filters that repeat, check, thin out, blank, darken or enrich
 * the records on their way to the replay. A filter pulls one record from its source, reworks it in
 * place and hands it up; only the repeat filter restarts a source that has run dry. Unwanted data
 * is mostly removed by clearing presence flags while the record still travels on, so later filters
 * must look at the flags and not at the values. Counters, reference times and the last image live
 * in the filter objects, so the stacking order changes the result. The build functions at the end
 * are the way in.
 */
#include "odometry/input_filters.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "odometry/input_jsonl.hpp"
#include "tracker/image_utilities.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/system.hpp"

namespace odometry {
namespace {

// Both flags go together, so that no later filter sees pictures without their frame records. The
// vectors and images themselves stay in the record.
void dropFrames(InputData &data) {
    data.hasFrames = false;
    data.hasImages = false;
}

// Plays the recording several times as one continuous stream, moving times and feature ids on at
// each restart. It has to wrap the recording reader directly, because rewind() of the other
// filters does nothing.
class FilterRepeatInput : public InputFilter {
public:
    FilterRepeatInput(std::shared_ptr<InputFilter> source, int repeatCount)
        : source(std::move(source)), repeatCount(repeatCount) {}

    bool process(InputData &data) final {
        if (!source->process(data)) {
            // A failed pull marks the end of a pass. With repeatCount 2 the first failure restarts
            // the source and the second ends the stream.
            passes++;
            if (passes == repeatCount) return false;
            source->rewind();
            // A source that gives nothing even after the rewind ends the stream here instead of
            // being restarted again.
            if (!source->process(data)) return false;
            // The next pass starts just past the largest id handed out, by the
            // span of the recording's own ids. In 64 bits, since the span of
            // int ids needs 33; an id that the shift would carry past the int
            // range is refused below.
            if (anyFeature) featureIdOffset = largestShiftedId - smallestId + 1;
            // data.time is still the raw time of the new pass's first record, while lastTime is
            // already shifted. A recording from 10 s to 20 s gets the offset 10.0001 in pass two,
            // which therefore starts at 20.0001 and ends at 30.0001, and 20.0002 in pass three.
            timeOffset = lastTime - data.time + 0.0001;
        }
        data.time += timeOffset;
        if (data.hasFrames) {
            for (InputData::Frame &frame : data.frames) {
                frame.time += timeOffset;
                for (InputData::Feature &feature : frame.features) {
                    // The smallest id has to be taken before the shift and the largest after it,
                    // because the offset is the distance from the raw range to the range already
                    // used. Until anyFeature is set, both zeros are mere placeholders.
                    if (!anyFeature || feature.id < smallestId) smallestId = feature.id;
                    feature.id = shiftedId(feature.id, data.number);
                    if (!anyFeature || feature.id > largestShiftedId) largestShiftedId = feature.id;
                    anyFeature = true;
                }
            }
        }
        lastTime = data.time;
        // Trigger tags do not get past this filter, not even in the first pass.
        data.triggerTag = -1;
        return true;
    }

private:
    // A later pass's ids follow the largest id handed out so far, so that no
    // track of one pass continues one of another, nor shares an id with one.
    // Ids are ints: a recording whose ids leave no room for the shift cannot be repeated.
    int shiftedId(int id, int frameNumber) const {
        const std::int64_t shifted = id + featureIdOffset;
        if (shifted > std::numeric_limits<int>::max()) {
            throw std::runtime_error(util::format("Cannot repeat the recording: feature id %d of frame %d would "
                                                  "become %lld in pass %d, past the largest feature id (%d).",
                id, frameNumber, static_cast<long long>(shifted), passes + 1, std::numeric_limits<int>::max()));
        }
        // No lower bound needs checking: the offset is 0 in the first pass and at least 1 later,
        // so a shifted id is never below the id read.
        return static_cast<int>(shifted);
    }

    std::shared_ptr<InputFilter> source;
    int repeatCount;
    // Completed passes; the running one is passes + 1, as the error message counts it.
    int passes = 0;
    // Time of the last record handed out, after its shift.
    double lastTime = 0;
    double timeOffset = 0;
    // Smallest id read (before any shift) and largest handed out (after it).
    bool anyFeature = false;
    std::int64_t smallestId = 0;
    std::int64_t largestShiftedId = 0;
    // Added to each id of the running pass. Ids 5 to 9 give 9 - 5 + 1 = 5 for pass two, which
    // hands out 10 to 14, and then 14 - 5 + 1 = 10 for pass three, which hands out 15 to 19.
    std::int64_t featureIdOffset = 0;
};

// Warns about irregular frame numbers and hands each record on unchanged. It sees the numbers as
// its source leaves them, so a filter below it that drops frames affects what counts as a gap.
class FilterConsecutiveCheck : public InputFilter {
public:
    explicit FilterConsecutiveCheck(std::shared_ptr<InputFilter> source) : source(std::move(source)) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (!data.hasFrames) {
            // A frames line whose pictures the image reader dropped keeps its frame
            // records but not its number. The reader has told the drop, naming the
            // file; counted as the next number, it is not told again as a gap.
            if (!data.frames.empty() && !firstFrame && lastNumber < std::numeric_limits<int>::max()) ++lastNumber;
            return true;
        }
        const int number = data.number;
        if (firstFrame) {
            // A recording may number its frames from 0 or from 1 without a warning.
            if (number > 1) util::warn("First frame number is %d.", number);
            firstFrame = false;
        } else {
            // Counted wider than the numbers, so that the last int number has a successor.
            const long long expected = static_cast<long long>(lastNumber) + 1;
            if (number > expected) {
                util::warn("Frame metadata indices are not consecutive: %lld -> %d", expected, number);
            } else if (number < expected) {
                // After frame 7, a 10 is told above as 8 -> 10, while a second 7 or a late 5 ends
                // up here.
                util::warn("missing / duplicate / out-of-order frame %d", number);
            }
        }
        // The number is taken over even after a warning, so one gap is told once: 7, 10, 11 warns
        // at 10 only.
        lastNumber = number;
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    bool firstFrame = true;
    int lastNumber = 0;
};

// Keeps the frames whose recorded number is a multiple of the step: step 3 keeps 0, 3 and 6. The
// choice rests on the number, not on a count, so a missing frame does not shift it. Other data in
// the record passes.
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

// Keeps the first and then each step-th sample of both IMU streams, counted separately because a
// record may carry just one of them.
class FilterImuSub : public InputFilter {
public:
    FilterImuSub(std::shared_ptr<InputFilter> source, int step) : source(std::move(source)), step(step) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        // The counter moves only when a sample is present, since && stops before the increment
        // otherwise. With step 4 the samples 1, 5 and 9 stay.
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

// Blanks the records until a frame comes at least skipSeconds after the first frame. Blanked
// records are still handed up with a true result, since false would end the replay.
class FilterSkipUntil : public InputFilter {
public:
    FilterSkipUntil(std::shared_ptr<InputFilter> source, double skipSeconds)
        : source(std::move(source)), skipSeconds(skipSeconds) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (data.hasFrames) {
            // 0 stands for "not yet known", so a first frame at time 0 leaves it unset.
            if (referenceTime == 0) referenceTime = data.time;
            // Skipping ends for good at this frame, which itself passes. With 5 seconds and a
            // first frame at 100 s, the first frame let through is the first at or after 105 s;
            // with 0 seconds it is the very first one.
            if (data.time - referenceTime >= skipSeconds) skipping = false;
        }
        // Everything in the record goes, IMU samples and time stamp included, also in records that
        // come before the first frame.
        if (skipping) data.resetForRefill();
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    double skipSeconds;
    double referenceTime = 0;
    bool skipping = true;
};

// Ends the stream at the first framed record beyond the maximum. With 2, the third framed record
// gives false, while frameless records between the second and third still pass.
class FilterMaxFrames : public InputFilter {
public:
    FilterMaxFrames(std::shared_ptr<InputFilter> source, std::size_t maxFramedInputs)
        : source(std::move(source)), maxFramedInputs(maxFramedInputs) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (data.hasFrames) framedInputs++;
        // The count never goes down, so once this gives false, later calls give false as well.
        return framedInputs <= maxFramedInputs;
    }

private:
    std::shared_ptr<InputFilter> source;
    std::size_t maxFramedInputs;
    std::size_t framedInputs = 0;
};

// Converts in place to 8-bit grey whatever channel order the recording declared.
void makeGrey(cv::Mat &image) {
    // An image that already is single-channel 8-bit is left alone, as the conversion needs a
    // colour input.
    if (image.type() != CV_8UC1) cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
}

// Evens out brightness, either between successive camera-0 images or between the two images of a
// stereo pair. The pictures held by the record are converted to grey in place, and the frames'
// colour format is changed along with them.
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
        // The first image has no predecessor and is matched against a copy of itself.
        if (reference.empty()) reference = image.clone();
        tracker::matchImageIntensity(reference, image, strength);
        // The pixels are grey from here on, so the declared format has to follow, or a reader of
        // the frame would take them for colour.
        util::at(data.frames, 0).colorFormat = vexolan::ColorFormat::GRAY;
        // The reference becomes the image after matching, so each image follows the previous
        // result and not the raw recording. It is a deep copy, so later changes to the record's
        // picture do not reach it.
        image.copyTo(reference);
    }

    void matchStereo(InputData &data) {
        // Works on a complete pair only; a record with one image, more than two, or other camera
        // indices passes unchanged.
        if (data.images.size() != 2 || !data.images.count(0) || !data.images.count(1)) return;
        const std::shared_ptr<util::Bitmap> &first = data.images.at(0);
        const std::shared_ptr<util::Bitmap> &second = data.images.at(1);
        if (!first || !second) return;
        makeGrey(first->getOpenCvMat());
        makeGrey(second->getOpenCvMat());
        // The first camera's image takes the reference place. The strength is fixed at 1.0 here;
        // the configured one counts in temporal mode only.
        tracker::matchImageIntensity(first->getOpenCvMat(), second->getOpenCvMat(), 1.0);
        util::at(data.frames, 0).colorFormat = vexolan::ColorFormat::GRAY;
        util::at(data.frames, 1).colorFormat = vexolan::ColorFormat::GRAY;
    }

    std::shared_ptr<InputFilter> source;
    bool stereoMode;
    // The previous matched camera-0 image (temporal mode).
    cv::Mat reference;
    // Strength of the temporal matching; stereo mode does not read it.
    double strength;
};

// What a pause window can apply to. ALL blanks whole records, IMU covers both ACC and GYRO, and
// the others name a single presence flag, except FRAMES, which takes the images too.
enum class PauseSensorKind : std::int32_t {
    ALL = 0,
    IMU = 1,
    ACC = 2,
    GYRO = 3,
    FRAMES = 4,
    GNSS = 5,
    LIDAR = 6,
    EXTERNAL_POSE = 7,
    POSE_LINE = 8,
    FEATURES = 9,
};

// Kind names accepted in the window text; gnss and gps are the same, as are external and
// externalPose.
const std::map<std::string, PauseSensorKind> PAUSE_KIND_TOKENS = {
    {"all", PauseSensorKind::ALL},
    {"imu", PauseSensorKind::IMU},
    {"acc", PauseSensorKind::ACC},
    {"gyro", PauseSensorKind::GYRO},
    {"frames", PauseSensorKind::FRAMES},
    {"gnss", PauseSensorKind::GNSS},
    {"gps", PauseSensorKind::GNSS},
    {"lidar", PauseSensorKind::LIDAR},
    {"external", PauseSensorKind::EXTERNAL_POSE},
    {"externalPose", PauseSensorKind::EXTERNAL_POSE},
    {"jsonl", PauseSensorKind::POSE_LINE},
    {"features", PauseSensorKind::FEATURES},
};

// One window, in seconds after the first framed record; both bounds lie outside the pause.
struct PauseInterval {
    bool started;
    double start;
    // -1: until the end of the data.
    double end;
};

// Suppresses chosen data during time windows. The text is parsed once at construction, and parts
// that do not fit are skipped with a warning, so the remaining windows still work.
class FilterPauseData : public InputFilter {
public:
    FilterPauseData(std::shared_ptr<InputFilter> source, const std::string &windows)
        : source(std::move(source)) {
        std::vector<std::string> groups;
        util::split(windows, groups, ':');
        for (const std::string &group : groups) {
            std::vector<std::string> tokens;
            util::split(group, tokens, ',');
            // A group is a kind followed by start and end pairs, hence an odd count.
            // "gnss,10,20,40,end:acc,5,6" pauses satellite fixes from 10 to 20 s and from 40 s
            // onwards, and the accelerometer from 5 to 6 s.
            if (tokens.size() % 2 == 0) {
                util::warn("Failed parsing -pauseData type `%s`. Expected odd number of tokens.", group.c_str());
                continue;
            }
            auto kind = PAUSE_KIND_TOKENS.find(tokens[0]);
            if (kind == PAUSE_KIND_TOKENS.end()) {
                util::warn("Failed to parse -pauseData sensor kind `%s`.", tokens[0].c_str());
                continue;
            }
            // Groups naming the same kind add their windows to one list.
            std::vector<PauseInterval> &list = intervals[kind->second];
            for (std::size_t i = 1; i + 1 < tokens.size(); i += 2) {
                const double start = util::stod(tokens[i]);
                const double end = tokens[i + 1] == "end" ? -1.0 : util::stod(tokens[i + 1]);
                // Only the reversed pair is left out; other windows of the group stay. An open end
                // is stored as -1 and so has to be exempt from the comparison.
                if (start > end && end != -1.0) {
                    util::warn("-pauseData end time %f before start time %f for `%s`.", end, start, tokens[0].c_str());
                    continue;
                }
                list.push_back({false, start, end});
            }
        }
    }

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        // Windows count from the first framed record, so whatever comes before it passes unpaused.
        if (referenceTime == 0) {
            if (!data.hasFrames) return true;
            referenceTime = data.time;
        }
        const double offset = data.time - referenceTime;
        if (isPaused(offset, PauseSensorKind::ALL)) {
            // Once a window over all data that has no end is in force, nothing more can come
            // through, so the stream ends instead of yielding blank records to the end of the
            // recording.
            for (const PauseInterval &interval : intervals[PauseSensorKind::ALL]) {
                if (interval.started && interval.end == -1.0) return false;
            }
            data.resetForRefill();
            return true;
        }
        // An accelerometer sample is dropped by its own windows or by those for the whole IMU; the
        // gyroscope below works alike.
        if (data.hasAcc && (isPaused(offset, PauseSensorKind::ACC) || isPaused(offset, PauseSensorKind::IMU))) {
            data.hasAcc = false;
        }
        if (data.hasGyro && (isPaused(offset, PauseSensorKind::GYRO) || isPaused(offset, PauseSensorKind::IMU))) {
            data.hasGyro = false;
        }
        if (data.hasGnss && isPaused(offset, PauseSensorKind::GNSS)) data.hasGnss = false;
        if (data.hasLidar && isPaused(offset, PauseSensorKind::LIDAR)) data.hasLidar = false;
        if (data.hasExternalPose && isPaused(offset, PauseSensorKind::EXTERNAL_POSE)) data.hasExternalPose = false;
        if (data.hasPoseLine && isPaused(offset, PauseSensorKind::POSE_LINE)) data.hasPoseLine = false;
        if (data.hasFeatures && isPaused(offset, PauseSensorKind::FEATURES)) data.hasFeatures = false;
        if ((data.hasFrames || data.hasImages) && isPaused(offset, PauseSensorKind::FRAMES)) dropFrames(data);
        // When over a second of recording time has gone by since the last sweep, marks of windows
        // lying behind are cleared. Pausing does not depend on them, as isPaused compares times
        // only.
        if (offset > lastSweep + 1.0) {
            lastSweep = offset;
            for (auto &entry : intervals) {
                for (PauseInterval &interval : entry.second) {
                    if (interval.started && interval.end < offset) interval.started = false;
                }
            }
        }
        return true;
    }

private:
    // Tells whether the offset lies strictly inside a window of this kind, and marks the first
    // such window as started. For gnss,10,20 a fix at 10.0 or 20.0 passes and one at 10.5 is
    // dropped. A kind without windows is never paused.
    bool isPaused(double offset, PauseSensorKind kind) {
        auto entry = intervals.find(kind);
        if (entry == intervals.end()) return false;
        for (PauseInterval &interval : entry->second) {
            if (offset > interval.start && (offset < interval.end || interval.end == -1.0)) {
                interval.started = true;
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<InputFilter> source;
    std::map<PauseSensorKind, std::vector<PauseInterval>> intervals;
    // Time of the first framed record; 0 while not yet known.
    double referenceTime = 0;
    double lastSweep = 0;
};

// Negates the flag in one step, so that concurrent toggles never cancel out; returns the new value.
bool flip(std::atomic<bool> &flag) {
    bool old = flag.load();
    // A failed exchange, spurious ones included, reloads old with the current value, so the loop
    // retries against the latest state. On success old is what was replaced, which makes !old the
    // new value.
    while (!flag.compare_exchange_weak(old, !old)) {
    }
    return !old;
}

// While switched on, removes satellite fixes and external poses alike, so that neither source of
// absolute position goes up. The flag is read once per record, so a toggle acts on whole records.
class InputFilterGnssPauseImpl : public InputFilterGnssPause {
public:
    explicit InputFilterGnssPauseImpl(std::shared_ptr<InputFilter> source) : source(std::move(source)) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (active.load()) {
            data.hasGnss = false;
            data.hasExternalPose = false;
        }
        return true;
    }

    bool toggle() final { return flip(active); }

private:
    std::shared_ptr<InputFilter> source;
    std::atomic<bool> active{false};
};

// While switched on, darkens the pictures almost to black but keeps frames, times and all other
// data, as a covered camera would.
class InputFilterSimulatedOcclusionImpl : public InputFilterSimulatedOcclusion {
public:
    explicit InputFilterSimulatedOcclusionImpl(std::shared_ptr<InputFilter> source) : source(std::move(source)) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (!active.load() || !data.hasImages) return true;
        for (auto &entry : data.images) {
            if (!entry.second) continue;
            // A preloaded input hands the same picture out again, so the record gets a darkened copy.
            std::shared_ptr<util::Bitmap> dark(entry.second->clone());
            cv::Mat &image = dark->getOpenCvMat();
            // The -1 keeps the pixel type, and the factor leaves a twentieth of the brightness: a
            // value of 200 becomes 10.
            image.convertTo(image, -1, static_cast<double>(0.05f), 0.0);
            entry.second = std::move(dark);
        }
        return true;
    }

    bool toggle() final { return flip(active); }

private:
    std::shared_ptr<InputFilter> source;
    std::atomic<bool> active{false};
};


// Layout codes of descriptor files: a padded record takes 96 bytes, a compact one 78. Both begin
// with the 64 descriptor bytes and the two coordinates.
constexpr int FREAK_LAYOUT_PADDED = 0;
constexpr int FREAK_LAYOUT_COMPACT = 1;

// Copies the bytes because a float inside a char buffer may not be read through a cast pointer.
// The value is taken in the machine's own byte order.
float readFloat(const char *bytes) {
    float value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// Reads the file's whole records of recordSize bytes; a short last one is dropped.
// Returns false when the file does not open; what is no file is refused.
template <class Build>
bool readRecords(const std::string &path, std::size_t recordSize, Build build) {
    util::refuseNonFileInput(path);
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // One buffer serves all records, so build has to copy what it wants to keep.
    std::vector<char> record(recordSize);
    while (file.read(record.data(), static_cast<std::streamsize>(recordSize))) build(record.data());
    return true;
}

// Attaches recorded descriptor features to the frames. Where the files are found depends on
// info.json: an entry for freak1/ means the paths in the frame lines with the layout it names; a
// file without that entry means numbered files in the padded layout; no file at all means
// frame-line paths in the compact layout, or numbered files where a frame gives no path.
class FilterFreakParser : public InputFilter {
public:
    FilterFreakParser(std::shared_ptr<InputFilter> source, std::string folder)
        : source(std::move(source)), folder(std::move(folder)) {
        const std::string path = util::format("%s/info.json", this->folder.c_str());
        if (!util::fileExists(path)) return;
        // Set before the content is looked at, so an info.json that cannot be parsed still counts
        // as present.
        hasInfo = true;
        // Parsing runs with exceptions off: broken text gives a discarded value, which is no
        // object and leaves the constructor below.
        const nlohmann::json info = nlohmann::json::parse(util::readFile(path), nullptr, false);
        if (!info.is_object() || !info.contains("data")) return;
        const nlohmann::json &list = info["data"];
        if (!list.is_array() && !list.is_object()) {
            throw std::runtime_error(util::format("Malformed %s: \"data\" is not a list.", path.c_str()));
        }
        for (const nlohmann::json &element : list) {
            if (element.is_null()) continue;
            if (!element.is_object()) {
                throw std::runtime_error(util::format("Malformed %s: an element of \"data\" is not an object.", path.c_str()));
            }
            auto name = element.find("name");
            // Comparing a name that is not a string with the text simply gives unequal, so such an
            // element is passed over. The first freak1/ entry sets the layout for all cameras.
            if (name == element.end() || *name != "freak1/") continue;
            auto layout = element.find("binary layout");
            if (layout == element.end() || !layout->is_string()) {
                throw std::runtime_error(util::format("Malformed %s: \"binary layout\" is not a text.", path.c_str()));
            }
            const std::string &layoutName = layout->get_ref<const std::string &>();
            auto known = freakBinaryLayouts.find(layoutName);
            if (known == freakBinaryLayouts.end()) {
                throw std::out_of_range(util::format("Malformed %s: unknown \"binary layout\" \"%s\" of freak1/; "
                                                     "the layouts read are 64Bfffffii and 64BfffBB.",
                    path.c_str(), layoutName.c_str()));
            }
            layoutCode = known->second;
            useDescriptorPath = true;
            break;
        }
    }

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (!data.hasImages || !data.hasFrames) return true;
        for (std::size_t i = 0; i < data.frames.size(); ++i) {
            InputData::Frame &frame = data.frames[i];
            // Emptied first, since the paths below may leave the frame without a file and old
            // descriptors must not remain.
            frame.descriptors.clear();
            std::string path;
            int layout = layoutCode;
            // The recorder names each file in its frame line and writes no info.json; its records are compact.
            if (useDescriptorPath || (!hasInfo && !frame.descriptorPath.empty())) {
                if (frame.descriptorPath.empty()) continue;
                if (!staysInsideFolder(frame.descriptorPath)) {
                    // Warned about once per filter, though each such frame goes without
                    // descriptors.
                    if (!outsidePathWarned) {
                        util::warn("Descriptor file outside the recording folder: %s", frame.descriptorPath.c_str());
                    }
                    outsidePathWarned = true;
                    continue;
                }
                path = util::format("%s/%s", folder.c_str(), frame.descriptorPath.c_str());
                if (!useDescriptorPath) layout = FREAK_LAYOUT_COMPACT;
            } else {
                // Folders count cameras from 1 and files count records from 0: the second camera
                // at counter 12 reads freak2/00000012.bin.
                path = util::format(
                    "%s/%08zu.bin", util::format("%s/freak%zu", folder.c_str(), i + 1).c_str(), inputCounter);
            }
            // The result is not looked at: a file that does not open leaves the frame with no
            // descriptors.
            readFile(path, layout, frame.descriptors);
        }
        // Counts only records that have both frames and images, so frames dropped by a filter
        // below use up no file number.
        inputCounter++;
        return true;
    }

private:
    static void readFile(const std::string &path, int layout, std::vector<FreakDescriptorFeature> &out) {
        const bool compact = layout == FREAK_LAYOUT_COMPACT;
        std::size_t index = 0;
        readRecords(path, compact ? 78 : 96, [&](const char *record) {
            // Counted before a record can be skipped, so the error below names its true position
            // in the file.
            const std::size_t recordIndex = index++;
            FreakDescriptorFeature feature;
            std::memcpy(feature.descriptor, record, 64);
            feature.x = readFloat(record + 64);
            feature.y = readFloat(record + 68);
            if (!std::isfinite(feature.x) || !std::isfinite(feature.y)) {
                util::warn("Non-finite point coordinates: [%f, %f].", feature.x, feature.y);
                // Leaves only the callback: this record is dropped and reading goes on with the
                // next.
                return;
            }
            std::memcpy(feature.value, record + 72, 4);
            // A compact level is one unsigned byte, 0 to 255, so only a padded record can fail the
            // range check below. That check is written as a negation so that a NaN level fails it
            // too.
            feature.level = compact ? static_cast<float>(static_cast<std::uint8_t>(record[77])) : readFloat(record + 76);
            // Levels travel on as integers: one that no int holds is a damaged file.
            if (!(feature.level >= -2147483648.0f && feature.level < 2147483648.0f)) {
                throw std::runtime_error(util::format("Malformed %s: record %zu has the pyramid level %g.",
                    path.c_str(), recordIndex, static_cast<double>(feature.level)));
            }
            // No score is taken from the record; -1 fills the field.
            feature.score = -1.0f;
            out.push_back(feature);
        });
    }

    std::shared_ptr<InputFilter> source;
    std::string folder;
    std::size_t inputCounter = 0;
    int layoutCode = FREAK_LAYOUT_PADDED;
    bool useDescriptorPath = false;
    bool hasInfo = false;
    bool outsidePathWarned = false;
};

// Attaches features from numbered files of ready-made records, with the same counting as the
// parser. Here a file that cannot be opened is fatal.
class FilterFreakDetector : public InputFilter {
public:
    FilterFreakDetector(std::shared_ptr<InputFilter> source, std::string folder)
        : source(std::move(source)), folder(std::move(folder)) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (!data.hasImages || !data.hasFrames) return true;
        for (std::size_t i = 0; i < data.frames.size(); ++i) {
            if (!data.images.count(static_cast<std::int32_t>(i))) continue;
            std::vector<FreakDescriptorFeature> &out = data.frames[i].descriptors;
            out.clear();
            const std::string path = util::format(
                "%s/%08zu.bin", util::format("%s/freak-bin%zu", folder.c_str(), i + 1).c_str(), inputCounter);
            const bool opened = readRecords(path, 84, [&](const char *record) {
                FreakDescriptorFeature feature;
                // The file holds the feature struct as it lies in memory, so its member order is
                // the file format and its size must not exceed the 84 bytes of a record.
                std::memcpy(&feature, record, sizeof(feature));
                // Replaces whatever level the file carries.
                feature.level = -1.0f;
                out.push_back(feature);
            });
            if (!opened) throw std::runtime_error("Built without FREAK detector support.");
        }
        inputCounter++;
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    std::string folder;
    std::size_t inputCounter = 0;
};

} // namespace

// Layout names accepted in info.json. The parser treats each code other than the compact one as
// padded, so a further layout needs its own branch in readFile as well.
const std::map<std::string, int> freakBinaryLayouts = {
    {"64Bfffffii", FREAK_LAYOUT_PADDED},
    {"64BfffBB", FREAK_LAYOUT_COMPACT},
};

// The window text is parsed here, so its warnings appear before the first record is pulled.
std::unique_ptr<InputFilter> buildFilterPauseData(std::shared_ptr<InputFilter> source, std::string windows) {
    return std::make_unique<FilterPauseData>(std::move(source), windows);
}

std::unique_ptr<InputFilterGnssPause> buildInputFilterGnssPause(std::shared_ptr<InputFilter> source) {
    return std::make_unique<InputFilterGnssPauseImpl>(std::move(source));
}

std::unique_ptr<InputFilterSimulatedOcclusion> buildInputFilterSimulatedOcclusion(std::shared_ptr<InputFilter> source) {
    return std::make_unique<InputFilterSimulatedOcclusionImpl>(std::move(source));
}

// Reads info.json at once, so a malformed one throws here and not during the replay.
std::unique_ptr<InputFilter> buildFilterFreakParser(std::shared_ptr<InputFilter> source, std::string folder) {
    return std::make_unique<FilterFreakParser>(std::move(source), std::move(folder));
}

std::unique_ptr<InputFilter> buildFilterFreakDetector(std::shared_ptr<InputFilter> source, std::string folder) {
    return std::make_unique<FilterFreakDetector>(std::move(source), std::move(folder));
}

std::unique_ptr<InputFilter> buildFilterRepeatInput(std::shared_ptr<InputFilter> source, int repeatCount) {
    return std::make_unique<FilterRepeatInput>(std::move(source), repeatCount);
}

std::unique_ptr<InputFilter> buildFilterConsecutiveCheck(std::shared_ptr<InputFilter> source) {
    return std::make_unique<FilterConsecutiveCheck>(std::move(source));
}

std::unique_ptr<InputFilter> buildFilterFrameSub(std::shared_ptr<InputFilter> source, int step) {
    // The step is the divisor of a remainder, where 0 would be undefined behaviour.
    VEXOLAN_CHECK(step >= 1, 189);
    return std::make_unique<FilterFrameSub>(std::move(source), step);
}

std::unique_ptr<InputFilter> buildFilterImuSub(std::shared_ptr<InputFilter> source, int step) {
    // A divisor here too, for both sample counters.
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
    // The strength is copied now; changing the parameters later does not affect the filter.
    return std::make_unique<FilterMatchIntensities>(std::move(source), stereoMode, parameters.replayIntensityMatching);
}

} // namespace odometry
