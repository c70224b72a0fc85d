/*
 * Checks the files a map can be exported to and the tag definitions that can be read in. The
 * export tests start from one small map with a turned and moved key frame, so that wrong
 * coordinates or unrotated normals show up in the text. Files go to a temporary folder made for
 * each test or case and are read back as raw bytes or split into lines. The tag tests build JSON
 * text from small helpers, altering one detail at a time, and expect either parsed poses, an
 * exception or the end of the process with a given message.
 */
#include "slam/map_exports.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "slam/map.hpp"
#include "slam/map_file.hpp"
#include "test/slam/small_map.hpp"
#include "test/support/temporary_folder.hpp"
#include "util/file_output.hpp"

namespace {

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// then fails the caller's comparison.
std::string readFile(const std::string &path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// A newline at the end of the text adds no empty line, so the size of the result is the number of
// written lines.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

// Three key frames and 2 x 4 map points; key frame 2, turned a quarter about z
// and moved, holds a two-point cloud whose first point is red.
std::unique_ptr<slam::Map> cloudMap(bool withCloud = true) {
    slam_test::SmallMapOptions options;
    options.keyFrames = 2;
    options.pointsPerKeyFrame = 4;
    auto map = slam_test::buildSmallMap(options);
    // Without a cloud the function stops here, so key frame 2 also keeps the pose it was built
    // with.
    if (!withCloud) return map;
    slam::KeyFrame &keyFrame = map->keyFrame(2, false);
    keyFrame.pose = util::Pose(Eigen::Vector3d(10, 20, 30),
        Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
    auto cloud = std::make_shared<util::PointCloud>();
    // The second point lies on the turning axis, so the rotation leaves it in place and only the
    // translation shows.
    cloud->positions = {Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(0, 0, 2)};
    cloud->normals = {Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(0, 0, 1)};
    cloud->colors.addRgb(255, 0, 0);
    cloud->colors.addRgb(0, 0, 255);
    keyFrame.pointCloud = cloud;
    return map;
}

// A binary map starts with its version string: a 32-bit length, then each character widened to 32
// bits. The version has 6 characters and begins with '1', so the first two words are 6 and '1'.
// Fewer than 8 bytes cannot hold them.
bool isBinaryMap(const std::string &bytes) {
    std::int32_t words[2];
    if (bytes.size() < sizeof(words)) return false;
    std::memcpy(words, bytes.data(), sizeof(words));
    return words[0] == 6 && words[1] == '1';
}

TEST(MapSave, TheEndingOfThePathChoosesTheFiles) {
    // A null start marks a file that must be a binary map instead of text.
    struct Case {
        const char *path;
        bool withCloud;
        // Files expected, with the start of each.
        std::vector<std::pair<const char *, const char *>> files;
        // Count of data lines of the first file when it is text.
        std::size_t points;
    };
    // The last ending decides: "a.csv.bin" is binary, as is a path without an ending, and "._"
    // gives a text and a binary file. The counts tell which points were written: 2 is the dense
    // cloud, 8 the 2 x 4 map points. The latter appear when ".sparse" asks for them or when no key
    // frame has a cloud.
    const std::vector<Case> cases = {
        {"out._", true, {{"out.pcd", "# .PCD v.7"}, {"out.bin", nullptr}}, 2},
        {"a.csv.bin", true, {{"a.csv.bin", nullptr}}, 0},
        {"map", true, {{"map", nullptr}}, 0},
        {"map.ply", true, {{"map.ply", "ply\n"}}, 2},
        {"map.sparse.ply", true, {{"map.sparse.ply", "ply\n"}}, 8},
        {"map.pcd", false, {{"map.pcd", "# .PCD v.7"}}, 8},
        {"map.csv", true, {{"map.csv", "x,y,z,r,g,b,nx,ny,nz\n"}}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A new folder for each case, so files from an earlier case cannot affect the count.
        test_support::TemporaryFolder folder;
        auto map = cloudMap(c.withCloud);
        slam::saveMap(*map, folder.at(c.path));
        std::size_t fileCount = 0;
        for (const auto &entry : std::filesystem::directory_iterator(folder.path())) {
            (void)entry;
            ++fileCount;
        }
        // Counting what is in the folder catches extra files, which checking the expected names
        // alone would miss.
        EXPECT_EQ(fileCount, c.files.size());
        for (const auto &file : c.files) {
            const std::string bytes = readFile(folder.at(file.first));
            if (!file.second) {
                EXPECT_TRUE(isBinaryMap(bytes)) << file.first;
                continue;
            }
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(bytes.rfind(file.second, 0), 0u) << file.first;
        }
        const std::string first = readFile(folder.at(c.files.front().first));
        if (c.files.front().second) {
            const auto all = lines(first);
            std::size_t header = 0;
            // Each format ends its header differently: PLY with "end_header", PCD with "DATA
            // ascii", CSV with its single line of column names.
            while (header < all.size() && all[header] != "end_header" && all[header] != "DATA ascii" &&
                   all[header].rfind("x,y,z", 0) != 0) {
                ++header;
            }
            EXPECT_EQ(all.size() - header - 1, c.points);
        }
    }
}

TEST(MapSave, TheBinaryPartOfASplitSaveHasNoClouds) {
    test_support::TemporaryFolder folder;
    auto map = cloudMap();
    slam::saveMap(*map, folder.at("out._"));
    auto read = slam::Map::build();
    slam::loadMap(*read, folder.at("out.bin"));
    EXPECT_EQ(read->keyFrameCount(), 2u);
    // The cloud went to the text file of the pair, so the binary one leaves it out.
    EXPECT_FALSE(read->keyFrame(2, false).pointCloud);
    slam::saveMap(*map, folder.at("whole"));
    // The same map object is loaded a second time, so loading must cope with a map that already
    // holds these key frames.
    slam::loadMap(*read, folder.at("whole"));
    EXPECT_TRUE(read->keyFrame(2, false).pointCloud);
}

TEST(PointCloudText, DensePointsAreInMapCoordinatesWithPackedColours) {
    auto map = cloudMap();
    std::ostringstream pcd;
    // False asks for the dense clouds, true for the map points.
    ASSERT_TRUE(slam::writePcd(*map, false, pcd));
    const auto pcdLines = lines(pcd.str());
    EXPECT_EQ(pcdLines[2], "FIELDS x y z rgb");
    EXPECT_EQ(pcdLines[6], "WIDTH 2");
    EXPECT_EQ(pcdLines[9], "POINTS 2");
    // The header takes 11 lines, so the points begin at index 11. This has to stop the test on
    // failure, as the lines below index up to 12.
    ASSERT_EQ(pcdLines.size(), 11u + 2u);
    // (1, 0, 0) turned a quarter about z is (0, 1, 0); then moved by (10, 20, 30).
    EXPECT_EQ(pcdLines[11].substr(0, 24), "10.0000 21.0000 30.0000 ");
    // Three coordinates of 8 characters each, with their spaces, come before the colour, hence 24.
    const char *packed = pcdLines[11].c_str() + 24;
    const float red = std::strtof(packed, nullptr);
    std::uint32_t bits;
    // The colour is written as a float whose bits are the packed value. Copying the bytes shows
    // those bits without converting the number. Red 255 sits in bits 16 to 23, giving 0x00FF0000.
    std::memcpy(&bits, &red, sizeof(bits));
    EXPECT_EQ(bits, 0x00FF0000u);
    // (0, 0, 2) is on the z axis, so it only moves: (10, 20, 32).
    EXPECT_EQ(pcdLines[12].substr(0, 24), "10.0000 20.0000 32.0000 ");

    std::ostringstream ply;
    ASSERT_TRUE(slam::writePly(*map, false, ply));
    const auto plyLines = lines(ply.str());
    // The normal (1, 0, 0) turns with the key frame too.
    EXPECT_EQ(plyLines.back(), "10.0000 20.0000 32.0000 0 0 255 0.0000 0.0000 1.0000 ");
    // Compared as numbers because a quarter turn leaves tiny remainders instead of exact zeros,
    // and these could print with a minus sign. The normal (1, 0, 0) becomes (0, 1, 0) and, being a
    // direction, is not moved.
    std::istringstream redLine(plyLines[plyLines.size() - 2]);
    std::vector<double> values;
    for (double value; redLine >> value;) values.push_back(value);
    const std::vector<double> expected = {10, 21, 30, 255, 0, 0, 0, 1, 0};
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], expected[i], 1e-4) << i;

    std::ostringstream csv;
    ASSERT_TRUE(slam::writeCsv(*map, true, csv));
    const auto csvLines = lines(csv.str());
    // Map points have no colour or normal columns, so the header is just the coordinates.
    EXPECT_EQ(csvLines.front(), "x,y,z");
    EXPECT_EQ(csvLines.size(), 1u + map->mapPointCount());
}

TEST(PointCloudText, ColumnsOfCloudsWithoutThemAreFilledWithZeros) {
    auto map = cloudMap();
    auto plain = std::make_shared<util::PointCloud>();
    plain->positions = {Eigen::Vector3f(0, 0, 1)};
    // Key frame 1 comes before the one with the full cloud, so the first cloud met is the one
    // without colours and normals.
    map->keyFrame(1, false).pointCloud = plain;
    std::ostringstream csv;
    ASSERT_TRUE(slam::writeCsv(*map, false, csv));
    // The first cloud (key frame 1) has neither, so neither column is written.
    EXPECT_EQ(lines(csv.str()).front(), "x,y,z");
    std::ostringstream ply;
    ASSERT_TRUE(slam::writePly(*map, false, ply));
    const auto plyLines = lines(ply.str());
    // The last two lines belong to key frame 2, so the third from the end is the plain point. PLY
    // keeps all columns and pads the absent values with zeros.
    EXPECT_EQ(plyLines[plyLines.size() - 3], "0.0000 0.0000 1.0000 0 0 0 0.0000 0.0000 0.0000 ");
}

TEST(KeyFrameJson, OneLinePerKeyFrameWithLoopClosureColours) {
    test_support::TemporaryFolder folder;
    auto map = cloudMap();
    // A weight of 0 is one end of the colour scale and gives pure red for the link.
    map->addLoopClosure(2, 1).weight = 0.0;
    const std::string path = folder.at("keyframes.jsonl");
    slam::writeKeyFrameJson(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), path);
    const auto all = lines(readFile(path));
    ASSERT_EQ(all.size(), 2u);
    const auto first = nlohmann::json::parse(all[0]);
    // Without loop closures the keys are left out altogether, not written as empty arrays.
    EXPECT_FALSE(first.contains("loopClosureIds"));
    EXPECT_FALSE(first.contains("loopClosureLinkColors"));
    EXPECT_EQ(first.size(), 4u);
    const auto second = nlohmann::json::parse(all[1]);
    EXPECT_EQ(second["id"], 2);
    EXPECT_EQ(second["loopClosureIds"], nlohmann::json::array({1}));
    EXPECT_EQ(second["loopClosureLinkColors"], nlohmann::json::array({"#ff0000"}));
    EXPECT_EQ(second["position"]["y"], 20.0);
    // A quarter turn about z has the quaternion component z = sin(45 degrees) = sqrt(0.5).
    EXPECT_NEAR(second["orientation"]["z"].get<double>(), std::sqrt(0.5), 1e-12);
    EXPECT_EQ(slam::colorToHex(0, 255, 0), "#00ff00");

    // The output frame half a metre along the camera's x: the trajectory moves with it.
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    // The matrix maps camera coordinates to output coordinates, so -0.5 puts the output origin at
    // x = +0.5 in the camera. Key frame 2 is turned a quarter about z, which makes that +0.5 along
    // the world's y: 20 becomes 20.5.
    imuToOutput(0, 3) = -0.5;
    slam::writeKeyFrameJson(*map, imuToOutput, Eigen::Matrix4d::Identity(), path);
    // The second line shows the new position only if the earlier file was replaced; with appended
    // lines it would still be the old record.
    const auto moved = nlohmann::json::parse(lines(readFile(path))[1]);
    EXPECT_NEAR(moved["position"]["y"].get<double>(), 20.5, 1e-12);

    // A file that cannot be made is a failure of the run, reported under its name.
    const std::string unwritable = folder.at("no/such/dir");
    // The failure count covers the whole process, so its value is taken first and only later
    // failures are compared.
    const std::size_t failuresBefore = util::writeFailureCount();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(slam::writeKeyFrameJson(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), unwritable));
    const std::string errors = testing::internal::GetCapturedStderr();
    // Only the start is compared, since the reason after the colon comes from the system.
    EXPECT_EQ(errors.rfind("Vexolan ERROR: Could not write " + unwritable + ": ", 0), 0u) << errors;
    EXPECT_EQ(util::writeFailuresSince(failuresBefore), std::vector<std::string>{unwritable});
}

