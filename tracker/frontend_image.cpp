#include "tracker/image.hpp"

#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "vexolan/frontend.hpp"

namespace tracker {
namespace {

// What the images of one front-end factory share.
struct FrontendState {
    // The caller's detection and tracking.
    std::unique_ptr<vexolan::Frontend> frontend;
    // One flag per point of the latest tracking call, written by the front end.
    std::vector<bool> tracked;
};

// An image whose detection and tracking the caller's front end does; the plain
// image inside it only holds the grey pixels.
class FrontendBase : public CpuImage {
public:
    FrontendBase(std::unique_ptr<Image> inner, int cameraIndex, std::shared_ptr<const Camera> camera,
        FrontendState &state)
        : CpuImage(inner->width, inner->height, cameraIndex), inner(std::move(inner)), camera(std::move(camera)),
          state(&state) {}

    void detectFeatures(const std::vector<cv::Point2f> &, int, std::vector<cv::Point2f> &detected,
        odometry::FrameVisualization *) final {
        const util::Bitmap &pixels = *inner->getBitmapPointer();
        detected.clear();
        state->frontend->detect(pixels.getWidth(), pixels.getHeight(), pixels.getData(), detected);
    }

    void trackFrom(Image &source, const std::vector<cv::Point2f> &sourcePoints, std::vector<cv::Point2f> &points,
        std::vector<TrackStatus> &statuses, bool useInitialFlow, int) final {
        auto *other = dynamic_cast<FrontendBase *>(&source);
        if (!other) return markUntracked(sourcePoints, points, statuses);
        const util::Bitmap &previous = *other->inner->getBitmapPointer();
        const util::Bitmap &current = *inner->getBitmapPointer();
        // The front end would compare an image with itself.
        VEXOLAN_CHECK(previous.getData() != current.getData(), 165);
        state->frontend->track(previous.getWidth(), previous.getHeight(), previous.getData(), current.getData(),
            sourcePoints, points, state->tracked, useInitialFlow);
        // Exactly one answer per source point, whatever lengths the front end wrote.
        const std::size_t count = sourcePoints.size();
        points.resize(count);
        statuses.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (i < state->tracked.size() && state->tracked[i]) {
                statuses[i] = TrackStatus::OBSERVED;
            } else {
                points[i] = sourcePoints[i];
                statuses[i] = TrackStatus::NOT_OBSERVED;
            }
        }
    }

    float getRange(const Eigen::Vector2f &) const final { util::checkFailed(116); }
    bool hasOwnPixels() const final { return true; }
    bool isPreTracked() const final { return false; }
    bool allowsEpipolarCheck() const final { return true; }
    // The front end's features are its own business: never a duplicate.
    bool differsFrom(Image &) final { return true; }
    util::Bitmap *getBitmapPointer() final { return inner->getBitmapPointer(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() final { return inner->getSharedBitmap(); }
    std::shared_ptr<const Camera> getCamera() const final { return camera; }
    std::shared_ptr<DepthFrame> getDepthFrame() const final { return nullptr; }
    void getDebugImage(cv::Mat &out, int type) final { inner->getDebugImage(out, type); }
    cv::Mat &getMat() final { return inner->getMat(); }

private:
    // The plain image of the grey pixels.
    std::unique_ptr<Image> inner;
    std::shared_ptr<const Camera> camera;
    // The factory's front end; not owned.
    FrontendState *state;
};

class FrontendFactoryImplementation : public Image::FrontendFactory {
public:
    FrontendFactoryImplementation(std::unique_ptr<vexolan::Frontend> frontend, const odometry::Parameters &parameters)
        : plainFactory(Image::Factory::build(parameters)), state{std::move(frontend), {}} {}

    std::unique_ptr<Image> createImage(util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int cameraIndex,
        const Extrinsics &extrinsics) final {
        std::unique_ptr<Image> inner = plainFactory->createImage(bitmap, camera, cameraIndex, extrinsics);
        return std::make_unique<FrontendBase>(std::move(inner), cameraIndex, std::move(camera), state);
    }

private:
    // Prepares the grey pixels.
    std::unique_ptr<Image::Factory> plainFactory;
    FrontendState state;
};

} // namespace

std::unique_ptr<Image::FrontendFactory> Image::FrontendFactory::build(std::unique_ptr<vexolan::Frontend> frontend,
    const odometry::Parameters &parameters) {
    return std::make_unique<FrontendFactoryImplementation>(std::move(frontend), parameters);
}

} // namespace tracker
