/*
 * Saves a map to a binary stream and loads it back. The layout has no tags or field names, so
 * writer and reader must go through the same fields, with the same widths, in the same order:
 * version, descriptor table, map points, cameras, key frames. That order also lets the reader
 * check references, since points name descriptors of the table and observations name points and
 * cameras already loaded. A stream that ends early gives false up through the calls, while content
 * that fails a check is fatal and names the source. Loading clears the target map first.
 */
#include "slam/map_file.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "slam/map.hpp"
#include "util/error.hpp"
#include "util/system.hpp"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the map file is written in host byte order");

namespace slam {

// Compared exactly on loading, so a new value here makes existing map files unreadable, and a
// change of the layout below needs a new value to be told apart.
const char *const BINARY_MAP_VERSION = "1.23.1";

namespace {

constexpr int DESCRIPTOR_BYTES = 32;
// Added to camera ids on loading, so that camera 3 of a file becomes 1000003 and does not replace
// a live camera 3.
constexpr int LOADED_CAMERA_ID_OFFSET = 1000000;
constexpr int LARGE_CAMERA_ID = 500000;
// Size of the array that readCameras fills, so a stored count must be checked against it first.
constexpr int MAX_CAMERA_PARAMETERS = 99;
// How much of a stored version string is kept for the message.
constexpr std::size_t MAX_VERSION_LENGTH = 64;

// Writes raw values without tags or padding. Failures are not reported per value: they stay in the
// stream, and callers ask good() from time to time.
class Writer {
public:
    explicit Writer(std::ostream &stream) : stream(stream) {}

    // The width in the file is sizeof(T), so changing the type of a field passed here changes the
    // format. T must be a plain value whose bytes can be copied.
    template <class T>
    void put(const T &value) {
        stream.write(reinterpret_cast<const char *>(&value), sizeof(T));
    }
    void putInt(std::int32_t value) { put(value); }
    void putBool(bool value) { put(static_cast<std::uint8_t>(value ? 1 : 0)); }
    // Sixteen doubles in Eigen's column order, so the translation is at places 12 to 14; getPose
    // fills its matrix the same way.
    void putPose(const util::Pose &pose) {
        const Eigen::Matrix4d matrix = pose.toMatrix();
        for (int i = 0; i < 16; ++i) put(matrix.data()[i]);
    }
    void putUncertainty(const PoseLink::Uncertainty &uncertainty) {
        for (float value : uncertainty) put(value);
    }
    // A length, then one 32-bit integer per character: "1.23.1" takes 4 + 6 * 4 = 28 bytes.
    void putVersion(const char *text) {
        const std::int32_t length = static_cast<std::int32_t>(std::strlen(text));
        putInt(length);
        for (std::int32_t i = 0; i < length; ++i) putInt(static_cast<std::int32_t>(static_cast<signed char>(text[i])));
    }
    bool good() const { return stream.good(); }

private:
    std::ostream &stream;
};

// Reads fixed-width values; after the first short read every later read fails too.
class Reader {
public:
    explicit Reader(std::istream &stream) : stream(stream) {}

