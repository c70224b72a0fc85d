#include "tracker/image.hpp"

#include "tracker/depth_frame.hpp"
#include "tracker/float_hash.hpp"
#include "tracker/image_with_depth_map.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <random>

namespace tracker {
namespace {

// Pixel position in the features' camera -> feature id, matched exactly.
using PointToId = absl::flat_hash_map<std::array<float, 2>, int, FloatHash<2>>;
// Feature id -> its pixel in the features' camera and in the second camera.
using IdToPoints = absl::flat_hash_map<int, std::array<Feature::Point, 2>>;

// The pre-tracked factory's shared data: an all-zero picture of the first
// call's size stands in for the pixels of images that have none.
class PreTrackedSharedData : public ImageWithDepthMap::SharedDataBase {
public:
    PreTrackedSharedData(int width, int height, const odometry::Parameters &parameters, const Extrinsics &extrinsics)
        : SharedDataBase(parameters, extrinsics),
          blankBitmap(util::Bitmap::createZeroedWithDataType(width, height, 1, util::Bitmap::DataType::UINT8)),
          blank(blankBitmap->getOpenCvMat()) {}

    // The all-zero pixels, and a header over them.
    std::unique_ptr<util::Bitmap> blankBitmap;
    cv::Mat blank;
};

class PreTrackedBase : public ImageWithDepthMap {
public:
    PreTrackedBase(PreTrackedSharedData &shared, int sequenceNumber, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned,
        std::shared_ptr<util::Bitmap> bitmap)
        : ImageWithDepthMap(shared.blank.cols, shared.blank.rows, 0, std::move(camera), std::move(depthCamera),
              depthScale, aligned, shared),
          sequenceNumber(sequenceNumber), shared(&shared), bitmap(std::move(bitmap)) {
        if (this->bitmap) grey = this->bitmap->getOpenCvMat();
    }

