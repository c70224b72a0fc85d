/*
 * Takes stereo features, stereo pictures, colour with depth and whole frame sets, and brings them
 * to the tracker as frame sets. Most entries check and record, then pass the exposure and
 * admission gates, look up cameras by index and build an image pair that finishAndHandOff takes
 * over. Frame sets, and stereo pictures without directFrameInput, go through processFrameSet
 * instead, which converts to grey, assigns cameras, rectifies and hands off. The bitmap entries at
 * the end only record. Factories, the rectifier and the pools are members kept between calls.
 */
#include "api/calibration_loading.hpp"
#include "api/input_checks.hpp"
#include "api/internal_api_implementation.hpp"
#include "util/error.hpp"

namespace api {
namespace {

// As its mono counterpart: a recording-only engine records the input and stops.
void refuseWithoutStereo(const odometry::Parameters &parameters, bool recordingOnly) {
    if (!parameters.tracker.useStereo && !recordingOnly)
        util::fatal("Must set parameter `useStereo: True` if using stereo input.");
}

// Whether a frame set brings features of its own: pre-tracked features or
// descriptor features from the input.
bool hasInputFeatures(const tracker::FrameSet &frameSet) {
    // One feature of one kind in a single frame is enough; the other frames may be empty.
    for (const std::unique_ptr<tracker::Frame> &frame : frameSet.frames) {
        if (!frame->features.empty() || !frame->freakFeatures.empty() || !frame->orbFeatures.empty()) return true;
    }
    return false;
}

} // namespace

// Sends null pictures on, so the pair is built from featureBuffer alone; the buffer must be filled
// before processStereoFeatures reads it.
void InternalAPIImplementation::addStereoFeatures(double t, int width, int height,
    const vexolan::StereoFeature *features, std::size_t count, int tag) {
    checkFeatures("addStereoFeatures", features, count);
    checkSize("addStereoFeatures", width, height);
    recordFrame([&](recorder::Recorder &r) { r.recordStereoFeatures(t, width, height, features, count); });
    refuseWithoutStereo(parameters, debugParameters.recordingOnly);
    stereoFeaturesToTracks(features, count, featureBuffer);
    processStereoFeatures("addStereoFeatures", t, width, height, nullptr, nullptr, vexolan::ColorFormat::NONE, tag);
}

// The picture pointers are not checked, since processStereoFeatures accepts a null left, a null
// right or both.
void InternalAPIImplementation::addStereoFeaturesWithFrames(double t, int width, int height,
    const vexolan::StereoFeature *features, std::size_t count, const std::uint8_t *left, const std::uint8_t *right,
    vexolan::ColorFormat colorFormat, int tag) {
    checkFeatures("addStereoFeaturesWithFrames", features, count);
    checkSize("addStereoFeaturesWithFrames", width, height);
    // The features only: the pictures of this input are not recorded.
    recordFrame([&](recorder::Recorder &r) { r.recordStereoFeatures(t, width, height, features, count); });
    refuseWithoutStereo(parameters, debugParameters.recordingOnly);
    stereoFeaturesToTracks(features, count, featureBuffer);
    processStereoFeatures("addStereoFeaturesWithFrames", t, width, height, left, right, colorFormat, tag);
}

// The common end of both stereo feature entries. It expects the caller to have checked the size,
// recorded the input and converted the features.
void InternalAPIImplementation::processStereoFeatures(const char *input, double t, int width, int height,
    const std::uint8_t *left, const std::uint8_t *right, vexolan::ColorFormat colorFormat, int tag) {
    checkTag(input, tag);
    std::unique_ptr<util::Bitmap> leftBitmap, rightBitmap;
    if (left) leftBitmap = wrapPixels(width, height, colorFormat, left);
    if (right) rightBitmap = wrapPixels(width, height, colorFormat, right);
    // Without a left picture the gate is still called, with a null bitmap.
    if (!passAutoExposure(t, leftBitmap.get(), tag)) return;
    if (!admitFrame()) return;
    requireControl();
    // The result is dropped: the call is made for its effect, with the size used again below, and
    // also for input that brings no pictures.
    if (videoVisualizationWanted) frameVisualizationHelper(width, height);

    tracker::Image::PreTrackedFactory &factory = preTracked();
    std::shared_ptr<tracker::FrameSet> frameSet = takeFrameSet(t, tag);
    const CameraParameters unset;
    // Index 0 is the left camera and index 1 the right, the same order as the two images of the
    // frame set.
    const auto first = cameraForIndex(0, unset, width, height, false);
    const auto second = cameraForIndex(1, unset, width, height, false);
    tracker::ImagePair images = factory.createStereoImages(width, height, featureBuffer, first, second,
        leftBitmap.get(), rightBitmap.get(), extrinsics);
    // Attachments need both pictures; with one alone the pair is still built but carries none. The
    // visualization here also depends on inputFramesKept, because it draws from the copies made
    // for the attachments.
    if (inputFramesKept && leftBitmap && rightBitmap) {
        const std::shared_ptr<util::Bitmap> leftCopy = colorCopy(*leftBitmap, colorFormat);
        const std::shared_ptr<util::Bitmap> rightCopy = colorCopy(*rightBitmap, colorFormat);
        images.first->setAttachment(leftCopy);
        images.second->setAttachment(rightCopy);
        if (videoVisualizationWanted)
            frameSet->visualization = frameVisualizationHelper(width, height).visualizeStereoFrame(leftCopy, rightCopy);
    }
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    finishAndHandOff(input, std::move(frameSet));
}

// Takes raw pixels of one common size for both eyes, records them, and leaves the rest to the
// bitmap overload.
void InternalAPIImplementation::addStereoFrames(double t, int width, int height, const std::uint8_t *left,
    const std::uint8_t *right, vexolan::ColorFormat colorFormat, int tag) {
    checkSize("addStereoFrames", width, height);
    checkBuffer("addStereoFrames", "left pixel data", left);
    checkBuffer("addStereoFrames", "right pixel data", right);
    recordFrame([&](recorder::Recorder &r) {
        // One set of default intrinsics serves both eyes; the recorder gets two pointers to the
        // same local, valid until its call returns.
        const recorder::Intrinsics unset = recorderIntrinsics(CameraParameters());
        r.recordStereoFrame(t, width, height, left, right, &unset, &unset, colorFormat, recordedFrameRate);
    });
    // Both wrappers are locals passed on by reference, so they have to live until the bitmap
    // overload returns.
    std::unique_ptr<util::Bitmap> leftBitmap = wrapPixels(width, height, colorFormat, left);
    std::unique_ptr<util::Bitmap> rightBitmap = wrapPixels(width, height, colorFormat, right);
    addStereoFrames(t, *leftBitmap, *rightBitmap, colorFormat, CameraParameters(), CameraParameters(), tag);
}

// Does not record, which is left to the caller. The two bitmaps may differ in size, as each camera
// is looked up with the size of its own picture.
void InternalAPIImplementation::addStereoFrames(double tLeft, util::Bitmap &left, util::Bitmap &right,
    vexolan::ColorFormat colorFormat, const CameraParameters &leftIntrinsics,
    const CameraParameters &rightIntrinsics, int tag) {
    // This input takes any tag.
    refuseWithoutStereo(parameters, debugParameters.recordingOnly);
    if (!passAutoExposure(tLeft, &left, tag)) return;
    if (!admitFrame()) return;
    requireControl();
    // Only the image factory below reads these two pointers; the frontend and the copy path do not
    // use them.
    const auto first = cameraForIndex(0, leftIntrinsics, left.getWidth(), left.getHeight(), false);
    const auto second = cameraForIndex(1, rightIntrinsics, right.getWidth(), right.getHeight(), false);

    if (parameters.tracker.directFrameInput) {
        std::shared_ptr<tracker::FrameSet> frameSet = takeFrameSet(tLeft, tag);
        // The image factory rectifies the pair from the first two cameras, once.
        if (!hasFrontend && !stereoBaselineChecked) {
            // The flag is set after the check, so if the check leaves by an exception, the next
            // call checks again instead of going on with an unchecked baseline.
            requireStereoBaseline(extrinsics, 0, 1);
            stereoBaselineChecked = true;
        }
        // A frontend makes the pair from the bitmaps alone, while the image factory also needs the
        // cameras and extrinsics. In both cases the pair comes before the copies below, which may
        // read its undistorted pictures.
        tracker::ImagePair images = hasFrontend ? makeFrontendImages(left, &right)
                                                : imageFactory->createStereoImages(left, right, first, second,
                                                      extrinsics);
        if (inputFramesKept || videoVisualizationWanted) {
            const bool undistorted = parameters.tracker.undistortImages;
            // One copy of each eye serves both the attachment and the visualization. With
            // undistortImages it is taken from the built image, so kept pictures match what was
            // tracked.
            const std::shared_ptr<util::Bitmap> leftCopy =
                colorCopy(undistorted ? *images.first->getBitmapPointer() : left, colorFormat);
            const std::shared_ptr<util::Bitmap> rightCopy =
                colorCopy(undistorted ? *images.second->getBitmapPointer() : right, colorFormat);
            if (inputFramesKept) {
                images.first->setAttachment(leftCopy);
                images.second->setAttachment(rightCopy);
            }
            if (videoVisualizationWanted) {
                frameSet->visualization = frameVisualizationHelper(left.getWidth(), left.getHeight())
                                              .visualizeStereoFrame(leftCopy, rightCopy);
            }
        }
        frameSet->images[0] = std::move(images.first);
        frameSet->images[1] = std::move(images.second);
        finishAndHandOff("addStereoFrames", std::move(frameSet));
        return;
    }

    // The member is shared with the mono copy path, which sizes it to one, so it is set to two
    // here before frames[1] is touched.
    inputFrameSet.resize(2);
    inputFrameSet.reset(tLeft, tag, nullptr);
    // The array order fixes left as frame 0 and right as frame 1; processFrameSet looks up cameras
    // by the same index.
    util::Bitmap *bitmaps[] = {&left, &right};
    for (std::size_t i = 0; i < 2; ++i) {
        tracker::Frame &frame = *inputFrameSet.frames[i];
        frame.bitmap = inputCopy(*bitmaps[i], "API copy addStereoFrames()");
        frame.setWidth(bitmaps[i]->getWidth());
        frame.setHeight(bitmaps[i]->getHeight());
    }
    addTrackerFrameSet(inputFrameSet);
}

// The depth may have a size of its own but still counts as aligned with the colour image, so no
// separate depth camera is looked up.
void InternalAPIImplementation::addRGBDFrameWithDepthSize(double t, int width, int height, int depthWidth,
    int depthHeight, const std::uint8_t *rgb, const std::uint8_t *depth, vexolan::ColorFormat colorFormat,
    vexolan::ColorFormat depthFormat, double depthScale, int tag) {
    processRGBDFrame("addRGBDFrameWithDepthSize", t, width, height, depthWidth, depthHeight, rgb, depth, colorFormat,
        depthFormat, depthScale, tag, true);
}

// Gives the colour size as the depth size too, so the depth buffer must cover width by height
// pixels.
void InternalAPIImplementation::addRGBDFrame(double t, int width, int height, const std::uint8_t *rgb,
    const std::uint8_t *depth, vexolan::ColorFormat colorFormat, vexolan::ColorFormat depthFormat,
    double depthScale, int tag) {
    processRGBDFrame("addRGBDFrame", t, width, height, width, height, rgb, depth, colorFormat, depthFormat,
        depthScale, tag, true);
}

// Passing false for aligned makes processRGBDFrame look up camera 1 for the depth.
void InternalAPIImplementation::addUnalignedRGBDFrame(double t, int width, int height, int depthWidth,
    int depthHeight, const std::uint8_t *rgb, const std::uint8_t *depth, vexolan::ColorFormat colorFormat,
    vexolan::ColorFormat depthFormat, double depthScale, int tag) {
    processRGBDFrame("addUnalignedRGBDFrame", t, width, height, depthWidth, depthHeight, rgb, depth, colorFormat,
        depthFormat, depthScale, tag, false);
}

// The common end of the three colour and depth entries. Unlike the feature path, both buffers are
// required, even without stereo, where the depth goes only to the recorder.
void InternalAPIImplementation::processRGBDFrame(const char *input, double t, int width, int height,
    int depthWidth, int depthHeight, const std::uint8_t *rgb, const std::uint8_t *depth,
    vexolan::ColorFormat colorFormat, vexolan::ColorFormat depthFormat, double depthScale, int tag, bool aligned) {
    checkTag(input, tag);
    checkSize(input, width, height);
    checkSize(input, depthWidth, depthHeight);
    checkBuffer(input, "colour pixel data", rgb);
    checkBuffer(input, "depth data", depth);
    recordFrame([&](recorder::Recorder &r) {
        r.recordRGBDFrame(t, width, height, depthWidth, depthHeight, rgb, depth, colorFormat, depthFormat, depthScale,
            recordedFrameRate, aligned);
    });
    std::unique_ptr<util::Bitmap> color = wrapPixels(width, height, colorFormat, rgb);
    if (!passAutoExposure(t, color.get(), tag)) return;
    if (!admitFrame()) return;
    requireControl();
    // Called for its effect with the colour size; the result is fetched again when the
    // visualization is drawn.
    if (videoVisualizationWanted) frameVisualizationHelper(width, height);

    // The format is checked only where the depth is going to be read for tracking.
    if (parameters.tracker.useStereo) checkReadableDepth(input, depthFormat);
    const CameraParameters unset;
    const auto camera = cameraForIndex(0, unset, width, height, false);
    std::unique_ptr<util::Bitmap> depthView = wrapDepth(depthWidth, depthHeight, depthFormat, depth);
    std::shared_ptr<tracker::FrameSet> frameSet = takeFrameSet(t, tag);

    if (parameters.tracker.useStereo) {
        // Built on the first frame that needs it and kept. The extrinsics are still given again
        // with each createImages call.
        if (!rgbdFactory) rgbdFactory = tracker::Image::RGBDFactory::build(parameters, extrinsics);
        std::shared_ptr<const tracker::Camera> depthCamera;
        // Stays null for aligned depth. Colour of 640 by 480 with depth of 320 by 240 gives a null
        // depth camera when aligned, and camera 1 at 320 by 240 when not.
        if (!aligned) {
            depthCamera = cameraForIndex(1, unset, depthWidth, depthHeight, false);
        }
        // The colour image carries the depth; the depth camera's image follows it through the depth.
        tracker::ImagePair images =
            rgbdFactory->createImages(camera, *color, depthCamera, *depthView, depthScale, extrinsics);
        if (inputFramesKept || videoVisualizationWanted) {
            const bool undistorted = parameters.tracker.undistortImages;
            // Made after the images because the undistorted picture exists only then; the
            // attachment and the visualization share this one copy.
            const std::shared_ptr<util::Bitmap> colourCopy =
                colorCopy(undistorted ? *images.first->getBitmapPointer() : *color, colorFormat);
            if (inputFramesKept) images.first->setAttachment(colourCopy);
            if (videoVisualizationWanted) {
                frameSet->visualization = frameVisualizationHelper(width, height)
                                              .visualizeRGBDFrame(colourCopy->getOpenCvMat(),
                                                  depthView->getOpenCvMat(), depthScale, aligned);
            }
        }
        frameSet->images[0] = std::move(images.first);
        frameSet->images[1] = std::move(images.second);
    } else {
        // Without stereo the colour image is tracked alone.
        frameSet->images[0] = makeTrackerImage(*color, 0);
    }
    finishAndHandOff(input, std::move(frameSet));
}

// Offers the whole set to the recorder before anything else can end the call, then moves it into a
// pooled frame set in which grey copies replace the caller's pictures.
void InternalAPIImplementation::addFrameSet(const vexolan::InputFrameSet &input) {
    checkFrameSet("addFrameSet", input);
    recordFrame([&](recorder::Recorder &r) { r.recordFrameSet(input, recordedFrameRate); });
    // Only the first frame without depth is shown to the exposure control: in a set of depth,
    // colour, colour that is index 1. A set of depth frames alone shows none.
    for (std::size_t i = 0; i < input.frameCount; ++i) {
        const vexolan::InputFrame &frame = input.frames[i];
        if (frame.hasDepth) continue;
        // Frame sets are never held back for the exposure to settle.
        showAutoExposure(input.time, frame.width, frame.height, frame.data, frame.colorFormat, frame.stride,
            input.tag);
        break;
    }
    if (!admitFrame()) return;
    // Stands after the recording and the admission, so a set with depth has already been offered
    // to the recorder when it is turned down for processing.
    for (std::size_t i = 0; i < input.frameCount; ++i) {
        if (input.frames[i].hasDepth) {
            util::fatal("Depth inputs to VIO are currently not supported with `addFrameSet()`. To record, use "
                        "`Vio::Builder::setRecordingOnly()`.");
        }
    }
    requireControl();
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    // Calling back() needs at least one entry in frameSetConfigs, so a configuration must be there
    // before the first set arrives.
    frameSet->setInput(input, frameSetConfigs.back(), parameters.tracker.useStereo ? -1 : 1);
    // The grey copies also end the frames' use of the caller's pixels.
    processFrameSet("addFrameSet", std::move(frameSet), true);
}

// The copy paths of mono and stereo pictures end here. What is handed on is a pooled set and not
// the argument, which those paths refill on their next call.
void InternalAPIImplementation::addTrackerFrameSet(const tracker::FrameSet &input) {
    // Without odometry there is nothing to process it.
    if (debugParameters.recordingOnly) return;
    requireControl();
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->assign(input, frameSetConfigs.back(), parameters.tracker.useStereo ? -1 : 1);
    // Passing false lets a picture with one channel through as it is, since these bitmaps are
    // already copies.
    processFrameSet("addTrackerFrameSet", std::move(frameSet), false);
}

// The steps depend on their order: grey pictures first, then cameras, then the rectifier that is
// built from both, and the hand-off last.
void InternalAPIImplementation::processFrameSet(const char *input, std::shared_ptr<tracker::FrameSet> frameSet,
    bool convertToGrey) {
    for (const std::unique_ptr<tracker::Frame> &frame : frameSet->frames) {
        // A picture with three channels is converted either way. One with a single channel is
        // copied only when convertToGrey is true. Frames without a picture are passed over.
        if (frame->bitmap && (convertToGrey || frame->bitmap->getChannelCount() > 1))
            frame->bitmap = grayCopy(*frame->bitmap);
    }
    const bool rectified = parameters.tracker.rectifiedInput;
    const CameraParameters unset;
    // The frame's position in the set is its camera index, so the order of the frames has to agree
    // with the order of the calibrated cameras.
    for (std::size_t j = 0; j < frameSet->frames.size(); ++j) {
        tracker::Frame &frame = *frameSet->frames[j];
        // With rectified input each frame is made primary, whatever it was before.
        if (rectified) frame.setPrimary(true);
        const int width = frame.getFrameWidth();
        const int height = frame.getFrameHeight();
        frame.camera = cameraForIndex(j, unset, width, height, false);
    }
    if (parameters.tracker.undistortImages || rectified) {
        // The rectifier is built from the first set that needs it and kept for later ones, so
        // those are rectified by what this first set showed.
        if (!frameRectifier) {
            // The rectifier pairs the first two frames that bring pictures.
            std::vector<std::size_t> pictured;
            for (std::size_t j = 0; j < frameSet->frames.size(); ++j)
                if (frameSet->frames[j]->bitmap) pictured.push_back(j);
            // If frame 0 has no picture but frames 1 and 2 do, the baseline is checked between 1
            // and 2. With fewer than two pictures there is no pair to check.
            if (pictured.size() >= 2) requireStereoBaseline(extrinsics, pictured[0], pictured[1]);
            frameRectifier = tracker::FrameRectifier::build(*frameSet, extrinsics, parameters);
        }
        frameRectifier->rectify(*frameSet, extrinsics);
    }

    // The set is passed without a move because the steps below still read it.
    finishFrameSet(input, frameSet);
    // Drawn after the grey conversion and any rectification, so it shows the set in that state,
    // and before the early return, so a set that is dropped is drawn as well.
    if (videoVisualizationWanted) frameSet->visualization = frameVisualizationHelper(0, 0).visualizeFrameSet(*frameSet);
    // A pair of descriptor frames without any descriptors or features gives the tracker nothing.
    const bool emptyDescriptorPair = frameSet->hasDescriptorFrames() &&
        frameSet->config->getRoles().descriptorFrames.size() == 2 && !hasInputFeatures(*frameSet);
    // Such a set is dropped quietly, without a refusal. The rule covers exactly two descriptor
    // frames; other numbers go on to the test below.
    if (emptyDescriptorPair) return;
    // The odometry tracks at least one frame of every set; one without is
    // refused here, where the caller learns of it, and not on the processing thread.
    std::vector<const tracker::Frame *> framesToTrack;
    frameSet->getFramesToTrack(framesToTrack);
    if (framesToTrack.empty()) {
        refuseInput(input, "the frame set has no frame to track (with a depth frame in the set, its other frames "
                           "serve the depth)");
    }
    handOff(std::move(frameSet));
}

// Only records. The second time and the tag are unnamed and take no part, so the recorded frame
// carries the left time alone.
void InternalAPIImplementation::addStereoBitmaps(double leftTime, double, const CameraParameters *leftIntrinsics,
    const CameraParameters *rightIntrinsics, vexolan::ColorFormat colorFormat, int, util::Bitmap *left,
    util::Bitmap *right) {
    recordBitmaps("addStereoBitmaps", leftTime, leftIntrinsics, rightIntrinsics, colorFormat, left, right);
}

void InternalAPIImplementation::addStereoBitmapsWithFocalLengths(double leftTime, double, double leftFocalLength,
    double rightFocalLength, vexolan::ColorFormat colorFormat, int, util::Bitmap *left, util::Bitmap *right) {
    // The focal length fills the first two fields: 500 gives {500, 500, -1, -1}.
    const CameraParameters leftIntrinsics{leftFocalLength, leftFocalLength, -1, -1};
    const CameraParameters rightIntrinsics{rightFocalLength, rightFocalLength, -1, -1};
    recordBitmaps("addStereoBitmapsWithFocalLengths", leftTime, &leftIntrinsics, &rightIntrinsics, colorFormat, left,
        right);
}

// Records one frame or a pair, depending on whether there is a right bitmap. Nothing goes on to
// the odometry.
void InternalAPIImplementation::recordBitmaps(const char *input, double leftTime,
    const CameraParameters *leftIntrinsics, const CameraParameters *rightIntrinsics, vexolan::ColorFormat colorFormat,
    util::Bitmap *left, util::Bitmap *right) {
    if (!recorder) refuseInput(input, "the input is only recorded, and no recording is active");
    // The pointer is dereferenced right below, so this relies on refuseInput not returning.
    if (!leftIntrinsics) refuseInput(input, "the left camera's intrinsics are missing");
    const recorder::Intrinsics leftRecorded = recorderIntrinsics(*leftIntrinsics);
    if (!right) {
        recordFrame([&](recorder::Recorder &r) {
            // A missing left bitmap is let through here and recorded as a frame of 0 by 0 with
            // null data.
            r.recordMonoFrame(leftTime, left ? left->getWidth() : 0, left ? left->getHeight() : 0,
                left ? left->getData() : nullptr, &leftRecorded, colorFormat, recordedFrameRate);
        });
        return;
    }
    // A pair is less lenient than a single frame: with a right bitmap, a null left one is refused,
    // because its size and data are read without a test below.
    if (!left || !rightIntrinsics) refuseInput(input, "a right bitmap needs a left bitmap and right intrinsics");
    const recorder::Intrinsics rightRecorded = recorderIntrinsics(*rightIntrinsics);
    recordFrame([&](recorder::Recorder &r) {
        // The left bitmap's size is recorded for both eyes, so the right one has to have the same
        // size.
        r.recordStereoFrame(leftTime, left->getWidth(), left->getHeight(), left->getData(), right->getData(),
            &leftRecorded, &rightRecorded, colorFormat, recordedFrameRate);
    });
}

} // namespace api
