#include "tracker/image.hpp"

#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/image_utilities.hpp"
#include "tracker/image_with_depth_map.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/stereo_disparity.hpp"
#include "tracker/stereo_rectifier.hpp"
#include "tracker/sub_pixel_adjuster.hpp"
#include "tracker/undistorter.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"

#include <opencv2/imgproc.hpp>

#include <array>

namespace tracker {
namespace {

// The shared data of plain images: the tracking tools of the factory's camera set-up.
class SharedData : public ImageWithDepthMap::SharedDataBase {
public:
    SharedData(int width, int height, const odometry::Parameters &parameters, const Extrinsics &extrinsics)
        : SharedDataBase(parameters, extrinsics),
          detector(FeatureDetector::build(width, height, parameters.tracker, nullptr, 0)),
          subPixelAdjuster(parameters.tracker.subPixelMaxIterations > 0 ? SubPixelAdjuster::build(parameters.tracker)
                                                                        : nullptr),
          pyramidFactory(ImagePyramid::Factory::build(parameters.tracker)),
          opticalFlow(OpticalFlow::build(parameters.tracker)) {}

    // Detects in images of the factory's size.
    std::unique_ptr<FeatureDetector> detector;
    // None when sub-pixel refinement is off.
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<OpticalFlow> opticalFlow;
    // Set by the factory right after construction; its Q is zero for a single camera.
    std::unique_ptr<StereoDisparity> stereoDisparity;
};

// A grey camera image with a lazily built pyramid.
class ImageImplementation : public ImageWithDepthMap {
public:
    ImageImplementation(SharedData &shared, std::shared_ptr<util::Bitmap> bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex)
        : ImageWithDepthMap(bitmap->getWidth(), bitmap->getHeight(), cameraIndex, camera, camera, 1.0, true, shared),
          shared(&shared), grey(bitmap->getOpenCvMat()), bitmap(std::move(bitmap)) {}

    void detectFeatures(const std::vector<cv::Point2f> &existing, int minDistance, std::vector<cv::Point2f> &detected,
        odometry::FrameVisualization *visualization) final {
        shared->detector->detect(*this, detected, existing, minDistance, visualization);
        if (shared->subPixelAdjuster) shared->subPixelAdjuster->adjust(grey, detected);
    }

    void trackFrom(Image &source, const std::vector<cv::Point2f> &sourcePoints, std::vector<cv::Point2f> &points,
        std::vector<TrackStatus> &statuses, bool useInitialFlow, int iterations) final {
        auto *plain = dynamic_cast<ImageImplementation *>(&source);
        if (!plain) return markUntracked(sourcePoints, points, statuses);
        // Flow reads the derivatives of its source only.
        plain->ensurePyramid(true);
        ensurePyramid(false);
        shared->opticalFlow->track(*plain->pyramid, *pyramid, sourcePoints, points, statuses, useInitialFlow,
            iterations);
    }

    void computeStereoDepth(Image &second) final {
        const odometry::TrackerParameters &tracker = shared->parameters->tracker;
        // Block matching needs rows that are epipolar lines.
        VEXOLAN_CHECK(tracker.undistortImages || tracker.rectifiedInput, 88);
        if (getSharedDepthBitmap()) return;
        StereoDisparity &stereo = *shared->stereoDisparity;
        depthFrame->setDepthImage(stereo.compute(*bitmap, *second.getBitmapPointer()), &stereo);
    }

    bool hasOwnPixels() const final { return true; }
    bool isPreTracked() const final { return false; }
    bool allowsEpipolarCheck() const final { return true; }

    bool differsFrom(Image &other) final {
        auto *plain = dynamic_cast<ImageImplementation *>(&other);
        if (!plain) return true;
        plain->ensurePyramid(false);
        ensurePyramid(false);
        return pyramidsDiffer(*plain->pyramid, *pyramid, shared->parameters->tracker.duplicateFrameThreshold);
    }

    void releasePyramid() final { pyramid.reset(); }