    template <class T>
    bool get(T &value) {
        if (!ok) return false;
        // Read into a buffer first, so a short read leaves value as it was.
        char bytes[sizeof(T)];
        stream.read(bytes, sizeof(T));
        // gcount tells a complete read from a short one; reading just the last bytes of the stream
        // still counts as complete.
        if (stream.gcount() != static_cast<std::streamsize>(sizeof(T))) {
            ok = false;
            return false;
        }
        std::memcpy(&value, bytes, sizeof(T));
        return true;
    }
    bool getBool(bool &value) {
        std::uint8_t byte = 0;
        if (!get(byte)) return false;
        // Any byte other than 0 counts as true.
        value = byte != 0;
        return true;
    }
    bool getPose(util::Pose &pose) {
        Eigen::Matrix4d matrix;
        for (int i = 0; i < 16; ++i) {
            if (!get(matrix.data()[i])) return false;
        }
        pose = util::poseFromMatrix(matrix);
        return true;
    }
    bool getUncertainty(PoseLink::Uncertainty &uncertainty) {
        for (float &value : uncertainty) {
            if (!get(value)) return false;
        }
        return true;
    }
    bool good() const { return ok && !stream.fail(); }

private:
    std::istream &stream;
    bool ok = true;
};

// Numbers the descriptors from 1 in map-point order and writes only their count; writeBinaryMap
// writes the entries. Points with 2 and 3 descriptors get 1 to 2 and 3 to 5. The table holds
// pointers to the descriptors, so the map must not change before they are written.
void writeDescriptorTable(const Map &map, Writer &out, std::vector<std::pair<int, const DescriptorObservation *>> &table) {
    for (const auto &entry : map.mapPoints()) {
        for (const DescriptorObservation &descriptor : map.descriptors(entry.first)) {
            table.emplace_back(static_cast<int>(table.size()) + 1, &descriptor);
        }
    }
    out.putInt(static_cast<std::int32_t>(table.size()));
}

// Three blocks, each led by its own count. Without a cloud, or with clouds left out, three zero
// counts are written, because readCloud expects them in each case.
void writeCloud(const KeyFrame &keyFrame, bool includePointClouds, Writer &out) {
    const util::PointCloud *cloud = includePointClouds ? keyFrame.pointCloud.get() : nullptr;
    const std::size_t count = cloud ? cloud->positions.size() : 0;
    out.putInt(static_cast<std::int32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) out.put(cloud->positions[i][c]);
    }
    const std::size_t normals = count > 0 ? cloud->normals.size() : 0;
    // Normals are either missing or one per point; readCloud refuses other counts. The colours
    // below follow the same rule.
    if (normals != 0 && normals != count) util::checkFailed(325);
    out.putInt(static_cast<std::int32_t>(normals));
    for (std::size_t i = 0; i < normals; ++i) {
        for (int c = 0; c < 3; ++c) out.put(cloud->normals[i][c]);
    }
    const std::size_t colors = count > 0 ? cloud->colors.size() : 0;
    if (colors != 0 && colors != count) util::checkFailed(334);
    out.putInt(static_cast<std::int32_t>(colors));
    for (std::size_t i = 0; i < colors; ++i) {
        std::uint8_t rgb[3];
        cloud->colors.getRgb(i, rgb);
        for (std::uint8_t value : rgb) out.put(value);
    }
}

// Only the prior of kind 1 is saved. The kind itself is not stored, and readPosePrior puts the 1
// back.
void writePosePrior(const Map &map, int keyFrameId, Writer &out) {
    const PosePrior *prior = map.findPosePrior(keyFrameId, 1);
    out.putBool(prior != nullptr);
    if (!prior) return;
    out.put(prior->time);
    for (int i = 0; i < 3; ++i) out.put(prior->position[i]);
    for (int i = 0; i < 9; ++i) out.put(prior->positionCovariance.data()[i]);
    out.putBool(prior->hasOrientation);
    for (int i = 0; i < 4; ++i) out.put(prior->orientation[i]);
    for (int i = 0; i < 9; ++i) out.put(prior->orientationCovariance.data()[i]);
    for (int i = 0; i < 16; ++i) out.put(prior->matrix.data()[i]);
}

bool writeKeyFrame(const Map &map, const KeyFrame &keyFrame, bool includePointClouds, Writer &out) {
    out.putInt(keyFrame.id);
    out.put(keyFrame.time);
    out.putPose(keyFrame.pose);
    out.putPose(keyFrame.vioPose);
    out.putBool(keyFrame.vioPrior);
    // 0 stands for no previous key frame; readKeyFrames accepts only positive ids, so no real one
    // is mistaken for it.
    const int previousId = keyFrame.previous ? keyFrame.previous->id : 0;
    out.putInt(previousId);
    const PoseLink *link = previousId != 0 ? map.findOdometryLink(previousId, keyFrame.id) : nullptr;
    // A 32-bit flag, not a one-byte bool, as readKeyFrames reads it with that width.
    out.putInt(link ? 1 : 0);
    if (link) {
        out.putPose(link->relativePose);
        out.putUncertainty(link->uncertainty);
    }
    // The count comes from the observed points but the loop walks the observations, so the two
    // must have the same length or the reader loses its place.
    out.putInt(static_cast<std::int32_t>(map.observedMapPoints(keyFrame.id).size()));
    for (const MapPointObservation &observation : map.observations(keyFrame.id)) {
        if (!map.hasMapPoint(observation.mapPointId, true)) util::checkFailed(303);
        out.put(observation.depth);
        out.putBool(observation.fixedDepth);
        out.putInt(observation.mapPointId);
        out.putInt(static_cast<std::int32_t>(observation.keyPoints.size()));
        for (const ObservationKeyPoint &keyPoint : observation.keyPoints) {
            out.putInt(keyPoint.cameraId);
            out.put(keyPoint.x);
            out.put(keyPoint.y);
        }
    }
    const auto closures = map.loopClosures(keyFrame.id);
    out.putInt(static_cast<std::int32_t>(closures.size()));
    // The closure's weight is not stored; readLoopClosures sets it to 1.
    for (const auto &entry : closures) {
        out.putInt(entry.second.keyFrameA);
        out.putInt(entry.second.keyFrameB);
        out.putPose(entry.second.relativePose);
        out.putUncertainty(entry.second.uncertainty);
    }
    writeCloud(keyFrame, includePointClouds, out);
    writePosePrior(map, keyFrame.id, out);
    return out.good();
}

// Reading: every check that content could fail names the source.
struct ReadContext {
    // References only: the map, the reader and the source name must outlive the context, which is
    // made anew for each load.
    Map &map;
    Reader &in;
    const std::string &source;
    // What is being read, for the message of a file that ends early.
    const char *section = "version";
};

[[noreturn]] void malformed(const std::string &source, const char *what, long long value) {
    util::fatal("malformed map file %s: %s %lld", source.c_str(), what, value);
}

// Fills table with the descriptors by their stored index, for readMapPoints to look up. A false
// result means a short read; a bad index is fatal.
bool readDescriptorTable(ReadContext &context,
    std::unordered_map<int, std::shared_ptr<DescriptorObservationImpl<DESCRIPTOR_BYTES>>> &table) {
    context.section = "descriptor table";
    std::int32_t count = 0;
    if (!context.in.get(count)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t index = 0;
        auto descriptor = std::make_shared<DescriptorObservationImpl<DESCRIPTOR_BYTES>>();
        if (!context.in.get(index)) return false;
        for (std::uint8_t &byte : descriptor->descriptor) {
            if (!context.in.get(byte)) return false;
        }
        for (float &value : descriptor->viewingDirection) {
            if (!context.in.get(value)) return false;
        }
        if (!context.in.get(descriptor->logDistance)) return false;
        // The scale is not part of the file, so it gets a fixed value.
        descriptor->scale = 0.0f;
        if (index <= 0) malformed(context.source, "descriptor index not positive:", index);
        if (!table.emplace(index, std::move(descriptor)).second) {
            malformed(context.source, "descriptor index repeated in the table:", index);
        }
    }
    return context.in.good();
}

// The descriptor table must have been read before. Looking an index up leaves it in the table, so
// several points may name the same one.
bool readMapPoints(ReadContext &context,
    const std::unordered_map<int, std::shared_ptr<DescriptorObservationImpl<DESCRIPTOR_BYTES>>> &table) {
    context.section = "map points";
    std::int32_t count = 0;
    if (!context.in.get(count)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t id = 0;
        Eigen::Vector3d position;
        std::int32_t descriptorCount = 0;
        if (!context.in.get(id) || !context.in.get(position.x()) || !context.in.get(position.y()) ||
            !context.in.get(position.z()) || !context.in.get(descriptorCount)) {
            return false;
        }
        // 0 has to stay free: readObservations skips observations of point 0.
        if (id <= 0) malformed(context.source, "map-point id not positive:", id);
        if (context.map.hasMapPoint(id, false)) malformed(context.source, "repeated map-point id", id);
        context.map.addMapPoint(id).position = position;
        context.map.clearDescriptors(id);
        for (std::int32_t d = 0; d < descriptorCount; ++d) {
            std::int32_t index = 0;
            if (!context.in.get(index)) return false;
            if (index == 0) malformed(context.source, "descriptor index 0 in map point", id);
            auto it = table.find(index);
            // Negative indices end here too, since the table holds positive ones only.
            if (it == table.end()) malformed(context.source, "unknown descriptor index", index);
            context.map.addDescriptor(id, *it->second, DESCRIPTOR_BYTES);
        }
    }
    return context.in.good();
}

// Ids already shifted stay as they are: 3 becomes 1000003, and after another save and load it is
// still 1000003.
int shiftedCameraId(int id) { return id < LOADED_CAMERA_ID_OFFSET ? id + LOADED_CAMERA_ID_OFFSET : id; }

// Stored camera ids are never negative: shifted, a negative one could land on
// a live camera (-1000000 on camera 0) and stand in for it.
int loadedCameraId(const ReadContext &context, std::int32_t storedId) {
    if (storedId < 0) malformed(context.source, "negative camera id", storedId);
    return shiftedCameraId(storedId);
}

// The parameter count of each stored model type.
int modelParameterCount(std::int32_t type) {
    switch (type) {
    case 0: return 0;
    case 1: return 4;
    case 2: return 3;
    // No stored count can equal -1, as readCameras refuses negative counts earlier; it tests for
    // -1 first to report an unknown type as such.
    default: return -1;
    }
}

bool readCameras(ReadContext &context) {
    context.section = "cameras";
    std::int32_t count = 0;
    if (!context.in.get(count)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t storedId = 0;
        util::Pose pose;
        std::int32_t type = 0;
        std::int32_t parameterCount = 0;
        if (!context.in.get(storedId) || !context.in.getPose(pose) || !context.in.get(type) ||
            !context.in.get(parameterCount)) {
            return false;
        }
        // Must come before the loop below, which writes into an array of 99 values.
        if (parameterCount > MAX_CAMERA_PARAMETERS || parameterCount < 0) {
            malformed(context.source, "camera parameter count", parameterCount);
        }
        std::array<double, MAX_CAMERA_PARAMETERS> parameters{};
        for (std::int32_t p = 0; p < parameterCount; ++p) {
            if (!context.in.get(parameters[p])) return false;
        }
        if (modelParameterCount(type) < 0) malformed(context.source, "unknown camera model type", type);
        if (modelParameterCount(type) != parameterCount) {
            malformed(context.source, "camera parameter count that its model type does not have:", parameterCount);
        }
        // Camera 1 and camera 1000001 of one file would otherwise become one camera.
        const int id = loadedCameraId(context, storedId);
        // Ids are compared after the shift, and the message shows the shifted one.
        if (context.map.hasCamera(id)) malformed(context.source, "repeated camera id", id);
        Camera &camera = context.map.addCamera(id);
        camera.pose = pose;
        camera.model = Camera::Model::build(type, parameterCount > 0 ? parameters.data() : nullptr, parameterCount);
    }
    return context.in.good();
}

bool readObservations(ReadContext &context, int keyFrameId) {
    std::int32_t count = 0;
    if (!context.in.get(count)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        MapPointObservation observation;
        std::int32_t keyPointCount = 0;
        if (!context.in.get(observation.depth) || !context.in.getBool(observation.fixedDepth) ||
            !context.in.get(observation.mapPointId) || !context.in.get(keyPointCount)) {
            return false;
        }
        for (std::int32_t k = 0; k < keyPointCount; ++k) {
            ObservationKeyPoint keyPoint;
            if (!context.in.get(keyPoint.cameraId) || !context.in.get(keyPoint.x) || !context.in.get(keyPoint.y)) {
                return false;
            }
            // Shifted just as in readCameras; a stored id below 1000000 would not be found in the
            // map.
            keyPoint.cameraId = loadedCameraId(context, keyPoint.cameraId);
            if (!context.map.hasCamera(keyPoint.cameraId)) {
                malformed(context.source, "key point of unknown camera", keyPoint.cameraId);
            }
            observation.keyPoints.push_back(keyPoint);
        }
        // An observation of point 0 is dropped, but only after its key points were read, so that
        // the next one starts at the right byte.
        if (observation.mapPointId == 0) continue;
        // Every use of an observation starts from its first key point.
        if (observation.keyPoints.empty()) {
            malformed(context.source, "observation without key points of map point", observation.mapPointId);
        }
        if (!context.map.hasMapPoint(observation.mapPointId, false)) {
            malformed(context.source, "observation of unknown map point", observation.mapPointId);
        }
        if (context.map.hasObservation(keyFrameId, observation.mapPointId)) {
            malformed(context.source, "repeated observation of map point", observation.mapPointId);
        }
        context.map.addObservation(keyFrameId, observation.mapPointId) = observation;
    }
    return context.in.good();
}

// The two key frames are not checked here but noted in closurePairs, which readKeyFrames goes
// through at its end.
bool readLoopClosures(ReadContext &context, std::vector<std::pair<int, int>> &closurePairs) {
    std::int32_t count = 0;
    if (!context.in.get(count)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t a = 0;
        std::int32_t b = 0;
        util::Pose relativePose;
        PoseLink::Uncertainty uncertainty{};
        if (!context.in.get(a) || !context.in.get(b) || !context.in.getPose(relativePose) ||
            !context.in.getUncertainty(uncertainty)) {
            return false;
        }
        LoopClosure &closure = context.map.addLoopClosure(a, b);
        closure.relativePose = relativePose;
        closure.uncertainty = uncertainty;
        // Not stored in the file. With weight 1 writeKeyFrameJson gives the link the colour
        // #00ff00.
        closure.weight = 1.0;
        closurePairs.emplace_back(a, b);
    }
    return true;
}

// The store grows with the values read, not by the stored count, so a count larger than the data
// ends in a short read rather than in one large allocation.
template <class Store>
bool readVectors(Reader &in, std::int32_t count, Store &store) {
    for (std::int32_t i = 0; i < count; ++i) {
        Eigen::Vector3f value;
        if (!in.get(value.x()) || !in.get(value.y()) || !in.get(value.z())) return false;
        store.push_back(value);
    }
    return true;
}

bool readCloud(ReadContext &context, KeyFrame &keyFrame) {
    std::int32_t count = 0;
    if (!context.in.get(count)) return false;
    // A negative count is treated as an empty cloud.
    const std::int32_t points = count > 0 ? count : 0;
    std::shared_ptr<util::PointCloud> cloud;
    if (points > 0) {
        cloud = std::make_shared<util::PointCloud>();
        // The key frame shares the cloud before it is filled; the values read below through cloud
        // reach it all the same.
        keyFrame.pointCloud = cloud;
        if (!readVectors(context.in, points, cloud->positions)) return false;
    }
    std::int32_t normals = 0;
    if (!context.in.get(normals)) return false;
    // With no points cloud is null. Only a count of 0 passes then, so the null pointer is not used
    // below; the colour test does the same.
    if (normals != 0 && normals != points) malformed(context.source, "normal count other than the point count:", normals);
    if (normals > 0 && !readVectors(context.in, normals, cloud->normals)) return false;
    std::int32_t colors = 0;
    if (!context.in.get(colors)) return false;
    if (colors != 0 && colors != points) malformed(context.source, "colour count other than the point count:", colors);
    for (std::int32_t i = 0; i < colors; ++i) {
        std::uint8_t rgb[3];
        if (!context.in.get(rgb[0]) || !context.in.get(rgb[1]) || !context.in.get(rgb[2])) return false;
        cloud->colors.addRgb(rgb[0], rgb[1], rgb[2]);
    }
    return true;
}

bool readPosePrior(ReadContext &context, int keyFrameId) {
    bool present = false;
    if (!context.in.getBool(present)) return false;
    if (!present) return true;
    PosePrior prior;
    prior.kind = 1;
    // After the first failure ok stays false and the remaining reads are skipped. The order must
    // match writePosePrior.
    bool ok = context.in.get(prior.time);
    for (int i = 0; i < 3; ++i) ok = ok && context.in.get(prior.position[i]);
    for (int i = 0; i < 9; ++i) ok = ok && context.in.get(prior.positionCovariance.data()[i]);
    ok = ok && context.in.getBool(prior.hasOrientation);
    for (int i = 0; i < 4; ++i) ok = ok && context.in.get(prior.orientation[i]);
    for (int i = 0; i < 9; ++i) ok = ok && context.in.get(prior.orientationCovariance.data()[i]);
    for (int i = 0; i < 16; ++i) ok = ok && context.in.get(prior.matrix.data()[i]);
    if (!ok) return false;
    // Added only once complete, so a short read leaves no partial prior in the map.
    context.map.addPosePrior(keyFrameId) = prior;
    return true;
}

bool readKeyFrames(ReadContext &context) {
    context.section = "key frames";
    std::int32_t count = 0;
    if (!context.in.get(count)) return false;
    std::vector<std::pair<int, int>> closurePairs;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t id = 0;
        if (!context.in.get(id)) return false;
        if (id <= 0) malformed(context.source, "key-frame id not positive:", id);
        if (context.map.findKeyFrame(id, false)) malformed(context.source, "repeated key frame id", id);
        // In the map before the rest of it is read, because the links and observations below are
        // attached by id.
        KeyFrame &keyFrame = context.map.addKeyFrame(id);
        std::int32_t previousId = 0;
        std::int32_t linkFlag = 0;
        if (!context.in.get(keyFrame.time) || !context.in.getPose(keyFrame.pose) ||
            !context.in.getPose(keyFrame.vioPose) || !context.in.getBool(keyFrame.vioPrior) ||
            !context.in.get(previousId) || !context.in.get(linkFlag)) {
            return false;
        }
        if (previousId != 0) {
            // Only key frames read before this one can be its previous one.
            if (previousId == id || !context.map.findKeyFrame(previousId, false)) {
                malformed(context.source, "previous key frame not in the file", previousId);
            }
            context.map.setPreviousKeyFrame(id, previousId);
        }
        // Any other value means no link, and no pose or uncertainty follows.
        if (linkFlag == 1) {
            util::Pose relativePose;
            PoseLink::Uncertainty uncertainty{};
            if (!context.in.getPose(relativePose) || !context.in.getUncertainty(uncertainty)) return false;
            if (previousId == 0) malformed(context.source, "odometry link without previous key frame", id);
            context.map.addOdometryLink(previousId, id) = PoseLink(relativePose, uncertainty);
        }
        // The four calls run from left to right in the order of the file, and the first failure
        // stops the rest.
        if (!readObservations(context, id) || !readLoopClosures(context, closurePairs) ||
            !readCloud(context, context.map.keyFrame(id, false)) || !readPosePrior(context, id) || !context.in.good()) {
            return false;
        }
    }
    // A closure may name a key frame stored after it, so they are checked at the end.
    for (const auto &pair : closurePairs) {
        for (int id : {pair.first, pair.second}) {
            if (!context.map.findKeyFrame(id, false)) malformed(context.source, "loop closure to unknown key frame", id);
        }
    }
    return true;
}

