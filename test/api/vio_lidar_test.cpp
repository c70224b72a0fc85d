#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/internal_api.hpp"
#include "api/vio_builder.hpp"
#include "test/api/vio_fixtures.hpp"
#include "tracker/debug_api.hpp"
#include "util/lidar_sample.hpp"

namespace {

using namespace vio_test;

// Keeps the processed lidar clouds.
struct CloudSink : odometry::DebugSink {
    void addPointCloud(int, const std::vector<Eigen::Vector3f> &positions, const util::ColorArray *, int flag) override {
        if (flag == 0 && !positions.empty()) clouds.push_back(positions);
    }
    std::vector<std::vector<Eigen::Vector3f>> clouds;
};

// A resting rig with one camera at the IMU and a lidar 0.2 m above it, turned
// a quarter round about z: a scan given to the public engine comes out of the
// debug hook in the camera's frame, carried through the inverted calibration.
TEST(VioLidarTest, ScansReachTheDebugHookInTheCameraFrame) {
    const std::string calibration = "{\"cameras\": [" + cameraJson(600, 320, 240) +
        "], \"lidars\": [{\"model\": \"Livox MID-70\", \"imuToLidar\": "
        "[[0, 1, 0, 0], [-1, 0, 0, 0], [0, 0, 1, -0.2], [0, 0, 0, 1]]}]}";
    vexolan::Vio::Builder builder = builderWith(monocularYaml + "useLidar: true\n", calibration);
    std::unique_ptr<api::InternalAPI> vio = api::buildVio(builder);
    CloudSink sink;
    odometry::DebugAPI hook(&sink);
    vio->connectDebugAPI(hook);

    const std::vector<vexolan::MonocularFeature> features = {{1, 100, 100}, {2, 200, 120}, {3, 300, 300}};
    // The scan's points: (3, 1, 0) in the lidar frame is (-1, 3, 0.2) on the rig.
    util::LidarSample scan;
    scan.model = 0;
    for (int frame = 0; frame < 40; ++frame) {
        const double t = frame * frameStep;
        vio->addMonoFeatures(t, 640, 480, features.data(), features.size(), frame);
        for (int i = 0; i < 8; ++i) {
            vio->addGyro(t + i * imuStep, {0, 0, 0});
            vio->addAcc(t + i * imuStep, {0, 0, 9.81});
        }
        if (frame >= 10 && frame % 5 == 0) {
            // Returns spread over the three frames before this one.
            scan.time = t - 3 * frameStep;
            scan.points.clear();
            for (int k = 0; k < 300; ++k) {
                util::LidarSample::Point point;
                point.x = 3;
                point.y = 1;
                point.time = scan.time + 3 * frameStep * k / 300.0;
                scan.points.push_back(point);
            }
            scan.lastPointTime = scan.points.back().time;
            vio->addLidar(scan);
        }
    }
    vio.reset();
    ASSERT_FALSE(sink.clouds.empty());
    for (const std::vector<Eigen::Vector3f> &cloud : sink.clouds) {
        for (const Eigen::Vector3f &p : cloud) EXPECT_LT((p - Eigen::Vector3f(-1, 3, 0.2f)).norm(), 0.01f) << p.transpose();
    }
}

// A scan the engine could not place or process is refused when it is given,
// on the caller's thread, instead of stopping the processing later.
TEST(VioLidarTest, ScansOfALidarTheEngineCannotUseAreRefusedWhenGiven) {
    const std::string livox = "{\"cameras\": [" + cameraJson(600, 320, 240) +
        "], \"lidars\": [{\"model\": \"Livox MID-70\", \"imuToLidar\": "
        "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}]}";
    struct Case {
        const char *name;
        std::string yaml;
        std::uint32_t model;
        std::string message;
    };
    const Case cases[] = {
        {"a lidar without calibration", "useLidar: true\n", 1,
            "addLidar: Missing `imuToLidar` matrix (kind 1). Include it in `calibration.json`."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexolan::Vio::Builder builder = builderWith(monocularYaml + c.yaml, livox);
        std::unique_ptr<api::InternalAPI> vio = api::buildVio(builder);
        util::LidarSample scan;
        scan.model = c.model;
        scan.points.resize(10);
        try {
            vio->addLidar(scan);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &error) {
            EXPECT_STREQ(error.what(), c.message.c_str());
        }
    }
    // Normals of a calibrated lidar model without them are refused when the engine is built.
    vexolan::Vio::Builder normals = builderWith(monocularYaml + "useLidar: true\nestimatePointNormals: true\n", livox);
    try {
        api::buildVio(normals);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "estimatePointNormals: normals of lidar scans are computed for the Hesai "
                                   "PandarXT-32 only, and lidar 0 of the calibration is a Livox MID-70; set "
                                   "estimatePointNormals: false or useLidar: false");
    }
    // With lidar off scans are not looked at.
    vexolan::Vio::Builder builder = builderWith(monocularYaml, livox);
    std::unique_ptr<api::InternalAPI> vio = api::buildVio(builder);
    util::LidarSample scan;
    scan.model = 1;
    vio->addLidar(scan);
}

} // namespace
