/*
 * Finds AprilTags in the images of a key frame and works out where the camera stands relative to
 * each known tag. detect picks a mode from the images present, fills tables keyed by tag id, adds
 * corner depths from a depth image or from two cameras, then refines each pose and checks it by
 * reprojection. That order matters: refinement uses the depths, and the check judges the refined
 * pose. Tag definitions come from a file or are made from the first tag seen. The tables, frame
 * list and scratch map are members reused by each call, so one object must not run two detections
 * at once.
 */
#include "slam/april_tags.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

extern "C" {
#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>
}

#include "slam/frame_set_access.hpp"
#include "slam/map.hpp"
#include "slam/map_exports.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_slice.hpp"
#include "slam/triangulator.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace slam {

namespace {

// Ties a family name to the library's matching pair of functions, since a family object has to be
// released by the destroy function of its own kind.
struct Family {
    const char *name;
    apriltag_family_t *(*create)();
    void (*destroy)(apriltag_family_t *);
};

// Looked up by name, so the order does not matter. A new family needs its header above and both of
// its functions here.
const Family FAMILIES[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

// The anchor tag without a definition file: its plane upright, facing along -y.
util::Pose defaultTagToWorld() {
    // Filled row by row, this maps a tag point (x, y, z) to (x, z, -y) in the world. For a tag of
    // side 1, corner 0 at (-0.5, 0.5, 0) lands at (-0.5, 0, -0.5).
    Eigen::Matrix4d matrix;
    matrix << 1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1;
    return util::poseFromMatrix(matrix);
}

// Cuts the pose to single precision while keeping the double type that the pose functions take.
util::Pose roundedToFloat(const util::Pose &pose) {
    return util::Pose(pose.position.cast<float>().cast<double>(), pose.orientation.cast<float>().cast<double>());
}

// Focal lengths and principal point in pixels. detectInCamera fills the fields by position, so
// their order must stay.
struct PoseEstimationIntrinsics {
    double fx = 0, fy = 0, cx = 0, cy = 0;
};

using DetectionTable = std::map<int, TagDetection>;

// The definitions of the file, all of one family, and that family.
std::vector<AprilTagDefinition> readDefinitionFile(const std::string &path, std::string &familyName) {
    std::vector<AprilTagDefinition> read = readAprilTagJson(path);
    if (read.empty()) util::fatal("AprilTag: 0 markers defined in %s!", path.c_str());
    familyName = read.front().family;
    // The detector is set up with a single family, so tags of a second one in the file could not
    // be found.
    for (const AprilTagDefinition &definition : read) {
        if (definition.family != familyName) util::fatal("All AprilTags must have the same family! (%s)", path.c_str());
    }
    return read;
}

// Matches the exact name. The pointer leads into the static table and stays valid for the whole
// program; an unknown name is fatal, so callers need no null check.
const Family *familyNamed(const std::string &familyName) {
    for (const Family &candidate : FAMILIES) {
        if (familyName == candidate.name) return &candidate;
    }
    util::fatal("Unrecognized tag family name: %s.", familyName.c_str());
}

// Owns the library's C objects and the working storage for detection, and implements the interface
// built by AprilTag::build.
class AprilTagImpl : public AprilTag {
public:
    AprilTagImpl(const odometry::Parameters &parameters, DebugPublisher *publisher)
        : parameters(parameters),
          useStereo(parameters.tracker.useStereo),
          optimizer(MapOptimizer::build(parameters, 0)),
          publisher(publisher) {
        const odometry::SlamParameters &slam = parameters.slam;
        // With tags disabled the detector, the family and the scratch map stay null. The
        // destructor allows for that, while detect relies on all three.
        if (!slam.aprilTagEnabled) return;
        scratch = Map::build();
        if (!slam.aprilTagPath.empty()) {
            for (const AprilTagDefinition &definition : readDefinitionFile(slam.aprilTagPath, familyName)) {
                // Keyed by id, so of two definitions with the same id the later one would stay.
                definitions[definition.id] = definition;
            }
        } else {
            // Without a file the definitions stay empty here; addDetection makes the single anchor
            // when the first tag is found.
            familyName = slam.aprilTagFamily;
        }
        family = familyNamed(familyName);
        tagFamily = family->create();
        detector = apriltag_detector_create();
        // The library call returns nothing and reports a lack of memory through errno alone, so an
        // old value must not be left to be misread.
        errno = 0;
        // The decoder stores every code with up to two wrong bits, so its size grows steeply with
        // the family: 587 codes of 36 bits in tag36h11 give 587 * (1 + 36 + 630) = 391529 entries.
        apriltag_detector_add_family_bits(detector, tagFamily, 2);
        if (errno == ENOMEM) {
            util::fatal("April tag: Unable to add family to detector due to insufficient memory to allocate the "
                        "tag-family decoder with the default maximum hamming value of 2. Try choosing an "
                        "alternative tag family.");
        }
        detector->nthreads = 1;
        // The pose, the triangulated depths and the reprojection check all rest on the corner
        // positions, which edge refinement sharpens.
        detector->refine_edges = true;
        detector->debug = false;
    }

    ~AprilTagImpl() override {
        // The detector goes first because destroying it still touches the families added to it.
        if (detector) apriltag_detector_destroy(detector);
        if (tagFamily) family->destroy(tagFamily);
    }

    void detect(const tracker::FrameSet &frameSet, Map &map) override {
        result.clear();
        const tracker::Image *first = frameSet.images[0].get();
        const tracker::Image *second = frameSet.images[1].get();
        // The pointer tests guard the pixel queries, as either prepared image may be null.
        const AprilTagMode mode = aprilTagMode(useStereo, first != nullptr, second != nullptr,
            first && first->hasOwnPixels(), second && second->hasOwnPixels());
        if (mode == AprilTagMode::MONO) {
            detectInCamera(frameSet, map, 0, result);
        } else if (mode == AprilTagMode::DEPTH) {
            detectInCamera(frameSet, map, 0, result);
            addDepthFrameDepths(frameSet, map);
        } else {
            detectInCamera(frameSet, map, 0, camera0);
            detectInCamera(frameSet, map, 1, camera1);
            triangulateCornerDepths(map);
            result = camera0;
            // emplace leaves existing ids alone, so camera 0 wins. If camera 0 sees tags 3 and 5
            // and camera 1 sees 5 and 7, the result holds 3 and 5 from camera 0 and 7 from camera
            // 1; only 5 can have depths.
            for (const auto &entry : camera1) result.emplace(entry.first, entry.second);
        }

        for (auto &entry : result) {
            TagDetection &detection = entry.second;
            // addDetection drops tags without a definition, so each id in the result has one.
            const AprilTagDefinition &definition = util::at(definitions, detection.id);
            refine(map, definition, detection);
            detection.consistent = isConsistent(*map.camera(detection.cameraIndex).model, definition, detection);
        }
        if (!parameters.slam.useLandmarks) return;
        const KeyFrame *current = map.currentKeyFrame();
        if (!current) util::fatal("AprilTag detection needs an open current key frame");
        const int keyFrameId = current->id;
        for (const auto &entry : result) {
            const TagDetection &detection = entry.second;
            if (!detection.consistent) continue;
            const AprilTagDefinition &definition = definitions.at(detection.id);
            // The landmark is made once, from the definition and not from the measured pose. Later
            // key frames that see the tag only add observations to it.
            if (!map.hasLandmark(detection.id)) {
                Landmark &landmark = map.addLandmark(detection.id);
                landmark.pose = definition.tagToWorld;
                landmark.corners.clear();
                for (int i = 0; i < 4; ++i) {
                    landmark.corners.push_back(definition.tagToWorld.transformPoint(aprilTagCorner(i, definition.size)));
                }
            }
            LandmarkObservation &observation = map.addLandmarkObservation(keyFrameId, detection.id);
            observation.cameraId = detection.cameraIndex;
            observation.tagPose = detection.cameraInTag;
            observation.corners.clear();
            for (const auto &corner : detection.corners) observation.corners.emplace_back(corner[0], corner[1]);
            observation.hasDepth = detection.hasDepth;
            observation.cornerDepths.clear();
            if (detection.hasDepth) observation.cornerDepths.assign(detection.depths.begin(), detection.depths.end());
        }
    }

private:
    // Refills the table with the usable tags of camera k. It also refills the shared frame list,
    // which addDepthFrameDepths reads afterwards.
    void detectInCamera(const tracker::FrameSet &frameSet, Map &map, int k, DetectionTable &table) {
        table.clear();
        frameSet.getFramesToTrack(frames);
        // Called for its bounds check alone; the frame it gives is not used.
        util::at(frames, static_cast<std::size_t>(k));
        const Camera &camera = map.camera(k);
        const std::shared_ptr<const tracker::Camera> trackerCamera = frameSetCamera(frameSet, k, frames);
        // Intrinsics are read at the first use of each camera and kept as long as this object
        // lives.
        auto cached = intrinsics.find(k);
        if (cached == intrinsics.end()) {
            const tracker::CameraIntrinsics values = trackerCamera->getIntrinsics();
            cached = intrinsics
                         .emplace(k, PoseEstimationIntrinsics{values.focalLengthX, values.focalLengthY,
                                         values.principalPointX, values.principalPointY})
                         .first;
        }
        const util::Bitmap *bitmap = frameSetBitmapPointer(frameSet, k, frames);
        // The table was already cleared, so a camera without a bitmap simply contributes no tags.
        if (!bitmap) return;
        // The detector reads rows width bytes apart.
        const cv::Mat &pixels = bitmap->getOpenCvMat();
        // A continuous image is shared without a copy; one with padding, say 640 pixels in rows of
        // 704 bytes, is packed to 640 by clone. This local also keeps the copy alive while the
        // detector reads through a bare pointer.
        cv::Mat grey = pixels.isContinuous() ? pixels : pixels.clone();
        if (grey.type() != CV_8UC1) util::fatal("AprilTag detection needs 8-bit grey images");
        image_u8_t image{grey.cols, grey.rows, grey.cols, grey.data};
        errno = 0;
        zarray_t *found = apriltag_detector_detect(detector, &image);
        if (errno == EAGAIN) util::fatal("April tag: Unable to create the %d threads requested.", detector->nthreads);

        const Eigen::Matrix3d rectification = trackerCamera->getRotation();
        // The transpose of a rotation is its inverse. addDetection applies it ahead of the
        // estimated pose, so that camera coordinates are first turned back to those in which the
        // tag was measured.
        const util::Pose unrectify(Eigen::Vector3d::Zero(), Eigen::Quaterniond(rectification.transpose()));
        for (int i = 0; i < zarray_size(found); ++i) {
            apriltag_detection_t *detection = nullptr;
            zarray_get(found, i, &detection);
            addDetection(*detection, k, camera, cached->second, unrectify, table);
        }
        // Frees the detections as well as the array. The loop copies only pointers out of it, so
        // nothing may hold on to a detection past this point.
        apriltag_detections_destroy(found);
    }

    void addDetection(apriltag_detection_t &found, int k, const Camera &camera,
        const PoseEstimationIntrinsics &values, const util::Pose &unrectify, DetectionTable &table) {
        // Runs at most once, as the map is no longer empty afterwards. With aprilTagId -1 and tag
        // 7 found first, 7 becomes the anchor and a tag 9 is ignored from then on. With aprilTagId
        // 3, the anchor is 3 and the 7 is dropped just below.
        if (definitions.empty()) {
            const odometry::SlamParameters &slam = parameters.slam;
            AprilTagDefinition anchor;
            anchor.id = slam.aprilTagId == -1 ? found.id : slam.aprilTagId;
            // Written as a negated comparison so that NaN is refused along with zero and negative
            // sizes.
            if (!(slam.aprilTagSize > 0)) util::fatal("Invalid aprilTagSize: %f", static_cast<double>(slam.aprilTagSize));
            anchor.size = slam.aprilTagSize;
            anchor.tagToWorld = defaultTagToWorld();
            definitions[anchor.id] = anchor;
        }
        auto definition = definitions.find(found.id);
        if (definition == definitions.end()) return;
        if (table.count(found.id)) {
            util::warn("Detected AprilTag with id=%d multiple times in the same image!", found.id);
            return;
        }
        apriltag_detection_info_t info{&found, definition->second.size, values.fx, values.fy, values.cx, values.cy};
        apriltag_pose_t pose{nullptr, nullptr};
        // Gives the tag's pose in the camera, in the unit of the tag size, and allocates both
        // matrices for the caller to free.
        estimate_tag_pose(&info, &pose);
        Eigen::Matrix4d tagInCamera = Eigen::Matrix4d::Identity();
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) tagInCamera(r, c) = MATD_EL(pose.R, r, c);
            tagInCamera(r, 3) = MATD_EL(pose.t, r, 0);
        }
        // The packaged library keeps matd_destroy private; its matrices are single malloc'd blocks.
        std::free(pose.R);
        std::free(pose.t);

        TagDetection detection;
        detection.id = found.id;
        detection.cameraIndex = k;
        for (int c = 0; c < 4; ++c) {
            const float pixel[2] = {static_cast<float>(found.p[c][0]), static_cast<float>(found.p[c][1])};
            // Later steps need all four corners, so a single one that the camera model cannot map
            // drops the whole tag.
            if (!camera.model->imageToModel(pixel, detection.corners[c].data())) return;
        }
        // The estimate takes tag points to the camera; its inverse, taken after the rotation is
        // undone, takes camera points to the tag.
        detection.cameraInTag =
            roundedToFloat(util::composePoses(util::invertPose(util::poseFromMatrix(tagInCamera)), unrectify));
        table[found.id] = detection;
    }

