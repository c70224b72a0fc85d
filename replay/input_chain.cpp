/*
 * Stacks the replay's input filters as nested wrappers: each builder receives the chain built so
 * far as its source and returns the new top, which the caller gets. The order of the statements is
 * therefore the order in which filters sit over the reader, and swapping two changes what the
 * upper one sees.
 */
#include "replay/input_chain.hpp"

#include <utility>

#include "odometry/input_filters.hpp"
#include "replay/filter_read_images.hpp"

std::shared_ptr<odometry::InputFilter> buildReplayInputChain(std::shared_ptr<odometry::InputFilter> reader,
    const odometry::Parameters &parameters, const CommandLineOptions &options, const std::string &dataFolder,
    std::vector<int> *cameraIndices, std::unique_ptr<ReplayVideoInputs> videoInputs) {
    const odometry::OdometryParameters &odometry = parameters.odometry;
    const odometry::TrackerParameters &tracker = parameters.tracker;
    // Copied out now because videoInputs is moved into the image filter below and is null
    // afterwards; it must not be null on entry.
    const int frameStep = videoInputs->frameStep;
    std::shared_ptr<odometry::InputFilter> top = std::move(reader);

    // Only the reader rewinds, so the repeat filter sits directly on it.
    if (odometry.replayRepeat != 1) top = odometry::buildFilterRepeatInput(top, odometry.replayRepeat);
    top = odometry::buildFilterReadImages(top, cameraIndices, std::move(videoInputs), tracker.replayAllCameras,
        tracker.secondCameraUpsideDown);
    // Repeated passes number their frames from the start again.
    if (odometry.replayRepeat == 1) top = odometry::buildFilterConsecutiveCheck(top);
    // Sits above the consecutive check, which thus sees the frame numbers before thinning.
    if (frameStep > 1) top = odometry::buildFilterFrameSub(top, frameStep);
    if (tracker.replayImuStride > 1) top = odometry::buildFilterImuSub(top, tracker.replayImuStride);
    if (!odometry.replayPauseData.empty()) top = odometry::buildFilterPauseData(top, odometry.replayPauseData);
    if (odometry.replaySkipUntil > 0) top = odometry::buildFilterSkipUntil(top, odometry.replaySkipUntil);
    // Zero still builds a limit; a negative value must not reach the cast, where it would become a
    // huge count.
    if (options.maxFrames >= 0) top = odometry::buildFilterMaxFrames(top, static_cast<std::size_t>(options.maxFrames));
    if (tracker.replayIntensityMatching > 0) top = odometry::buildFilterMatchIntensities(top, false, tracker);
    // The camera count is taken at build time.
    if (tracker.useStereo && cameraIndices->size() >= 2 && tracker.replayMatchSecondCamera) {
        top = odometry::buildFilterMatchIntensities(top, true, tracker);
    }
    if (tracker.recordedFreakDescriptors) top = odometry::buildFilterFreakParser(top, dataFolder);
    if (tracker.computeFreakDescriptors) top = odometry::buildFilterFreakDetector(top, dataFolder);
    return top;
}
