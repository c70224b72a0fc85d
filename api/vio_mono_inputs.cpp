/*
 * Takes single-camera frames and pre-tracked features, the latter with optional depth and
 * pictures, and turns them into frame sets for the tracker. The public entries check sizes and
 * pointers and offer the input to the recorder, then meet in addFrame for pixels or in
 * processFrame for features. Both run tag check, exposure gate, admission and requireControl in
 * that order before they look up cameras and build images. Feature entries first convert into the
 * member featureBuffer, which processFrame reads, so the conversion has to come before that call.
 */
#include "api/input_checks.hpp"
#include "api/internal_api_implementation.hpp"
#include "util/error.hpp"

namespace api {
namespace {

// A recording-only engine processes nothing, so a mono input under a stereo
// configuration is only recorded: the recording holds what the caller gave.
void refuseWithStereo(const odometry::Parameters &parameters, bool recordingOnly) {
    if (parameters.tracker.useStereo && !recordingOnly)
        util::fatal("Must set parameter `useStereo: False` if using monocular input.");
}

} // namespace

void InternalAPIImplementation::addMonoFrame(double t, int width, int height, const std::uint8_t *data,
    vexolan::ColorFormat colorFormat, int tag) {
    checkSize("addMonoFrame", width, height);
    checkBuffer("addMonoFrame", "pixel data", data);
    // The default intrinsics are a local of the lambda and go to the recorder by pointer, valid
    // only until recordMonoFrame returns.
    recordFrame([&](recorder::Recorder &r) {
        const recorder::Intrinsics unset = recorderIntrinsics(CameraParameters());
        r.recordMonoFrame(t, width, height, data, &unset, colorFormat, recordedFrameRate);
    });
    std::unique_ptr<util::Bitmap> bitmap = wrapPixels(width, height, colorFormat, data);
    addFrame("addMonoFrame", t, *bitmap, CameraParameters(), tag, true);
}

// Runs the same path as addMonoFrame, but the caller's intrinsics go both into the recording and
// on to addFrame.
void InternalAPIImplementation::addFrameWithIntrinsics(double t, const CameraParameters &intrinsics, int width,
    int height, const std::uint8_t *data, vexolan::ColorFormat colorFormat, int tag) {
    checkSize("addFrameWithIntrinsics", width, height);
    checkBuffer("addFrameWithIntrinsics", "pixel data", data);
    recordFrame([&](recorder::Recorder &r) {
        const recorder::Intrinsics given = recorderIntrinsics(intrinsics);
        r.recordMonoFrame(t, width, height, data, &given, colorFormat, recordedFrameRate);
    });
    std::unique_ptr<util::Bitmap> bitmap = wrapPixels(width, height, colorFormat, data);
    addFrame("addFrameWithIntrinsics", t, *bitmap, intrinsics, tag, true);
}

// Serves both pixel entries and splits on directFrameInput: either the tracker image is built
// here, or a pooled copy goes through addTrackerFrameSet. The intrinsics and rebuildCamera reach
// only the direct branch; on the copy branch processFrameSet looks up the camera with default
// CameraParameters.
void InternalAPIImplementation::addFrame(const char *input, double t, util::Bitmap &bitmap,
    const CameraParameters &intrinsics, int tag, bool rebuildCamera) {
    checkTag(input, tag);
    refuseWithStereo(parameters, debugParameters.recordingOnly);
    // The exposure gate and the admission can each end the call quietly, so both stand before a
    // frame set is taken.
    if (!passAutoExposure(t, &bitmap, tag)) return;
    if (!admitFrame()) return;
    requireControl();
    const int width = bitmap.getWidth();
    const int height = bitmap.getHeight();

    if (parameters.tracker.directFrameInput) {
        // The returned camera is dropped: the call is made for its effect on index 0, ahead of
        // makeTrackerImage, which is given only that index.
        cameraForIndex(0, intrinsics, width, height, rebuildCamera);
        std::shared_ptr<tracker::FrameSet> frameSet = takeFrameSet(t, tag);
        if (hasFrontend) {
            // With a null second picture only the first image of the pair is of use.
            frameSet->images[0] = makeFrontendImages(bitmap, nullptr).first;
        } else {
            frameSet->images[0] = makeTrackerImage(bitmap, 0);
        }
        if (videoVisualizationWanted) {
            // With undistortImages the picture shown is the one held by the image just built, so
            // this has to follow the assignment of images[0].
            util::Bitmap &shown =
                parameters.tracker.undistortImages ? *frameSet->images[0]->getBitmapPointer() : bitmap;
            frameSet->visualization = frameVisualizationHelper(width, height)
                                          .visualizeMonoFrame(colorCopy(shown, shown.getColorFormat()));
        }
        finishAndHandOff(input, std::move(frameSet));
        return;
    }

    // The copy path: the frame set takes a pooled copy, since the caller's pixels
    // are only lent for the call.
    inputFrameSet.resize(1);
    // The stereo path sizes this same member to two frames, so the size is set again on each call
    // before the single frame is filled.
    inputFrameSet.reset(t, tag, nullptr);
    tracker::Frame &frame = *inputFrameSet.frames[0];
    frame.bitmap = inputCopy(bitmap, "API copy addFrame()");
    frame.setWidth(width);
    frame.setHeight(height);
    addTrackerFrameSet(inputFrameSet);
}

// Passes null for depth and both pictures and a neutral depth scale of 1.0, so processFrame ends
// in its single-image branch.
void InternalAPIImplementation::addMonoFeatures(double t, int width, int height,
    const vexolan::MonocularFeature *features, std::size_t count, int tag) {
    checkFeatures("addMonoFeatures", features, count);
    checkSize("addMonoFeatures", width, height);
    recordFrame([&](recorder::Recorder &r) {
        r.recordStereoDepthFeatures(t, width, height, features, count, nullptr, vexolan::ColorFormat::NONE, nullptr,
            nullptr, vexolan::ColorFormat::NONE, 1.0, recordedFrameRate);
    });
    refuseWithStereo(parameters, debugParameters.recordingOnly);
    monoFeaturesToTracks(features, count, featureBuffer);
    processFrame("addMonoFeatures", t, width, height, nullptr, vexolan::ColorFormat::NONE, width, height, nullptr,
        nullptr, vexolan::ColorFormat::NONE, 1.0, tag, true);
}

// Depth and both pictures may be null, as only the features and the size are checked here. Depth
// is taken to have the size of the feature image.
void InternalAPIImplementation::addStereoDepthFeatures(double t, int width, int height,
    const vexolan::MonocularFeature *features, std::size_t count, const std::uint8_t *depth,
    vexolan::ColorFormat depthFormat, const std::uint8_t *firstImage, const std::uint8_t *secondImage,
    vexolan::ColorFormat imageFormat, double depthScale, int tag) {
    checkFeatures("addStereoDepthFeatures", features, count);
    checkSize("addStereoDepthFeatures", width, height);
    recordFrame([&](recorder::Recorder &r) {
        r.recordStereoDepthFeatures(t, width, height, features, count, depth, depthFormat, firstImage, secondImage,
            imageFormat, depthScale, recordedFrameRate);
    });
    monoFeaturesToTracks(features, count, featureBuffer);
    processFrame("addStereoDepthFeatures", t, width, height, depth, depthFormat, width, height, firstImage,
        secondImage, imageFormat, depthScale, tag, true);
}

void InternalAPIImplementation::addUnalignedStereoDepth(double t, int width, int height,
    const vexolan::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
    const std::uint8_t *depth, vexolan::ColorFormat depthFormat, double depthScale, const std::uint8_t *image,
    vexolan::ColorFormat imageFormat, int tag) {
    checkFeatures("addUnalignedStereoDepth", features, count);
    checkSize("addUnalignedStereoDepth", width, height);
    // The depth size matters only when depth is given, so a caller without depth may pass 0 by 0.
    if (depth) checkSize("addUnalignedStereoDepth", depthWidth, depthHeight);
    recordFrame([&](recorder::Recorder &r) {
        r.recordUnalignedStereoDepth(t, width, height, features, count, depthWidth, depthHeight, depth, depthFormat,
            depthScale, image, imageFormat, recordedFrameRate);
    });
    monoFeaturesToTracks(features, count, featureBuffer);
    processFrame("addUnalignedStereoDepth", t, width, height, depth, depthFormat, depthWidth, depthHeight, image,
        nullptr, imageFormat, depthScale, tag, false);
}

// The common end of the feature entries. Null depth or pictures are allowed and choose the branch
// below; the name in input serves the messages of the checks.
void InternalAPIImplementation::processFrame(const char *input, double t, int width, int height,
    const std::uint8_t *depth, vexolan::ColorFormat depthFormat, int depthWidth, int depthHeight,
    const std::uint8_t *firstImage, const std::uint8_t *secondImage, vexolan::ColorFormat imageFormat,
    double depthScale, int tag, bool aligned) {
    checkTag(input, tag);
    // The gate is applied only when SLAM is on and a picture came along. The temporary wrapper
    // lives until passAutoExposure returns.
    if (parameters.slam.useSlam && firstImage) {
        if (!passAutoExposure(t, wrapPixels(width, height, imageFormat, firstImage).get(), tag)) return;
    }
    if (!admitFrame()) return;
    requireControl();
    // An unreadable depth format is no obstacle without stereo, where tracking leaves the depth
    // alone.
    if (depth && parameters.tracker.useStereo) checkReadableDepth(input, depthFormat);

    const CameraParameters unset;
    const std::shared_ptr<const tracker::Camera> camera = cameraForIndex(0, unset, width, height, false);
    // The principal point of an unaligned depth camera defaults to the centre of the feature image.
    const std::shared_ptr<const tracker::Camera> depthCamera =
        aligned ? camera : cameraForIndex(1, unset, width, height, depthWidth, depthHeight, false);
    std::shared_ptr<tracker::FrameSet> frameSet = takeFrameSet(t, tag);
    // Stays null without depth, and the branches below test this view instead of the raw pointer.
    std::unique_ptr<util::Bitmap> depthView;
    if (depth) depthView = wrapDepth(depthWidth, depthHeight, depthFormat, depth);
    tracker::Image::PreTrackedFactory &factory = preTracked();
    std::unique_ptr<util::Bitmap> first, second;
    if (firstImage) first = wrapPixels(width, height, imageFormat, firstImage);
    if (secondImage) second = wrapPixels(width, height, imageFormat, secondImage);

    // With stereo and depth, a first picture under SLAM gives colour and depth images, and
    // otherwise the depth alone gives the pair. Without depth, or without stereo, just images[0]
    // is set.
    if (depthView && parameters.tracker.useStereo) {
        tracker::ImagePair images;
        if (parameters.slam.useSlam && first) {
            // Mapping keeps the pictures of the key frames.
            images = factory.createColorDepthImages(width, height, featureBuffer, camera, depthCamera,
                depthView.get(), first.get(), second.get(), depthScale, aligned, extrinsics);
            if (inputFramesKept) {
                images.first->setAttachment(colorCopy(*first, imageFormat));
                // The second image exists even when no second picture was given, so its attachment
                // needs a test of its own.
                if (second) images.second->setAttachment(colorCopy(*second, imageFormat));
            }
        } else {
            images = factory.createDepthImages(width, height, featureBuffer, camera, depthCamera, depthView.get(),
                depthScale, aligned, extrinsics);
        }
        frameSet->images[0] = std::move(images.first);
        frameSet->images[1] = std::move(images.second);
    } else {
        // Without stereo the depth is not used for tracking.
        frameSet->images[0] = factory.createImage(width, height, featureBuffer, camera, extrinsics);
    }
    if (videoVisualizationWanted) {
        // An empty matrix stands for missing depth, so the visualization also runs for features
        // alone.
        const cv::Mat depthPicture = depthView ? depthView->getOpenCvMat() : cv::Mat();
        frameSet->visualization = frameVisualizationHelper(width, height).visualizeDepthFrame(
            depthPicture, depthScale, aligned, first.get(), second.get());
    }
    finishAndHandOff(input, std::move(frameSet));
}

} // namespace api