    // Depths are all or nothing: one corner without a valid range leaves the tag without depth,
    // and refine then does not mark any depth as fixed.
    void addDepthFrameDepths(const tracker::FrameSet &frameSet, const Map &map) {
        const std::shared_ptr<tracker::DepthFrame> depth = frameSetDepthFrame(frameSet, frames);
        const Camera::Model &model = *map.camera(0).model;
        for (auto &entry : result) {
            TagDetection &detection = entry.second;
            detection.hasDepth = depth != nullptr;
            for (int c = 0; c < 4 && detection.hasDepth; ++c) {
                float pixel[2];
                // The stored corners are in model coordinates, so they are projected back to a
                // pixel for the lookup. A failed projection counts as range 0, which the test
                // below rejects.
                const float range = model.modelToImage(detection.corners[c].data(), pixel)
                                        ? depth->getRange(Eigen::Vector2f(pixel[0], pixel[1]))
                                        : 0.0f;
                if (!(range > 0)) {
                    detection.hasDepth = false;
                    break;
                }
                detection.depths[c] = range;
            }
        }
    }

    // Gives depths to camera 0's detections only, and only for tags that both cameras saw with all
    // four corner rays meeting the triangulation's conditions.
    void triangulateCornerDepths(const Map &map) {
        const Camera &first = map.camera(0);
        const Camera &second = map.camera(1);
        // Camera 1 coordinates into camera 0 coordinates.
        const Eigen::Matrix4d secondToFirst =
            util::composePoses(second.pose, util::invertPose(first.pose)).toMatrix().inverse();
        for (auto &entry : camera0) {
            auto other = camera1.find(entry.first);
            if (other == camera1.end()) continue;
            TagDetection &detection = entry.second;
            detection.hasDepth = true;
            for (int c = 0; c < 4; ++c) {
                double rays[2][3];
                Eigen::Vector3d point;
                if (!first.model->unprojectToRay(detection.corners[c].data(), rays[0]) ||
                    !second.model->unprojectToRay(other->second.corners[c].data(), rays[1]) ||
                    !triangulateTwoRays(Eigen::Vector3d(rays[0]), Eigen::Vector3d(rays[1]), secondToFirst, 0.0, 1e100,
                        point)) {
                    detection.hasDepth = false;
                    break;
                }
                // The distance from camera 0, not the z coordinate: a corner at (3, 0, 4) gives 5.
                detection.depths[c] = static_cast<float>(point.norm());
            }
        }
    }

