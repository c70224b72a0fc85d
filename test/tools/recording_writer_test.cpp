#include "imu_integration.hpp"
#include "tools/synthetic/recording_writer.hpp"
#include "util/parameter_parser.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>
#include <lodepng.h>
#include <nlohmann/json.hpp>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A scratch folder removed with the test.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string &name)
        : path((fs::temp_directory_path() / ("vexolan_" + name + "_" + std::to_string(getpid()))).string()) {
        fs::remove_all(path);
    }
    ~ScratchFolder() { fs::remove_all(path); }
    const std::string path;
};

std::vector<json> readLines(const std::string &path) {
    std::ifstream file(path);
    std::vector<json> lines;
    std::string line;
    while (std::getline(file, line)) {
        // Strict parsing, without exceptions, so that a bad line fails with its text.
        json value = json::parse(line, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << line;
        lines.push_back(value);
    }
    return lines;
}

std::string pngPath(const std::string &folder, int camera, int frame) {
    char name[64];
    std::snprintf(name, sizeof(name), "/frames%d/%08d.png", camera + 1, frame);
    return folder + name;
}

Eigen::Matrix4d matrixOf(const json &rows) {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m(r, c) = rows.at(r).at(c).get<double>();
    }
    return m;
}

// The camera model a calibration entry describes, by the calibration's own
// model names (brown-conrady is model 2, kannala-brandt4 model 1).
std::unique_ptr<tracker::Camera> cameraOf(const json &entry) {
    tracker::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = entry.at("focalLengthX");
    intrinsics.focalLengthY = entry.at("focalLengthY");
    intrinsics.principalPointX = entry.at("principalPointX");
    intrinsics.principalPointY = entry.at("principalPointY");
    intrinsics.model = entry.at("model") == "brown-conrady" ? 2 : 1;
    intrinsics.distortionCoefficients = entry.at("distortionCoefficients").get<std::vector<double>>();
    return tracker::Camera::build(intrinsics, entry.at("imageWidth"), 480);
}

struct FolderCase {
    const char *name;
    bool stereo;
    synthetic::LensModel lens;
    const char *modelName;
    int coefficientCount;
};

void PrintTo(const FolderCase &param, std::ostream *out) { *out << param.name; }

class RecordingFolder : public ::testing::TestWithParam<FolderCase> {};

