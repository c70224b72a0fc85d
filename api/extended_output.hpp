#ifndef VEXOLAN_API_EXTENDED_OUTPUT_HPP
#define VEXOLAN_API_EXTENDED_OUTPUT_HPP

#include <string>

#include <nlohmann/json.hpp>

#include "api/output_record.hpp"

namespace api {

// The extended JSON fields of outputs: covariances, focal length, travelled
// distance, biases, stationarity and optionally the pose trail. One object
// persists from output to output and is rewritten in place; a key an output
// does not write keeps its last value.
class ExtendedOutput {
public:
    // Starts from the fixed template of keys with null, zero or empty values.
    ExtendedOutput();

    // Writes the record's fields with the travelled distances after this
    // output's update (and the record's converted trail when withPoseTrail),
    // then the whole object as compact text into the record's extendedJson.
    void write(InternalAPI::Output &record, double travelledDistance, double travelledDistanceXY,
        bool withPoseTrail);

    // The persistent object.
    const nlohmann::json &object() const { return fields; }

private:
    nlohmann::json fields;
};

} // namespace api

#endif
