/*
 * Serialises extra output values to a JSON string stored in the output record itself. One JSON
 * object is parsed from a template at construction and kept; write overwrites its values in place
 * and dumps it into record.extendedJson. The nulls of the template become objects or arrays on the
 * first write, and later writes reuse those nodes. Since write changes this shared object, calls
 * on one instance must not overlap.
 */
#include "api/extended_output.hpp"

#include <cstddef>

namespace api {

namespace {

using nlohmann::json;

// The key order here is only for the reader: objects are written in byte order.
constexpr const char *EXTENDED_OUTPUT_TEMPLATE =
    R"({"positionCovariance":null,"velocityCovariance":null,"focalLength":0.0,"travelledDistance":0.0,)"
    R"("travelledDistanceXY":0.0,)"
    R"("biasMean":{"gyroscopeAdditive":null,"accelerometerAdditive":null,"accelerometerTransform":null},)"
    R"("biasCovarianceDiagonal":{"gyroscopeAdditive":null,"accelerometerAdditive":null,)"
    R"("accelerometerTransform":null},"stationaryVisual":false,"poseTrail":[]})";

// The setters below overwrite numbers in the existing nodes where the node
// already has the right shape, so that steady operation reuses the object.

void setVector(json &node, const vexolan::Vector3d &v) {
    if (!node.is_object()) node = json::object();
    node["x"] = v.x;
    node["y"] = v.y;
    node["z"] = v.z;
}

void setQuaternion(json &node, const vexolan::Quaternion &q) {
    if (!node.is_object()) node = json::object();
    node["w"] = q.w;
    node["x"] = q.x;
    node["y"] = q.y;
    node["z"] = q.z;
}

void setMatrix(json &node, const Array3x3 &m) {
    // The shape is tested at both levels, because indexing a null or a shorter array would not
    // reliably give three rows of three.
    if (!node.is_array() || node.size() != 3) node = json::array({json::array(), json::array(), json::array()});
    for (std::size_t i = 0; i < 3; ++i) {
        json &row = node[i];
        if (!row.is_array() || row.size() != 3) row = json::array({0.0, 0.0, 0.0});
        for (std::size_t j = 0; j < 3; ++j) row[j] = m[i][j];
    }
}

void setPoseTrail(json &node, const std::vector<vexolan::Pose> &trail) {
    if (!node.is_array()) node = json::array();
    // Works on the underlying vector because the json class has no resize of its own. Shrinking
    // drops surplus poses; growing appends nulls, which the loop turns into objects.
    json::array_t &poses = node.get_ref<json::array_t &>();
    poses.resize(trail.size());
    for (std::size_t i = 0; i < trail.size(); ++i) {
        json &pose = poses[i];
        if (!pose.is_object()) pose = json::object();
        // On a new pose, operator[] inserts a null under the key, and the setter then makes it an
        // object.
        setQuaternion(pose["orientation"], trail[i].orientation);
        setVector(pose["position"], trail[i].position);
        pose["time"] = trail[i].time;
    }
}

} // namespace

// The arguments after the text mean no callback, exceptions on a parse error, and comments not
// accepted.
ExtendedOutput::ExtendedOutput() : fields(json::parse(EXTENDED_OUTPUT_TEMPLATE, nullptr, true, false)) {}

void ExtendedOutput::write(InternalAPI::Output &record, double travelledDistance, double travelledDistanceXY,
    bool withPoseTrail) {
    setMatrix(fields["positionCovariance"], record.positionCovariance);
    setMatrix(fields["velocityCovariance"], record.velocityCovariance);
    fields["focalLength"] = static_cast<double>(record.focalLength);
    fields["travelledDistance"] = travelledDistance;
    fields["travelledDistanceXY"] = travelledDistanceXY;
    json &biasMean = fields["biasMean"];
    setVector(biasMean["gyroscopeAdditive"], record.gyroscopeBias);
    setVector(biasMean["accelerometerAdditive"], record.accelerometerBias);
    setVector(biasMean["accelerometerTransform"], record.accelerometerTransform);
    json &biasVariance = fields["biasCovarianceDiagonal"];
    setVector(biasVariance["gyroscopeAdditive"], record.gyroscopeBiasVariance);
    setVector(biasVariance["accelerometerAdditive"], record.accelerometerBiasVariance);
    setVector(biasVariance["accelerometerTransform"], record.accelerometerTransformVariance);
    fields["stationaryVisual"] = record.stationaryVisual;
    // This key is not in the template; operator[] adds it on the first write.
    fields["stationaryImu"] = record.stationaryImu;
    // Without the flag the node keeps its earlier content, which is an empty array until a call
    // first passes a trail.
    if (withPoseTrail) setPoseTrail(fields["poseTrail"], record.poseTrail);
    // The library writes NaN and infinity as null, so a reader must accept null where a number is
    // expected.
    record.extendedJson = fields.dump();
}

} // namespace api