    // Improves the camera pose by optimising a small scratch map with one key frame that observes
    // the four tag corners, leaving the real map unchanged. If the optimiser fails, the first
    // estimate stays.
    void refine(const Map &map, const AprilTagDefinition &definition, TagDetection &detection) {
        scratch->clear();
        for (const auto &entry : map.cameras()) Camera::assign(entry.second, scratch->addCamera(entry.first));
        // The scratch key frame carries the detecting camera, so that its pose
        // maps back through the same camera below.
        const util::Pose C = map.camera(detection.cameraIndex).pose;
        const util::Pose &W = definition.tagToWorld;
        KeyFrame &keyFrame = scratch->addKeyFrame(0);
        // Read from the right: C takes key frame coordinates to the camera, cameraInTag takes
        // those to the tag, and W takes those to the world.
        keyFrame.pose = util::composePoses(W, util::composePoses(detection.cameraInTag, C));
        keyFrame.vioPrior = true;
        if (const KeyFrame *current = map.currentKeyFrame()) keyFrame.vioPose = current->vioPose;
        MapSlice fixedPoints;
        for (int c = 0; c < 4; ++c) {
            const int pointId = c + 1;
            scratch->addMapPoint(pointId).position = W.transformPoint(aprilTagCorner(c, definition.size));
            MapPointObservation &observation = scratch->addObservation(0, pointId);
            observation.keyPoints = {{detection.cameraIndex, detection.corners[c][0], detection.corners[c][1]}};
            observation.depth = detection.depths[c];
            observation.fixedDepth = detection.hasDepth;
            // The corner positions follow from the definition, so they are held fixed and the key
            // frame's pose has to fit them.
            fixedPoints.fixed.insert({MapSlice::kMapPoint, pointId});
        }
        slice.wholeMap(*scratch, &fixedPoints);
        if (optimizer->optimize(*scratch, &slice) == MapOptimizer::FAILED) return;
        // Undoes the chain used to set the key frame's pose: from pose = W * T * C follows T =
        // inverse(W) * pose * inverse(C).
        detection.cameraInTag = util::composePoses(
            util::invertPose(W), util::composePoses(scratch->keyFrame(0, false).pose, util::invertPose(C)));
    }