    util::Bitmap *getBitmapPointer() final { return bitmap.get(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() final { return bitmap; }
    // Stereo disparity is not a depth image in raw units.
    double getDepthScale() const final { return Image::getDepthScale(); }

    void getDebugImage(cv::Mat &out, int type) final {
        switch (type) {
        case DEBUG_PYRAMID:
            if (!pyramid) break;
            // The picture shows level 1's derivatives, which a matched-into image leaves out.
            ensurePyramid(true);
            shared->pyramidFactory->visualize(*pyramid, out);
            break;
        case DEBUG_DETECTOR:
            shared->detector->visualize(out);
            break;
        case DEBUG_DISPARITY:
        case DEBUG_DEPTH: {
            const std::shared_ptr<util::Bitmap> disparity = getSharedDepthBitmap();
            if (!disparity) break;
            std::unique_ptr<util::Bitmap> picture = util::Bitmap::wrapWithDataType(out.cols, out.rows,
                out.channels(), util::cvDepthToDataType(out.depth()), out.data, static_cast<int>(out.step));
            if (type == DEBUG_DISPARITY) {
                shared->stereoDisparity->visualizeDisparity(*disparity, *picture);
            } else {
                shared->stereoDisparity->visualizeDepth(*disparity, *picture);
            }
            break;
        }
        default:
            break;
        }
    }

    cv::Mat &getMat() final { return grey; }

private:
    // Flow reads the derivatives of its source only. The first camera's images
    // are sources (of stereo matching and of the next frame's flow), the second
    // camera's only when it follows its own previous image: built for the flow
    // they will take part in, an image's pyramid is built once; one built
    // without derivatives gets them if it becomes a source after all.
    void ensurePyramid(bool withDerivatives) {
        if (pyramid && (!withDerivatives || pyramid->hasDerivatives())) return;
        util::StageTimer timing("pyramids");
        if (pyramid) {
            shared->pyramidFactory->addDerivatives(*pyramid);
            return;
        }
        const bool source =
            withDerivatives || cameraIndex == 0 || shared->parameters->tracker.legacyStereoFromSecondary;
        pyramid = source ? shared->pyramidFactory->create(grey)
                         : shared->pyramidFactory->createWithoutDerivatives(grey);
    }

    // The factory's shared data with its tools; not owned.
    SharedData *shared;
    // A header over the bitmap's pixels.
    cv::Mat grey;
    // Built when tracking, duplicate checks or debug pictures need it.
    std::shared_ptr<ImagePyramid> pyramid;
    // Pooled grey pixels: the factory's conversion or the undistorter's output.
    std::shared_ptr<util::Bitmap> bitmap;
};

class FactoryImplementation : public Image::Factory {
public:
    explicit FactoryImplementation(const odometry::Parameters &parameters) : parameters(&parameters) {}

    std::unique_ptr<Image> createImage(util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int cameraIndex,
        const Extrinsics &extrinsics) final {
        if (!shared) initialize(bitmap, camera, nullptr, extrinsics);
        auto prepared = createImageFromColor(bitmap, std::move(camera), 0, extrinsics);
        return std::make_unique<ImageImplementation>(*shared, std::move(prepared.first), std::move(prepared.second),
            cameraIndex);
    }

    ImagePair createStereoImages(util::Bitmap &left, util::Bitmap &right, std::shared_ptr<const Camera> leftCamera,
        std::shared_ptr<const Camera> rightCamera, const Extrinsics &extrinsics) final {
        if (!shared) initialize(left, leftCamera, rightCamera, extrinsics);
        auto preparedRight = createImageFromColor(right, std::move(rightCamera), 1, extrinsics);
        auto rightImage = std::make_unique<ImageImplementation>(*shared, std::move(preparedRight.first),
            std::move(preparedRight.second), 1);
        auto preparedLeft = createImageFromColor(left, std::move(leftCamera), 0, extrinsics);
        auto leftImage = std::make_unique<ImageImplementation>(*shared, std::move(preparedLeft.first),
            std::move(preparedLeft.second), 0);
        return {std::move(leftImage), std::move(rightImage)};
    }

    std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> createImageFromColor(
        util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int undistorterIndex,
        const Extrinsics &extrinsics) final {
        if (!shared) initialize(bitmap, camera, nullptr, extrinsics);
        Undistorter *undistorter = util::at(undistorters, static_cast<std::size_t>(undistorterIndex)).get();
        util::Bitmap *input = &bitmap;
        // Decided per input: the undistorters read grey only, and an input that
        // is not undistorted must not stay a view of the caller's buffer.
        if (bitmap.getChannelCount() != 1 || !undistorter) {
            std::shared_ptr<util::Bitmap> buffer = pool->next();
            convertToGrey(bitmap, *buffer);
            currentBuffer = std::move(buffer);
            input = currentBuffer.get();
        }
        if (undistorter) {
            Undistorter::Result result = undistorter->undistort(*input, std::move(camera));
            return {std::move(result.image), std::move(result.camera)};
        }
        return {std::move(currentBuffer), std::move(camera)};
    }

private:
    // Builds, on the first call, what the factory's images share: undistorters
    // (and the rectifier for a pair), the shared data and the grey buffer pool.
    void initialize(util::Bitmap &bitmap, const std::shared_ptr<const Camera> &camera,
        const std::shared_ptr<const Camera> &secondCamera, const Extrinsics &extrinsics) {
        const int inputWidth = bitmap.getWidth(), inputHeight = bitmap.getHeight();
        int width = inputWidth, height = inputHeight;
        Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
        if (secondCamera) {
            rectifier = StereoRectifier::build(width, height, camera->getIntrinsics(), secondCamera->getIntrinsics(),
                extrinsics, *parameters);
            const auto rectified = rectifier->getRectifiedCameras();
            undistorters[0] = Undistorter::buildForCamera(rectified[0], parameters->tracker);
            undistorters[1] = Undistorter::buildForCamera(rectified[1], parameters->tracker);
            disparityToDepth = rectifier->getDisparityToDepth();
        } else {
            undistorters[0] = Undistorter::buildForSize(width, height,
                static_cast<float>(camera->getFocalLength()), parameters->tracker);
        }
        if (undistorters[0]) undistorters[0]->getTargetCamera()->getImageSize(width, height);
        shared = std::make_unique<SharedData>(width, height, *parameters, extrinsics);
        shared->stereoDisparity = StereoDisparity::build(width, height, disparityToDepth);
        // The pool holds converted inputs, so its buffers have the input size.
        pool = std::make_unique<util::Allocator<util::Bitmap>>(
            [inputWidth, inputHeight] {
                return util::Bitmap::createWithDataType(inputWidth, inputHeight, 1, util::Bitmap::DataType::UINT8);
            },
            "image frame buffer", 0, util::Allocator<util::Bitmap>::Order::FIRST_FREE);
    }

    static void convertToGrey(const util::Bitmap &input, util::Bitmap &grey) {
        const cv::Mat &in = input.getOpenCvMat();
        cv::Mat &out = grey.getOpenCvMat();
        switch (input.getChannelCount()) {
        case 1:
            in.copyTo(out);
            break;
        case 3:
        case 4:
            // Red-first channel order; a fourth channel is ignored.
            cv::cvtColor(in, out, cv::COLOR_RGB2GRAY);
            break;
        default:
            util::fatal("Input image has unsupported amount of channels");
        }
    }

    // Made by the first call.
    std::unique_ptr<SharedData> shared;
    // The whole record; not owned.
    const odometry::Parameters *parameters;
    // Grey buffers of converted inputs.
    std::unique_ptr<util::Allocator<util::Bitmap>> pool;
    // The buffer of the last conversion, held until an undistorter has read it.
    std::shared_ptr<util::Bitmap> currentBuffer;
    // Per camera slot; either may be empty, and both are when undistortion is off.
    std::array<std::unique_ptr<Undistorter>, 2> undistorters;
    // Only for a stereo pair.
    std::unique_ptr<StereoRectifier> rectifier;
};

} // namespace

std::unique_ptr<Image::Factory> Image::Factory::build(const odometry::Parameters &parameters) {
    return std::make_unique<FactoryImplementation>(parameters);
}

} // namespace tracker
