#include "replay/filter_read_images.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "tracker/image_utilities.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/format.hpp"

namespace odometry {
namespace {

class FilterReadImages : public InputFilter {
public:
    FilterReadImages(std::shared_ptr<InputFilter> source, std::vector<int> *cameraIndices,
        std::unique_ptr<ReplayVideoInputs> videoInputs, bool decodeImages, bool rotateSecondCamera)
        : source(std::move(source)), cameraIndices(cameraIndices), videoInputs(std::move(videoInputs)),
          decodeImages(decodeImages), rotateSecondCamera(rotateSecondCamera) {}

    bool process(InputData &data) final {
        if (!source->process(data)) return false;
        if (!data.hasFrames) return true;
        if (data.number == 0 && lastFrameNumber > 0) {
            // A new pass, or numbers that start again: the videos do too. Only
            // the cameras that have one: a recording of pre-tracked features has none.
            for (auto &entry : videoInputs->inputs) entry.second->restart();
        }
        lastFrameNumber = data.number;
        if (!data.hasImages) {
            data.images.clear();
            data.hasImages = true;
        }
        if (decodeImages) {
            if (cameraIndices->empty()) {
                for (std::size_t i = 0; i < data.frames.size(); ++i) cameraIndices->push_back(static_cast<int>(i));
                noVideo = true;
            }
            if (!noVideo) {
                decode(data);
                return true;
            }
        }
        fillSizes(data);
        return true;
    }

private:
    // Decided on the first framed record: recorded sizes, else those of the inputs.
    void fillSizes(InputData &data) {
        if (resolutions.size() < cameraIndices->size()) {
            for (int cameraIndex : *cameraIndices) {
                const InputData::Frame &frame = frameOf(data, cameraIndex);
                auto input = videoInputs->inputs.find(cameraIndex);
                if ((frame.width > 0 && frame.height > 0) || input == videoInputs->inputs.end()) {
                    // Without a video the recorded size stands, even when the line gives none.
                    resolutions.emplace_back(frame.width, frame.height);
                } else {
                    int width = 0, height = 0;
                    input->second->getResolution(width, height);
                    resolutions.emplace_back(width, height);
                }
            }
        }
        for (std::size_t k = 0; k < cameraIndices->size(); ++k) {
            InputData::Frame &frame = frameOf(data, (*cameraIndices)[k]);
            frame.width = resolutions[k].first;
            frame.height = resolutions[k].second;
        }
    }

    // The record's entry of a camera whose size is filled in. Numbers may repeat
    // (a new pass, or numbers that start again), so the time names the line too;
    // a refused line is always met in the first pass, at its recorded time.
    static InputData::Frame &frameOf(InputData &data, int cameraIndex) {
        if (cameraIndex >= static_cast<int>(data.frames.size())) {
            throw std::runtime_error(util::format("Frame %d of data.jsonl (time %.6f s) has no entry for camera %d, "
                                                  "which the replay reads in every frame: the cameras with a video, "
                                                  "or without videos those of the first frames line.",
                data.number, data.time, cameraIndex));
        }
        return data.frames[cameraIndex];
    }

    void decode(InputData &data) {
        bool ok = true;
        for (int cameraIndex : *cameraIndices) {
            if (cameraIndex >= static_cast<int>(data.frames.size())) break;
            InputData::Frame &frame = data.frames[cameraIndex];
            VideoInput &input = *util::at(videoInputs->inputs, cameraIndex);
            const CameraVideoInfo &camera = util::at(videoInputs->cameras, cameraIndex);
            if (frame.missingBitmap) {
                // The recorder had no picture: a black one keeps the cameras in step.
                if (input.getColorFormat(frame.colorFormat)) {
                    data.images[cameraIndex] =
                        util::Bitmap::createZeroed(camera.sourceWidth, camera.sourceHeight, frame.colorFormat);
                } else {
                    ok = false;
                }
            } else {
                std::shared_ptr<util::Bitmap> bitmap = input.read(data.number);
                data.images[cameraIndex] = bitmap;
                if (!bitmap) {
                    ok = false;
                } else if (bitmap->getWidth() == 0 && bitmap->getHeight() == 0) {
                    // One line per dropped picture, with its file and why when the input can tell.
                    const std::string problem = input.readProblem();
                    util::warn("Discarding a bad frame %d of camera %d.%s%s", data.number, cameraIndex,
                        problem.empty() ? "" : " ", problem.c_str());
                    ok = false;
                } else if (ok && !input.getColorFormat(frame.colorFormat)) {
                    util::warn("Failed to probe color format.");
                }
            }
            if (camera.scale != 1) {
                api::CameraParameters &intrinsics = frame.cameraParameters;
                intrinsics.focalLengthX *= camera.scale;
                intrinsics.focalLengthY *= camera.scale;
                intrinsics.principalPointX *= camera.scale;
                intrinsics.principalPointY *= camera.scale;
            }
            if (rotateSecondCamera && cameraIndex == 1 && data.images[1]) {
                cv::Mat &image = data.images[1]->getOpenCvMat();
                tracker::rotateImageQuarterTurns(image, image, 2);
            }
        }
        if (!ok) {
            // The other cameras' pictures of this moment would be unmatched: drop the frames.
            data.hasImages = false;
            data.hasFrames = false;
            data.number = -1;
        }
    }

    std::shared_ptr<InputFilter> source;
    // The replay's cameras with a video; filled from the first framed record when none has one.
    std::vector<int> *cameraIndices;
    // (width, height) by position in cameraIndices, when sizes are filled in.
    std::vector<std::pair<int, int>> resolutions;
    std::unique_ptr<ReplayVideoInputs> videoInputs;
    // No camera had a video: only sizes are filled in.
    bool noVideo = false;
    bool decodeImages;
    bool rotateSecondCamera;
    int lastFrameNumber = 0;
};

} // namespace

std::unique_ptr<InputFilter> buildFilterReadImages(std::shared_ptr<InputFilter> source,
    std::vector<int> *cameraIndices, std::unique_ptr<ReplayVideoInputs> videoInputs, bool decodeImages,
    bool rotateSecondCamera) {
    return std::make_unique<FilterReadImages>(
        std::move(source), cameraIndices, std::move(videoInputs), decodeImages, rotateSecondCamera);
}

} // namespace odometry
