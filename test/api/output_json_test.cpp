/*
 * Pins the JSON line of an output record: the order of its keys, the form of its numbers, the
 * status names, and which keys appear under which switches. Most tests fill an odometry::Output,
 * send it through an assembly built with the wanted switches, and take the text from the record
 * delivered last. Key order is read from the parsed text, number forms are searched for in the raw
 * text. The global pose is tested on a record filled by hand, without the assembly.
 */
#include "api/output_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/api/output_fixtures.hpp"

namespace {

using api::InternalAPI;

// The keys of an object of a JSON text (the top level when object is empty), in text order.
std::vector<std::string> keysInTextOrder(const std::string &text, const std::string &object = "") {
    // ordered_json keeps the keys as they stand in the text. The default nlohmann::json sorts them
    // and would hide a wrong order.
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    if (object.empty()) {
        for (const auto &item : value.items()) keys.push_back(item.key());
    } else {
        // For a missing key, operator[] adds a null value, which has no items. The result is then
        // an empty list, and the comparison in the test fails without an exception.
        for (const auto &item : value[object].items()) keys.push_back(item.key());
    }
    return keys;
}

// Assembles records the way the engine does and returns the JSON line of each.
class OutputJsonTest : public testing::Test, protected AssemblyRig {
protected:
    // The assembly is built anew on each call so that the switches take effect. The processor
    // keeps earlier records, and last() picks the newest, so one test can call this several times.
    std::string jsonOf(const odometry::Output &output, bool extended = false, bool trail = false) {
        parameters.odometry.extendedOutput = extended;
        parameters.odometry.extendedOutputPoseTrail = trail;
        build();
        assembly->onOutput(output);
        return last().asJson();
    }