    // Compares corners on the plane z = 1, so the tolerance is in those units and not in pixels.
    // With a tolerance of 0.01, offsets of 0.003 and 0.004 give 0.000025 against 0.0001 and pass.
    // One corner over the limit, or one that cannot be unprojected, rejects the tag.
    bool isConsistent(const Camera::Model &model, const AprilTagDefinition &definition,
        const TagDetection &detection) const {
        const util::Pose tagInCamera = util::invertPose(detection.cameraInTag);
        const float tolerance = static_cast<float>(parameters.slam.aprilTagMaxReprojectionError);
        for (int c = 0; c < 4; ++c) {
            const Eigen::Vector3d p = tagInCamera.transformPoint(aprilTagCorner(c, definition.size));
            double detected[2];
            if (!model.unproject(detection.corners[c].data(), detected)) return false;
            const float dx = static_cast<float>(p.x() / p.z()) - static_cast<float>(detected[0]);
            const float dy = static_cast<float>(p.y() / p.z()) - static_cast<float>(detected[1]);
            if (dx * dx + dy * dy > tolerance * tolerance) return false;
        }
        return true;
    }

    // Held by reference: the parameters must outlive this object.
    const odometry::Parameters &parameters;
    const bool useStereo;
    std::unique_ptr<MapOptimizer> optimizer;
    DebugPublisher *publisher;
    std::string familyName;
    const Family *family = nullptr;
    apriltag_family_t *tagFamily = nullptr;
    apriltag_detector_t *detector = nullptr;
    // Known tags by id, filled from the file by the constructor or with one anchor by
    // addDetection.
    std::map<int, AprilTagDefinition> definitions;
    std::map<int, PoseEstimationIntrinsics> intrinsics;
    // The two per-camera tables are filled in stereo mode only; the other modes write straight
    // into result.
    DetectionTable camera0;
    DetectionTable camera1;
    DetectionTable result;
    std::unique_ptr<Map> scratch;
    MapSlice slice;
    // Borrowed from the frame set of the current detect call and refilled for each camera, so the
    // pointers mean nothing between calls.
    std::vector<const tracker::Frame *> frames;
};

} // namespace

