/*
 * Projects points of a synthetic room into two cameras and packs the noisy pixels as pre-tracked
 * stereo input. The feature list persists between calls: observe prunes it against the first
 * camera, refills it to the configured count, then rebuilds the track buffer from it. frameSet
 * leaves that list alone and turns whatever tracks it is given into images and configured frames.
 * One random source serves both point sampling and pixel noise, so the results depend on the
 * sequence of observe calls.
 */
#include "test/odometry/stereo_track_scene.hpp"

#include <utility>

#include "tools/synthetic/landmarks.hpp"
#include "tools/synthetic/recording_writer.hpp"

namespace {

// The IMU walks its biases with its own seed, apart from the points and pixels.
constexpr std::uint32_t imuSeedOffset = 7919;

// Both limits are inclusive: with a width of 100 and a border of 20, x passes from 20 to 79.
bool insideImage(const synthetic::RigCamera &camera, const Eigen::Vector2d &pixel, double border) {
    return pixel.x() >= border && pixel.y() >= border && pixel.x() <= camera.width - 1 - border &&
           pixel.y() <= camera.height - 1 - border;
}

} // namespace

// The trajectory must not be null, because the IMU simulator is built from it here. It reads
// *motion rather than the moved-from argument, which relies on motion being declared before
// imuSimulator in the class.
StereoTrackScene::StereoTrackScene(const odometry::Parameters &parameters,
    std::unique_ptr<synthetic::Trajectory> trajectory, const Options &options)
    : parameters(parameters), motion(std::move(trajectory)), options(options),
      cameras(synthetic::createRig(synthetic::LensModel::RadialTangential, true)),
      room(synthetic::createRecordingRoom(options.seed)), random(options.seed),
      imuSimulator(*motion, parameters.odometry.gravity,
          options.imuNoise ? synthetic::recordingImuNoise() : synthetic::ImuNoise(), options.seed + imuSeedOffset),
      imageFactory(tracker::Image::PreTrackedFactory::build(parameters)), config(tracker::FrameSetConfig::build()),
      rollingShutters(2) {
    for (const synthetic::RigCamera &camera : cameras) extrinsics.push_back(camera.imuToCamera);
}

// The returned reference points at a member buffer that the next call refills, so copy it to keep
// a frame's tracks.
const std::vector<tracker::Track> &StereoTrackScene::observe(double t) {
    const synthetic::MotionState state = motion->at(t);
    Eigen::Matrix4d cameraToWorld[2];
    for (int c = 0; c < 2; ++c) cameraToWorld[c] = synthetic::cameraToWorld(cameras[c], state.imuToWorld, state.position);

    // Features leave for good once the first camera loses them.
    std::vector<Feature> kept;
    for (const Feature &feature : features) {
        Eigen::Vector2d pixel;
        // This test uses the exact pixel, so noise cannot end a feature's life.
        if (synthetic::projectToPixel(*cameras[0].model, cameraToWorld[0], feature.point, pixel) &&
            insideImage(cameras[0], pixel, options.border)) {
            kept.push_back(feature);
        }
    }
    features = std::move(kept);
    // With 150 tracks wanted and 140 features kept, 10 new points are requested.
    const int missing = options.trackCount - static_cast<int>(features.size());
    if (missing > 0) {
        for (const synthetic::Landmark &landmark : synthetic::sampleVisibleLandmarks(
                 room, *cameras[0].model, cameraToWorld[0], missing, options.border, random)) {
            // Ids only count up, so the id of a lost feature is not given to another point.
            features.push_back({nextId++, landmark.point});
        }
    }

    tracks.clear();
    for (const Feature &feature : features) {
        tracker::Track track;
        track.id = feature.id;
        for (int c = 0; c < 2; ++c) {
            Eigen::Vector2d pixel;
            if (!synthetic::projectToPixel(*cameras[c].model, cameraToWorld[c], feature.point, pixel)) continue;
            pixel += options.pixelNoise * Eigen::Vector2d(random.normal(), random.normal());
            // Noise can push a pixel over the edge; the slot then keeps its negative default.
            if (!insideImage(cameras[c], pixel, 0.0)) continue;
            track.point[c] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        }
        // A negative x means the first camera's slot was skipped above. The track is left out of
        // this frame, but its feature stays in the list.
        if (track.point[0].x >= 0) tracks.push_back(track);
    }
    return tracks;
}

std::shared_ptr<tracker::FrameSet> StereoTrackScene::frameSet(
    double t, const std::vector<tracker::Track> &observed, int tag) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->reset(t, tag, config);
    if (options.blankPictures && !blankPicture) {
        blankPicture = util::Bitmap::createZeroed(cameras[0].width, cameras[0].height, vexolan::ColorFormat::GRAY);
    }
    // Stays null unless blankPictures is set; both cameras get the same picture.
    util::Bitmap *picture = blankPicture.get();
    tracker::ImagePair images = imageFactory->createStereoImages(cameras[0].width, cameras[0].height, observed,
        cameras[0].model, cameras[1].model, picture, picture, extrinsics);
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    frameSet->resize(2);
    for (std::size_t i = 0; i < 2; ++i) {
        const tracker::Image &image = *frameSet->images[i];
        frameSet->frames[i]->camera = image.getCamera();
        frameSet->frames[i]->setWidth(image.width);
        frameSet->frames[i]->setHeight(image.height);
    }
    // Runs last, once both frames carry the camera and size of their images.
    config->configure(*frameSet, extrinsics, rollingShutters, parameters);
    return frameSet;
}