// Reads everything after the map was cleared; false when the stream ends early.
bool readWholeMap(ReadContext &context) {
    Reader &in = context.in;
    std::int32_t length = 0;
    if (!in.get(length)) return false;
    std::string version;
    for (std::int32_t i = 0; i < length; ++i) {
        std::int32_t code = 0;
        if (!in.get(code)) return false;
        // Enough of a long string is kept to show it and to differ from the real one.
        if (version.size() <= MAX_VERSION_LENGTH) version.push_back(static_cast<char>(code & 0xff));
    }
    // A different version is fatal rather than a false result: the layout behind it may differ, so
    // nothing further is read.
    if (version != BINARY_MAP_VERSION) {
        util::fatal("Binary map version (%s) must be the same as the SDK version (%s): %s", version.c_str(),
            BINARY_MAP_VERSION, context.source.c_str());
    }

    std::unordered_map<int, std::shared_ptr<DescriptorObservationImpl<DESCRIPTOR_BYTES>>> table;
    if (!readDescriptorTable(context, table)) return false;
    if (!readMapPoints(context, table)) return false;
    if (!readCameras(context)) return false;
    if (!readKeyFrames(context)) return false;
    return in.good();
}

} // namespace

bool writeBinaryMap(const Map &map, std::ostream &stream, bool includePointClouds) {
    // Refused before the first byte is written, because each table entry has room for 32 bytes.
    if (map.descriptorSize() == 64) {
        util::fatal("binary map files hold 32-byte descriptors only; this map has 64-byte descriptors");
    }
    Writer out(stream);
    out.putVersion(BINARY_MAP_VERSION);

    std::vector<std::pair<int, const DescriptorObservation *>> table;
    writeDescriptorTable(map, out, table);
    for (const auto &entry : table) {
        out.putInt(entry.first);
        const std::uint8_t *bytes = entry.second->getDescriptor();
        for (int i = 0; i < DESCRIPTOR_BYTES; ++i) out.put(bytes[i]);
        // A descriptor of another type has no such fields; the defaults are written instead, which
        // keeps the entry's width the same.
        DescriptorObservationBase fields;
        if (const auto *base = dynamic_cast<const DescriptorObservationBase *>(entry.second)) fields = *base;
        for (float value : fields.viewingDirection) out.put(value);
        out.put(fields.logDistance);
        if (!out.good()) return false;
    }

    out.putInt(static_cast<std::int32_t>(map.mapPointCount()));
    // Counts through the descriptors in the same order as writeDescriptorTable, so the number
    // written for a point's descriptor is its index in the table. Both loops must keep that order.
    std::size_t nextIndex = 1;
    for (const auto &entry : map.mapPoints()) {
        out.putInt(entry.first);
        for (int i = 0; i < 3; ++i) out.put(entry.second.position[i]);
        const auto descriptors = map.descriptors(entry.first);
        out.putInt(static_cast<std::int32_t>(descriptors.size()));
        for (std::size_t i = 0; i < descriptors.size(); ++i) out.putInt(static_cast<std::int32_t>(nextIndex++));
        if (!out.good()) return false;
    }

    out.putInt(static_cast<std::int32_t>(map.cameraCount()));
    for (const auto &entry : map.cameras()) {
        const Camera &camera = entry.second;
        if (!camera.model) util::checkFailed(267);
        // Covers 500000 to 999999. Loading shifts 600000 to 1600000, while ids from 1000000 on are
        // kept, so the two ranges can meet.
        if (camera.id >= LARGE_CAMERA_ID && camera.id < LOADED_CAMERA_ID_OFFSET) {
            util::warn("Large camera ID detected. This is likely break in map load");
        }
        out.putInt(camera.id);
        out.putPose(camera.pose);
        const int parameterCount = camera.model->parameterCount();
        out.putInt(camera.model->type());
        out.putInt(parameterCount);
        const double *parameters = camera.model->parameters();
        for (int i = 0; i < parameterCount; ++i) out.put(parameters[i]);
    }

    out.putInt(static_cast<std::int32_t>(map.keyFrameCount()));
    for (const auto &entry : map.keyFrames()) {
        if (!writeKeyFrame(map, entry.second, includePointClouds, out)) return false;
    }
    return out.good();
}

// A false result leaves in the map what was read up to then, and its earlier content is gone.
// sourceName only serves the messages.
bool readBinaryMap(Map &map, std::istream &stream, const std::string &sourceName) {
    map.clear();
    Reader in(stream);
    ReadContext context{map, in, sourceName};
    return readWholeMap(context);
}

void loadMap(Map &map, const std::string &path) {
    // The file is the user's: say what is wrong with it rather than just that it failed.
    // A path that cannot be looked at (a link in a loop) is no missing file.
    const std::string problem = util::inputFileProblem(path);
    if (!problem.empty()) util::fatal("failed to open %s for reading: %s", path.c_str(), problem.c_str());
    if (!util::fileExists(path)) util::fatal("failed to open %s for reading: no such file", path.c_str());
    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open()) util::fatal("failed to open %s for reading", path.c_str());
    // Cleared only once the file is open, so a path that cannot be opened does not cost the map
    // its content.
    map.clear();
    Reader in(stream);
    ReadContext context{map, in, path};
    if (!readWholeMap(context)) {
        // The section was set by the reader that ran last, so a file cut among the cameras is
        // reported as ending inside its cameras.
        util::fatal("failed to read map from %s: the file ends inside its %s", path.c_str(), context.section);
    }
}

} // namespace slam