    void computeStereoDepth(Image &) final {}
    bool hasOwnPixels() const final { return static_cast<bool>(bitmap); }
    bool isPreTracked() const final { return true; }
    bool allowsEpipolarCheck() const final { return false; }
    // Tracked elsewhere, so never a duplicate.
    bool differsFrom(Image &) final { return true; }
    util::Bitmap *getBitmapPointer() final { return bitmap ? bitmap.get() : shared->blankBitmap.get(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() final { return bitmap; }
    void getDebugImage(cv::Mat &, int) final { util::checkFailed(88); }
    cv::Mat &getMat() final { return grey.empty() ? shared->blank : grey; }

    // The number the factory gave the pair.
    const int sequenceNumber;

private:
    // The factory's shared data; not owned.
    PreTrackedSharedData *shared;
    // The image's grey pixels when the input had any, else empty; grey is a header over them.
    std::shared_ptr<util::Bitmap> bitmap;
    cv::Mat grey;
};

// The image of the camera the features are given in.
class PreTrackedPrimary : public PreTrackedBase {
public:
    PreTrackedPrimary(PreTrackedSharedData &shared, int sequenceNumber, const std::vector<Track> &tracks,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth,
        double depthScale, std::shared_ptr<util::Bitmap> bitmap, bool aligned)
        : PreTrackedBase(shared, sequenceNumber, std::move(camera), std::move(depthCamera), depthScale, aligned,
              std::move(bitmap)),
          pointToId(std::make_shared<PointToId>()), idToPoints(std::make_shared<IdToPoints>()),
          engine(static_cast<std::mt19937::result_type>(shared.parameters->odometry.randomSeed)) {
        if (depth) depthFrame->setDepthImage(shared.copyDepthImage(*depth), nullptr);
        pointToId->reserve(tracks.size());
        idToPoints->reserve(tracks.size());
        for (const Track &track : tracks) {
            remainingIds.insert(track.id);
            (*idToPoints)[track.id] = track.point;
            (*pointToId)[{track.point[0].x, track.point[0].y}] = track.id;
        }
    }

    // The features no tracking call has matched, in an order shuffled with the
    // image's own engine: random, yet repeatable for a seed and a feature set.
    void detectFeatures(const std::vector<cv::Point2f> &, int, std::vector<cv::Point2f> &detected,
        odometry::FrameVisualization *) final {
        detected.clear();
        for (int id : remainingIds) {
            const Feature::Point &point = idToPoints->at(id)[0];
            detected.emplace_back(point.x, point.y);
        }
        for (std::size_t i = detected.size(); i > 1; --i) {
            const std::uint32_t draw = static_cast<std::uint32_t>(engine());
            std::swap(detected[i - 1], detected[draw % i]);
        }
    }

    void trackFrom(Image &source, const std::vector<cv::Point2f> &sourcePoints, std::vector<cv::Point2f> &points,
        std::vector<TrackStatus> &statuses, bool, int) final {
        auto *previous = dynamic_cast<PreTrackedPrimary *>(&source);
        if (!previous) return markUntracked(sourcePoints, points, statuses);
        points.clear();
        statuses.clear();
        for (const cv::Point2f &point : sourcePoints) {
            const auto id = previous->pointToId->find(std::array<float, 2>{point.x, point.y});
            const auto entry = id == previous->pointToId->end() ? idToPoints->end() : idToPoints->find(id->second);
            if (entry == idToPoints->end()) {
                points.push_back(point);
                statuses.push_back(TrackStatus::NOT_OBSERVED);
                continue;
            }
            points.emplace_back(entry->second[0].x, entry->second[0].y);
            statuses.push_back(TrackStatus::OBSERVED);
            // Detection afterwards hands out only what tracking did not continue.
            remainingIds.erase(entry->first);
        }
    }

    // Ids that no tracking call has matched yet.
    absl::btree_set<int> remainingIds;
    // Read-only once built; shared with the second image of the pair.
    std::shared_ptr<PointToId> pointToId;
    std::shared_ptr<IdToPoints> idToPoints;
    // Shuffles the detected features.
    std::mt19937 engine;
};

// The second images of a pair: features come from the primary, never from detection.
class PreTrackedSecondary : public PreTrackedBase {
public:
    using PreTrackedBase::PreTrackedBase;

    void detectFeatures(const std::vector<cv::Point2f> &, int, std::vector<cv::Point2f> &,
        odometry::FrameVisualization *) final {
        util::checkFailed(138);
    }
};

// The second camera of a stereo pair: a feature's position is the second pixel given with it.
class PreTrackedStereo : public PreTrackedSecondary {
public:
    PreTrackedStereo(PreTrackedSharedData &shared, int sequenceNumber, std::shared_ptr<const Camera> camera,
        std::shared_ptr<util::Bitmap> bitmap, std::shared_ptr<PointToId> pointToId,
        std::shared_ptr<IdToPoints> idToPoints)
        : PreTrackedSecondary(shared, sequenceNumber, std::move(camera), nullptr, 1.0, true, std::move(bitmap)),
          pointToId(std::move(pointToId)), idToPoints(std::move(idToPoints)) {}

    void trackFrom(Image &, const std::vector<cv::Point2f> &sourcePoints, std::vector<cv::Point2f> &points,
        std::vector<TrackStatus> &statuses, bool, int) final {
        VEXOLAN_CHECK(idToPoints, 445);
        VEXOLAN_CHECK(pointToId, 446);
        points.clear();
        statuses.clear();
        for (const cv::Point2f &point : sourcePoints) {
            const auto id = pointToId->find(std::array<float, 2>{point.x, point.y});
            if (id == pointToId->end()) {
                points.push_back(point);
                statuses.push_back(TrackStatus::NOT_OBSERVED);
                continue;
            }
            const Feature::Point &second = idToPoints->at(id->second)[1];
            points.emplace_back(second.x, second.y);
            statuses.push_back(TrackStatus::OBSERVED);
        }
    }

private:
    // The primary's tables.
    std::shared_ptr<const PointToId> pointToId;
    std::shared_ptr<const IdToPoints> idToPoints;
};

// The depth camera of a depth input: features are the primary's, carried through its depth.
class PreTrackedDepth : public PreTrackedSecondary {
public:
    PreTrackedDepth(PreTrackedSharedData &shared, int sequenceNumber, std::shared_ptr<const Camera> camera,
        std::shared_ptr<util::Bitmap> bitmap)
        : PreTrackedSecondary(shared, sequenceNumber, std::move(camera), nullptr, 1.0, true, std::move(bitmap)) {}

    void trackFrom(Image &source, const std::vector<cv::Point2f> &sourcePoints, std::vector<cv::Point2f> &points,
        std::vector<TrackStatus> &statuses, bool, int) final {
        auto *withDepth = dynamic_cast<ImageWithDepthMap *>(&source);
        if (!withDepth) return markUntracked(sourcePoints, points, statuses);
        withDepth->projectToDepthCamera(sourcePoints, points, statuses);
    }
};

class PreTrackedFactoryImplementation : public Image::PreTrackedFactory {
public:
    explicit PreTrackedFactoryImplementation(const odometry::Parameters &parameters)
        : parameters(&parameters), plainFactory(Image::Factory::build(parameters)) {}

    std::unique_ptr<Image> createImage(int width, int height, const std::vector<Track> &tracks,
        std::shared_ptr<const Camera> camera, const Extrinsics &extrinsics) final {
        PreTrackedSharedData &data = sharedData(width, height, extrinsics);
        return std::make_unique<PreTrackedPrimary>(data, count++, tracks, camera, camera, nullptr, 0.0, nullptr,
            true);
    }

    ImagePair createStereoImages(int width, int height, const std::vector<Track> &tracks,
        std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
        util::Bitmap *firstBitmap, util::Bitmap *secondBitmap, const Extrinsics &extrinsics) final {
        PreTrackedSharedData &data = sharedData(width, height, extrinsics);
        auto first = prepare(firstBitmap, firstCamera, 0, extrinsics);
        auto second = prepare(secondBitmap, secondCamera, 1, extrinsics);
        const int sequenceNumber = count++;
        auto primary = std::make_unique<PreTrackedPrimary>(data, sequenceNumber, tracks, first.second, first.second,
            nullptr, 0.0, std::move(first.first), true);
        auto stereo = std::make_unique<PreTrackedStereo>(data, sequenceNumber, second.second,
            std::move(second.first), primary->pointToId, primary->idToPoints);
        return {std::move(primary), std::move(stereo)};
    }

    ImagePair createDepthImages(int width, int height, const std::vector<Track> &tracks,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, util::Bitmap *depth,
        double depthScale, bool aligned, const Extrinsics &extrinsics) final {
        return createColorDepthImages(width, height, tracks, std::move(camera), std::move(depthCamera), depth,
            nullptr, nullptr, depthScale, aligned, extrinsics);
    }

    ImagePair createColorDepthImages(int width, int height, const std::vector<Track> &tracks,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, util::Bitmap *depth,
        util::Bitmap *color, util::Bitmap *second, double depthScale, bool aligned,
        const Extrinsics &extrinsics) final {
        PreTrackedSharedData &data = sharedData(width, height, extrinsics);
        std::shared_ptr<util::Bitmap> grey = prepare(color, camera, 0, extrinsics).first;
        std::shared_ptr<util::Bitmap> secondGrey = prepare(second, camera, 1, extrinsics).first;
        const int sequenceNumber = count++;
        std::shared_ptr<const Camera> depthImageCamera = depthCamera ? depthCamera : camera;
        auto primary = std::make_unique<PreTrackedPrimary>(data, sequenceNumber, tracks, std::move(camera),
            std::move(depthCamera), depth, depthScale, std::move(grey), aligned);
        auto depthImage = std::make_unique<PreTrackedDepth>(data, sequenceNumber, std::move(depthImageCamera),
            std::move(secondGrey));
        return {std::move(primary), std::move(depthImage)};
    }

private:
    // Made by the first call, whose size and extrinsics every later image keeps.
    PreTrackedSharedData &sharedData(int width, int height, const Extrinsics &extrinsics) {
        if (!shared) shared = std::make_unique<PreTrackedSharedData>(width, height, *parameters, extrinsics);
        return *shared;
    }

    // Grey pixels of an optional input bitmap and the camera describing them (the given one without pixels).
    std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> prepare(util::Bitmap *bitmap,
        std::shared_ptr<const Camera> camera, int undistorterIndex, const Extrinsics &extrinsics) {
        if (!bitmap) return {nullptr, std::move(camera)};
        return plainFactory->createImageFromColor(*bitmap, std::move(camera), undistorterIndex, extrinsics);
    }

    // Pairs made so far; each pair's sequence number.
    int count = 0;
    // The whole record; not owned.
    const odometry::Parameters *parameters;
    // Made by the first call.
    std::unique_ptr<PreTrackedSharedData> shared;
    // Turns input bitmaps into grey ones; destroyed before the shared data.
    std::unique_ptr<Image::Factory> plainFactory;
};

} // namespace

std::unique_ptr<Image::PreTrackedFactory> Image::PreTrackedFactory::build(const odometry::Parameters &parameters) {
    return std::make_unique<PreTrackedFactoryImplementation>(parameters);
}

} // namespace tracker