// A written folder is what the replay reads: every line is JSON of a known
// kind in time order, every frame line has its images, the calibration and the
// configuration parse, and the files agree with each other: the images show
// the room from the ground-truth pose through the calibration, and the IMU
// lines dead-reckon from one ground-truth pose to the next.
TEST_P(RecordingFolder, ParsesAndIsConsistent) {
    const FolderCase &param = GetParam();
    const ScratchFolder folder(param.name);
    synthetic::RecordingOptions options;
    options.durationSeconds = 2.0;
    options.stereo = param.stereo;
    options.lens = param.lens;
    options.seed = 9;
    options.imuNoise = false;
    options.threads = 2;
    const synthetic::RecordingSummary summary = synthetic::writeRecording(options, folder.path);
    const int cameraCount = param.stereo ? 2 : 1;
    EXPECT_EQ(summary.cameraCount, cameraCount);
    EXPECT_EQ(summary.frameCount, 40);
    EXPECT_EQ(summary.imuSampleCount, 400);

    // data.jsonl
    const std::vector<json> lines = readLines(folder.path + "/data.jsonl");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], json({{"version", "1.0.0"}}));
    std::vector<double> imuTimes;
    std::vector<test_tools::Reading> readings;
    std::map<double, json> groundTruth;
    std::vector<double> frameTimes;
    double lastTime = -1;
    std::string lastKind;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const json &line = lines[i];
        SCOPED_TRACE(line.dump());
        const double time = line.at("time");
        EXPECT_GE(time, lastTime);
        lastTime = time;
        ASSERT_EQ(line.size(), line.contains("frames") ? 3u : 2u);
        if (line.contains("sensor")) {
            const std::string type = line["sensor"].at("type");
            const std::vector<double> values = line["sensor"].at("values");
            ASSERT_EQ(values.size(), 3u);
            const Eigen::Vector3d v(values[0], values[1], values[2]);
            if (type == "gyroscope") {
                // The accelerometer sample of the same time follows the gyroscope's.
                imuTimes.push_back(time);
                readings.push_back({Eigen::Vector3d::Zero(), v});
            } else {
                ASSERT_EQ(type, "accelerometer");
                ASSERT_EQ(lastKind, "gyroscope");
                ASSERT_EQ(imuTimes.back(), time);
                readings.back().acc = v;
            }
            lastKind = type;
        } else if (line.contains("groundTruth")) {
            EXPECT_EQ(lastKind, "accelerometer");
            groundTruth[time] = line["groundTruth"];
            lastKind = "groundTruth";
        } else {
            ASSERT_TRUE(line.contains("frames"));
            const int number = line.at("number");
            ASSERT_EQ(number, static_cast<int>(frameTimes.size()));
            // A frame comes after the IMU lines of its own time.
            EXPECT_EQ(time, imuTimes.back());
            frameTimes.push_back(time);
            const json &frames = line["frames"];
            ASSERT_EQ(frames.size(), static_cast<std::size_t>(cameraCount));
            for (int c = 0; c < cameraCount; ++c) {
                json expected = {{"cameraInd", c}, {"colorFormat", "gray"}, {"width", 752}, {"height", 480}};
                if (param.stereo) expected["number"] = number;
                EXPECT_EQ(frames[c], expected);
            }
            lastKind = "frames";
        }
    }
    ASSERT_EQ(imuTimes.size(), 400u);
    ASSERT_EQ(frameTimes.size(), 40u);
    for (std::size_t k = 0; k < imuTimes.size(); ++k) EXPECT_EQ(imuTimes[k], k / 200.0);
    for (std::size_t j = 0; j < frameTimes.size(); ++j) EXPECT_EQ(frameTimes[j], j / 20.0);
    ASSERT_EQ(groundTruth.size(), imuTimes.size());

    // Images: one numbered PNG per frame and camera, nothing beyond.
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(fs::exists(folder.path + "/frames" + std::to_string(c + 1)), c < cameraCount);
    }
    for (int c = 0; c < cameraCount; ++c) {
        EXPECT_TRUE(fs::exists(pngPath(folder.path, c, 39)));
        EXPECT_FALSE(fs::exists(pngPath(folder.path, c, 40)));
    }

    // calibration.json: the fields the engine requires, in its units.
    std::ifstream calibrationFile(folder.path + "/calibration.json");
    const json calibration = json::parse(calibrationFile, nullptr, false);
    ASSERT_FALSE(calibration.is_discarded());
    const json &cameras = calibration.at("cameras");
    ASSERT_EQ(cameras.size(), static_cast<std::size_t>(cameraCount));
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (const json &entry : cameras) {
        EXPECT_EQ(entry.at("model"), param.modelName);
        EXPECT_EQ(entry.at("distortionCoefficients").size(), static_cast<std::size_t>(param.coefficientCount));
        EXPECT_GT(entry.at("focalLengthX").get<double>(), 200);
        EXPECT_NEAR(entry.at("principalPointX").get<double>(), 376, 10);
        EXPECT_NEAR(entry.at("principalPointY").get<double>(), 240, 10);
        EXPECT_EQ(entry.at("imageWidth"), 752);
        const Eigen::Matrix4d imuToCamera = matrixOf(entry.at("imuToCamera"));
        EXPECT_LT((imuToCamera.topLeftCorner<3, 3>().transpose() * imuToCamera.topLeftCorner<3, 3>() -
                      Eigen::Matrix3d::Identity()).norm(), 1e-12);
        EXPECT_GT((imuToCamera - Eigen::Matrix4d::Identity()).norm(), 0.1);
        imuToCameras.push_back(imuToCamera);
    }
    if (param.stereo) {
        const Eigen::Vector3d centre0 = imuToCameras[0].inverse().topRightCorner<3, 1>();
        const Eigen::Vector3d centre1 = imuToCameras[1].inverse().topRightCorner<3, 1>();
        EXPECT_NEAR((centre1 - centre0).norm(), 0.11, 0.002);
        // Camera 1 is to the right of camera 0: along camera 0's x axis.
        EXPECT_GT((imuToCameras[0] * centre1.homogeneous()).x(), 0.1);
    }

    // vio_config.yaml: every key is one the engine reads.
    std::ifstream configFile(folder.path + "/vio_config.yaml");
    ParameterParser parser;
    parser.addYaml(configFile);
    odometry::Parameters parameters;
    parameters.parse(parser);
    EXPECT_NO_THROW(parser.checkAllUsed());
    EXPECT_EQ(parameters.tracker.useStereo, param.stereo);
    EXPECT_EQ(parameters.odometry.accNoise, synthetic::recordingImuNoise().accNoise);
    EXPECT_EQ(parameters.odometry.gravity, synthetic::recordingGravity());

    // Images against ground truth and calibration: each sampled pixel shows the
    // room's texture where its ray, placed by the recorded pose, meets the room.
    const synthetic::Room room = synthetic::createRecordingRoom(options.seed);
    synthetic::RandomSource random(4);
    for (int frame : {0, 27, 39}) {
        const json &pose = groundTruth.at(frameTimes[frame]);
        const json &q = pose.at("orientation");
        const json &p = pose.at("position");
        const Eigen::Quaterniond imuToWorld(q.at("w"), q.at("x"), q.at("y"), q.at("z"));
        EXPECT_NEAR(imuToWorld.norm(), 1.0, 1e-12);
        Eigen::Matrix4d worldFromImu = Eigen::Matrix4d::Identity();
        worldFromImu.topLeftCorner<3, 3>() = imuToWorld.toRotationMatrix();
        worldFromImu.topRightCorner<3, 1>() = Eigen::Vector3d(p.at("x"), p.at("y"), p.at("z"));
        for (int c = 0; c < cameraCount; ++c) {
            SCOPED_TRACE(pngPath(folder.path, c, frame));
            std::vector<unsigned char> pixels;
            unsigned width = 0, height = 0;
            ASSERT_EQ(lodepng::decode(pixels, width, height, pngPath(folder.path, c, frame), LCT_GREY, 8), 0u);
            ASSERT_EQ(width, 752u);
            ASSERT_EQ(height, 480u);
            const Eigen::Matrix4d cameraToWorld = worldFromImu * imuToCameras[c].inverse();
            const std::unique_ptr<tracker::Camera> camera = cameraOf(cameras[c]);
            int matches = 0;
            const int samples = 500;
            for (int i = 0; i < samples; ++i) {
                const int x = static_cast<int>(random.uniform(0, 752));
                const int y = static_cast<int>(random.uniform(0, 480));
                Eigen::Vector3d ray;
                ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(x, y), ray));
                int plane = -1;
                Eigen::Vector3d point;
                ASSERT_TRUE(room.intersect(cameraToWorld.topRightCorner<3, 1>(),
                    cameraToWorld.topLeftCorner<3, 3>() * ray, plane, point));
                if (std::abs(room.intensity(plane, point) - pixels[y * 752 + x]) <= 1.0) ++matches;
            }
            // Pixels on a room edge may fall on either face.
            EXPECT_GE(matches, samples * 99 / 100);
        }
    }

    // IMU against ground truth: dead reckoning from the first recorded pose,
    // over the point readings that the interval means give, arrives at the
    // recorded pose of the last reading used.
    const json &first = groundTruth.begin()->second;
    test_tools::InertialState state;
    state.imuToWorld = Eigen::Quaterniond(first["orientation"]["w"], first["orientation"]["x"],
        first["orientation"]["y"], first["orientation"]["z"]);
    state.position = Eigen::Vector3d(first["position"]["x"], first["position"]["y"], first["position"]["z"]);
    const double dt = 1.0 / 200;
    const std::vector<test_tools::Reading> points = test_tools::pointReadings(readings);
    const test_tools::InertialState end = test_tools::integrate(state, points, dt, synthetic::recordingGravity());
    const std::size_t lastIndex = static_cast<std::size_t>(test_tools::integratedSpan(points.size(), dt) / dt + 0.5);
    const json &last = groundTruth.at(imuTimes[lastIndex])["position"];
    EXPECT_LT((end.position - Eigen::Vector3d(last["x"], last["y"], last["z"])).norm(), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Rigs, RecordingFolder,
    ::testing::Values(
        FolderCase{"StereoRadialTangential", true, synthetic::LensModel::RadialTangential, "brown-conrady", 8},
        FolderCase{"MonoKannalaBrandt", false, synthetic::LensModel::KannalaBrandt, "kannala-brandt4", 4}),
    [](const ::testing::TestParamInfo<FolderCase> &info) { return std::string(info.param.name); });