// The order of the tests decides. With stereo on, a missing first image gives STEREO whatever the
// second is; a second image without its own pixels gives DEPTH; a missing second image, or a first
// without pixels beside a second with them, falls through to MONO.
AprilTagMode aprilTagMode(bool useStereo, bool hasFirst, bool hasSecond, bool firstHasPixels, bool secondHasPixels) {
    if (!useStereo) return AprilTagMode::MONO;
    if (!hasFirst || (hasSecond && firstHasPixels && secondHasPixels)) return AprilTagMode::STEREO;
    if (hasSecond && !secondHasPixels) return AprilTagMode::DEPTH;
    return AprilTagMode::MONO;
}

// The order must match the detector's corner order, because refine and isConsistent pair the two
// by index. For size 0.2, corner 0 is (-0.1, 0.1, 0) and corner 2 is (0.1, -0.1, 0).
Eigen::Vector3d aprilTagCorner(int corner, double size) {
    const double h = size / 2;
    switch (corner) {
    case 0: return {-h, h, 0};
    case 1: return {h, h, 0};
    case 2: return {h, -h, 0};
    case 3: return {-h, -h, 0};
    default: util::fatal("AprilTag: invalid corner id: %d", corner);
    }
}

void AprilTag::refuseBadDefinitions(const odometry::Parameters &parameters) {
    const odometry::SlamParameters &slam = parameters.slam;
    if (!slam.aprilTagEnabled) return;
    std::string familyName = slam.aprilTagFamily;
    // The family named in the file replaces the configured one, as it does in the constructor.
    if (!slam.aprilTagPath.empty()) readDefinitionFile(slam.aprilTagPath, familyName);
    // Called only for its fatal error on an unknown name.
    familyNamed(familyName);
}

AprilTag::~AprilTag() = default;

// Gives an object even when tags are disabled, but one without a detector.
std::unique_ptr<AprilTag> AprilTag::build(const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<AprilTagImpl>(parameters, publisher);
}

} // namespace slam