const char *const IDENTITY_ROWS = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

std::string tagFile(const std::string &elements) { return "[" + elements + "]"; }

// The text begins with {"id": which is six characters, so a one-digit id sits at offset 6. The
// cases that replace one character there rely on this layout.
std::string tag(int id, const std::string &rows = IDENTITY_ROWS, const std::string &family = "tag36h11") {
    return "{\"id\":" + std::to_string(id) + ",\"size\":0.2,\"family\":\"" + family + "\",\"tagToWorld\":" + rows + "}";
}

TEST(AprilTagJson, DefinitionsKeepFileOrderAndTheirPoses) {
    test_support::TemporaryFolder folder;
    // A quarter turn about z with the translation (1.5, 2, -3) in the last column. It takes (1, 0,
    // 0) to (0, 1, 0) and then to (1.5, 3, -3).
    const std::string turned = "[[0,-1,0,1.5],[1,0,0,2],[0,0,1,-3],[0,0,0,1]]";
    const std::string path = folder.write("tags.json", tagFile(tag(9, turned) + "," +
        "{\"id\":2.7,\"size\":true,\"family\":\"tag36h11\",\"tagToWorld\":" + IDENTITY_ROWS + "}"));
    const auto tags = slam::readAprilTagJson(path);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].id, 9);
    EXPECT_FLOAT_EQ(tags[0].size, 0.2f);
    EXPECT_EQ(tags[0].family, "tag36h11");
    EXPECT_EQ(tags[0].tagToWorld.position, Eigen::Vector3d(1.5, 2, -3));
    EXPECT_TRUE(tags[0].tagToWorld.transformPoint(Eigen::Vector3d(1, 0, 0)).isApprox(Eigen::Vector3d(1.5, 3, -3)));
    // A fractional id is cut to its whole part, 2.7 to 2, and a boolean size counts as a number,
    // true being 1.
    EXPECT_EQ(tags[1].id, 2);
    EXPECT_EQ(tags[1].size, 1.0f);
    EXPECT_TRUE(slam::readAprilTagJson(folder.write("empty.json", "[]")).empty());
    // A missing size raises an exception, whereas a missing matrix ends the process, as the cases
    // of the next test expect.
    EXPECT_THROW(slam::readAprilTagJson(folder.write("nosize.json",
                     tagFile("{\"id\":1,\"family\":\"x\",\"tagToWorld\":" + std::string(IDENTITY_ROWS) + "}"))),
        std::out_of_range);
}