// Writing into the folder of an earlier, longer stereo recording leaves none of
// its images behind: the replay would count a second camera and read stale frames.
TEST(RecordingWriter, ReplacesAnEarlierRecording) {
    const ScratchFolder folder("rewrite");
    synthetic::RecordingOptions options;
    options.durationSeconds = 0.6;
    ASSERT_EQ(synthetic::writeRecording(options, folder.path).frameCount, 12);
    options.durationSeconds = 0.3;
    options.stereo = false;
    ASSERT_EQ(synthetic::writeRecording(options, folder.path).frameCount, 6);
    EXPECT_FALSE(fs::exists(folder.path + "/frames2"));
    EXPECT_TRUE(fs::exists(pngPath(folder.path, 0, 5)));
    EXPECT_FALSE(fs::exists(pngPath(folder.path, 0, 6)));
}

// A gravity offset is what the IMU senses and not what the configuration says:
// at rest the accelerometer reads the offset gravity, while vio_config.yaml keeps
// the filter's gravity. With a tremor the ground truth at rest moves.
TEST(RecordingWriter, GravityOffsetReachesOnlyTheImuAndTremorMovesTheTruth) {
    const ScratchFolder folder("offset");
    synthetic::RecordingOptions options;
    options.durationSeconds = 0.3;
    options.stereo = false;
    options.imuNoise = false;
    options.gravityOffset = 0.01;
    options.tremorMetres = 0.5e-3;
    options.threads = 2;
    synthetic::writeRecording(options, folder.path);
    std::vector<Eigen::Vector3d> positions;
    bool sawAccelerometer = false;
    for (const json &line : readLines(folder.path + "/data.jsonl")) {
        if (line.contains("groundTruth")) {
            const json &p = line["groundTruth"]["position"];
            positions.emplace_back(p["x"], p["y"], p["z"]);
        }
        if (!sawAccelerometer && line.contains("sensor") && line["sensor"]["type"] == "accelerometer") {
            const std::vector<double> values = line["sensor"]["values"];
            // The sway's own acceleration is below 0.1 m/s²; the offset is added to the full gravity.
            EXPECT_NEAR(Eigen::Vector3d(values[0], values[1], values[2]).norm(),
                synthetic::recordingGravity() + 0.01, 0.1);
            sawAccelerometer = true;
        }
    }
    EXPECT_TRUE(sawAccelerometer);
    ASSERT_GT(positions.size(), 2u);
    EXPECT_GT((positions.back() - positions.front()).norm(), 1e-6);
    std::ifstream config(folder.path + "/vio_config.yaml");
    std::stringstream text;
    text << config.rdbuf();
    EXPECT_NE(text.str().find("gravity: " + json(synthetic::recordingGravity()).dump() + "\n"), std::string::npos);

    // Without noise and sway the reading at rest is the offset gravity to rounding.
    options.tremorMetres = 0;
    synthetic::writeRecording(options, folder.path);
    for (const json &line : readLines(folder.path + "/data.jsonl")) {
        if (!line.contains("sensor") || line["sensor"]["type"] != "accelerometer") continue;
        const std::vector<double> values = line["sensor"]["values"];
        EXPECT_NEAR(Eigen::Vector3d(values[0], values[1], values[2]).norm(), synthetic::recordingGravity() + 0.01,
            1e-12);
        break;
    }
}

// A folder that cannot be created is an error, not a partial recording reported as written.
TEST(RecordingWriter, UnwritableFolderThrows) {
    const ScratchFolder scratch("blocked");
    fs::create_directories(scratch.path);
    std::ofstream(scratch.path + "/file") << "x";
    synthetic::RecordingOptions options;
    options.durationSeconds = 0.2;
    EXPECT_THROW(synthetic::writeRecording(options, scratch.path + "/file/recording"), std::runtime_error);
}

} // namespace