    static odometry::Output tracking(double time) {
        odometry::Output output;
        output.time = time;
        output.status = 2;
        output.pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
        return output;
    }
};

TEST_F(OutputJsonTest, ATrackingOutputAtRestIsOneCompactLine) {
    // The whole line is compared, down to the sign of the zeros in the orientation: a negative
    // zero is written as -0.0.
    EXPECT_EQ(jsonOf(tracking(12.5)),
        R"({"acceleration":{"x":0.0,"y":0.0,"z":0.0},"angularVelocity":{"x":0.0,"y":0.0,"z":0.0},)"
        R"("orientation":{"w":1.0,"x":-0.0,"y":-0.0,"z":-0.0},"position":{"x":0.0,"y":0.0,"z":0.0},)"
        R"("status":"TRACKING","time":12.5,"velocity":{"x":0.0,"y":0.0,"z":0.0}})");
}

TEST_F(OutputJsonTest, NumbersAreShortestRoundTripWithWholeNumbersAndNonFiniteValuesMarked) {
    odometry::Output output = tracking(3);
    output.status = 3;
    // JSON has no form for NaN or infinity, so both are expected as null. The finite values cover
    // a small and a large exponent and a fraction that needs 16 digits.
    output.pose.position = Eigen::Vector3d(0.1, 1e-5, std::numeric_limits<double>::quiet_NaN());
    output.velocity = Eigen::Vector3d(std::numeric_limits<double>::infinity(), -2.5e20, 1.0 / 3.0);
    const std::string json = jsonOf(output);
    EXPECT_NE(json.find(R"("time":3.0)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("position":{"x":0.1,"y":1e-05,"z":null})"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("velocity":{"x":null,"y":-2.5e+20,"z":0.3333333333333333})"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("status":"LOST_TRACKING")"), std::string::npos) << json;

    output.status = 0;
    output.time = 1e-5;
    EXPECT_NE(jsonOf(output).find(R"("status":"INIT","time":1e-05)"), std::string::npos);
}

TEST_F(OutputJsonTest, ExtendedKeysComeInByteOrderAtEveryDepth) {
    odometry::Output output = tracking(1);
    // One default pose is enough to give the array an entry whose keys can be checked.
    output.poseTrail = std::make_shared<odometry::Output::PoseTrail>(1);
    const std::string json = jsonOf(output, true, true);
    // The extended keys are merged among the basic ones, not appended. In byte order a name comes
    // before any longer name that begins with it, as "position" before "positionCovariance".
    EXPECT_EQ(keysInTextOrder(json),
        (std::vector<std::string>{"acceleration", "angularVelocity", "biasCovarianceDiagonal", "biasMean",
            "focalLength", "orientation", "poseTrail", "position", "positionCovariance", "stationaryImu",
            "stationaryVisual", "status", "time", "travelledDistance", "travelledDistanceXY", "velocity",
            "velocityCovariance"}));
    const std::vector<std::string> biasKeys{"accelerometerAdditive", "accelerometerTransform", "gyroscopeAdditive"};
    EXPECT_EQ(keysInTextOrder(json, "biasMean"), biasKeys);
    EXPECT_EQ(keysInTextOrder(json, "biasCovarianceDiagonal"), biasKeys);
    const nlohmann::ordered_json trail = nlohmann::ordered_json::parse(json)["poseTrail"];
    ASSERT_EQ(trail.size(), 1u);
    std::vector<std::string> trailKeys;
    for (const auto &item : trail[0].items()) trailKeys.push_back(item.key());
    EXPECT_EQ(trailKeys, (std::vector<std::string>{"orientation", "position", "time"}));
    EXPECT_EQ(keysInTextOrder(trail[0].dump(), "orientation"), (std::vector<std::string>{"w", "x", "y", "z"}));
}

TEST_F(OutputJsonTest, ThePoseTrailKeyFollowsTheSwitches) {
    odometry::Output output = tracking(1);
    // The output has no trail here, yet with both switches on the key is written with an empty
    // array. The trail switch alone, without the extended output, writes nothing.
    EXPECT_NE(jsonOf(output, true, true).find(R"("poseTrail":[])"), std::string::npos);
    EXPECT_EQ(jsonOf(output, false, true).find("poseTrail"), std::string::npos);
}

TEST_F(OutputJsonTest, AGlobalPoseIsWrittenWithItsKeysInByteOrder) {
    // Global poses come from GNSS fusion; the record is given one by hand here.
    auto record = std::make_shared<InternalAPI::Output>();
    record->status = vexolan::TrackingStatus::TRACKING;
    auto global = std::make_shared<FixedGnssOutput>();
    global->coordinates = {60.5, 24.25, 12.0};
    // Only one of the two mirrored elements is set, so the expected first row 0.0, 0.5, 0.0 also
    // shows that the matrix is written row by row.
    global->enuPositionCovariance[0][1] = 0.5;
    global->velocity = {1, 2, 3};
    record->globalPose = global;

    const std::string json = record->asJson();
    EXPECT_EQ(keysInTextOrder(json), (std::vector<std::string>{"acceleration", "angularVelocity", "globalPose",
                                         "orientation", "position", "status", "time", "velocity"}));
    EXPECT_EQ(keysInTextOrder(json, "globalPose"), (std::vector<std::string>{"coordinates", "enuPositionCovariance",
                                                       "orientation", "velocity", "velocityCovariance"}));
    EXPECT_NE(json.find(R"("coordinates":{"altitude":12.0,"latitude":60.5,"longitude":24.25})"), std::string::npos);
    EXPECT_NE(json.find(R"("enuPositionCovariance":[[0.0,0.5,0.0],)"), std::string::npos);

    // With the extended fields it sits between "focalLength" and "orientation".
    record->extendedJson = R"({"focalLength":0.0,"poseTrail":[]})";
    const std::vector<std::string> keys = keysInTextOrder(record->asJson());
    // The first two keys are "acceleration" and "angularVelocity", so positions 2 to 4 hold the
    // global pose and its two neighbours.
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 2, keys.begin() + 5),
        (std::vector<std::string>{"focalLength", "globalPose", "orientation"}));
}

TEST_F(OutputJsonTest, AnUnknownTrackingStatusIsFatal) {
    EXPECT_EQ(std::string(api::trackingStatusName(vexolan::TrackingStatus::INIT)), "INIT");
    // The death test runs the call in a child process, so the abort does not end the test program.
    // This enum is numbered differently from odometry::Output::status, where 3 gives
    // LOST_TRACKING; here 3 names no status.
    EXPECT_DEATH(api::trackingStatusName(static_cast<vexolan::TrackingStatus>(3)),
        "Vexolan ERROR: invalid tracking status");
}

TEST(VioOutputTest, ThePublicBaseHasNoJsonOfItsOwn) {
    class Bare : public vexolan::VioOutput {
    public:
        vexolan::CameraPose getCameraPose(int) const override { return {}; }
    };
    // A class that overrides nothing but getCameraPose can be created, and its text is an empty
    // string, not an empty JSON object.
    EXPECT_EQ(Bare().asJson(), "");
}

} // namespace