// The messages are regular expressions, so literal brackets and plus signs are escaped and ".*"
// stands for the changing folder.
TEST(AprilTagJson, BadDefinitionsAreFatal) {
    struct Case {
        const char *name;
        std::string text;
        std::string message;
    };
    // Each entry breaks one rule. The last row must be exactly 0 0 0 1, so 1.0000001 fails, and
    // the rest must be a rotation without mirroring or scaling. Squaring 1e200 exceeds the largest
    // double, about 1.8e308, while 1e309 is already too large to parse. Ids are tried one past
    // each end of the 32-bit range.
    const std::vector<Case> cases = {
        {"bottom row", tagFile(tag(3, "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1.0000001]]")),
            "AprilTag with id=3 has invalid invalid tagToWorld transformation matrix!"},
        {"mirror", tagFile(tag(4, "[[1,0,0,0],[0,1,0,0],[0,0,-1,0],[0,0,0,1]]")),
            "AprilTag with id=4 has invalid invalid tagToWorld transformation matrix!"},
        {"scaled", tagFile(tag(4, "[[1.01,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]")),
            "AprilTag with id=4 has invalid invalid tagToWorld transformation matrix!"},
        // Huge entries overflow the checks to NaN, which must not pass them.
        {"huge entries", tagFile(tag(4, "[[1e200,0,0,0],[0,-1e200,0,0],[0,0,1e200,0],[0,0,0,1]]")),
            "AprilTag with id=4 has invalid invalid tagToWorld transformation matrix! \\(.*tags.json\\)"},
        {"overflowing translation", tagFile(tag(4, "[[1,0,0,1e309],[0,1,0,0],[0,0,1,0],[0,0,0,1]]")),
            "AprilTag file .*tags.json is not valid JSON"},
        {"id beyond int32", tagFile(tag(1).replace(6, 1, "2147483648")),
            "AprilTag \"id\" in .*tags.json is out of range: 2147483648"},
        {"id below int32", tagFile(tag(1).replace(6, 1, "-2147483649")), "is out of range: -2147483649"},
        {"huge fractional id", tagFile(tag(1).replace(6, 1, "1e300")), "is out of range: 1e\\+300"},
        {"size 0", tagFile(tag(1).replace(tag(1).find("0.2"), 3, "0")),
            "AprilTag with id=1 in .*tags.json has a size that is not a positive number"},
        {"negative size", tagFile(tag(1).replace(tag(1).find("0.2"), 3, "-0.2")), "not a positive number"},
        {"not JSON", "[{\"id\":", "AprilTag file .*tags.json is not valid JSON"},
        {"repeated id", tagFile(tag(5) + "," + tag(5)), "AprilTag with id=5 is defined multiple times in .*tags.json"},
        {"three rows", tagFile(tag(6, "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]")),
            "Vexolan ERROR: Json value of tagToWorld is not a 4x4 matrix of numbers"},
        {"short row", tagFile(tag(6, "[[1,0,0,0],[0,1,0],[0,0,1,0],[0,0,0,1]]")),
            "Vexolan ERROR: Json value of tagToWorld is not a 4x4 matrix of numbers"},
        {"text entry", tagFile(tag(6, "[[1,0,0,0],[0,1,0,0],[0,0,1,\"a\"],[0,0,0,1]]")),
            "Json value of tagToWorld is not a 4x4 matrix of numbers"},
        {"no matrix", tagFile("{\"id\":1,\"size\":1,\"family\":\"f\"}"), "Json has no key: tagToWorld"},
        {"not an array", "{}", "must hold an array of objects"},
        {"family not text", tagFile(tag(1).replace(tag(1).find("\"tag36h11\""), 10, "7")),
            "AprilTag \"family\" in .* must be a string"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TemporaryFolder folder;
        const std::string path = folder.write("tags.json", c.text);
        // The statement runs in a child process, so the expected exit does not stop the remaining
        // cases.
        EXPECT_DEATH(slam::readAprilTagJson(path), c.message);
    }
    EXPECT_DEATH(slam::readAprilTagJson("/nonexistent/tags.json"), "Cannot open file: /nonexistent/tags.json");
}

TEST(AprilTagJson, AnExactRotationWithAnyTranslationPasses) {
    test_support::TemporaryFolder folder;
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    nlohmann::json rows = nlohmann::json::array();
    // Translations of 1e300 to 3e300 would overflow if squared, so this passes only when the
    // rotation check leaves the last column out.
    for (int r = 0; r < 3; ++r) rows.push_back({rotation(r, 0), rotation(r, 1), rotation(r, 2), 1e300 * (r + 1)});
    rows.push_back({0, 0, 0, 1});
    // The explicit array call makes the outer level a list holding one object, which is the shape
    // the reader demands.
    nlohmann::json file = nlohmann::json::array({{{"id", 1}, {"size", 0.5}, {"family", "tag36h11"}, {"tagToWorld", rows}}});
    const auto tags = slam::readAprilTagJson(folder.write("tags.json", file.dump()));
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_TRUE(tags[0].tagToWorld.rotationMatrix().isApprox(rotation, 1e-12));
}

} // namespace
