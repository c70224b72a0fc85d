#include "tracker/depth_frame.hpp"

#include "tracker/frame.hpp"
#include "tracker/stereo_disparity.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"

namespace tracker {

DepthFrameFactory::~DepthFrameFactory() = default;

namespace {

class DepthFrameFactoryImpl : public DepthFrameFactory {
public:
    explicit DepthFrameFactoryImpl(const odometry::Parameters &parameters)
        : pool([&parameters] { return DepthFrame::build(parameters); }, "depth frame", 0) {}

    void create(std::vector<Frame *> frames) final {
        if (frames.size() < 2) return;
        Frame &first = *frames[0];
        const Frame &second = *frames[1];
        if (first.depthFrame || !first.bitmap || !second.bitmap) return;
        // An all-zero matrix means the pair was never rectified.
        if ((first.disparityToDepth.array() == 0.0).all()) return;
        const int width = first.bitmap->getWidth(), height = first.bitmap->getHeight();
        // Built for the first pair: later pairs must share its size and matrix.
        if (!stereo) stereo = StereoDisparity::build(width, height, first.disparityToDepth);
        std::shared_ptr<util::Bitmap> disparity = stereo->compute(*first.bitmap, *second.bitmap);
        first.depthFrame = pool.next();
        const Eigen::Matrix4d secondPose = second.getCameraMatrix();
        first.depthFrame->reset(width, height, 1.0, true, first.camera, first.camera, first.getCameraMatrix(),
            &secondPose);
        first.depthFrame->setDepthImage(std::move(disparity), stereo.get());
    }

private:
    // Made at the first stereo pair.
    std::unique_ptr<StereoDisparity> stereo;
    // Depth frames handed to the frames.
    util::Allocator<DepthFrame> pool;
};

} // namespace

std::unique_ptr<DepthFrameFactory> DepthFrameFactory::build(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

} // namespace tracker
