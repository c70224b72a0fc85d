/*
 * Writes meshes and texture pages into temporary folders and reads the results back as lines,
 * bytes or decoded images. Expected lines are literal, so a change in number format, line order or
 * file naming shows up here. Two kinds of failure are kept apart: an unsupported pixel type ends
 * the process, while a file that cannot be written makes the call return false and is recorded and
 * reported under its path.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/imgcodecs.hpp>

#include "reconstruction/mesh.hpp"
#include "reconstruction/texture_png.hpp"
#include "test/support/temporary_folder.hpp"
#include "util/file_output.hpp"
#include "util/system.hpp"

namespace reconstruction {
namespace {

// The line breaks are dropped, so the result cannot tell whether the last line was ended. A file
// that does not open gives an empty list.
std::vector<std::string> readLines(const std::string &path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::string readBytes(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Runs the test body in another working folder and returns to the old one afterwards.
class WorkingFolder {
public:
    // getcwd with a null buffer allocates the string itself, so this object owns it and the
    // destructor must release it with free. The working folder belongs to the whole process, which
    // is why the change is limited to a scope.
    explicit WorkingFolder(const std::string &path) : previous(::getcwd(nullptr, 0)) {
        EXPECT_EQ(::chdir(path.c_str()), 0);
    }
    ~WorkingFolder() {
        // previous is null when getcwd failed; there is then nowhere to return to, and free
        // accepts the null.
        if (previous) {
            EXPECT_EQ(::chdir(previous), 0);
        }
        std::free(previous);
    }

private:
    char *previous;
};

Mesh triangleMesh() {
    Mesh mesh;
    // 1234567 has more than six significant digits, so it shows the default stream precision: the
    // OBJ holds 1.23457e+06.
    mesh.positions = {{0.5f, -1.25f, 1234567.0f}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}};
    return mesh;
}

TEST(MeshExportTest, UntexturedMeshWritesOnlyTheObj) {
    test_support::TemporaryFolder folder;
    Mesh mesh = triangleMesh();
    mesh.faces.push_back({2, 1, 0});
    mesh.writeObj(folder.at("plain.obj"));
    // OBJ indices count from 1, so the face {0, 1, 2} is written as "f 1 2 3".
    EXPECT_EQ(readLines(folder.at("plain.obj")),
              (std::vector<std::string>{"v 0.5 -1.25 1.23457e+06", "v 1 0 0", "v 0 1 0", "f 1 2 3", "f 3 2 1"}));
    EXPECT_FALSE(util::fileExists(folder.at("plain.mtl")));
    // Looks at the raw bytes because readLines gives the same lines with or without a final line
    // break.
    EXPECT_EQ(readBytes(folder.at("plain.obj")).back(), '\n');
}

TEST(MeshExportTest, PositionsWithoutFacesGiveVertexLinesOnly) {
    test_support::TemporaryFolder folder;
    Mesh mesh;
    mesh.positions = {{1, 2, 3}};
    // The normal and the uv are written although no face refers to them.
    mesh.normals = {{0, 0, 1}};
    mesh.uvs = {{0.25f, 0.75f}};
    mesh.writeObj(folder.at("points.obj"));
    EXPECT_EQ(readLines(folder.at("points.obj")), (std::vector<std::string>{"v 1 2 3", "vn 0 0 1", "vt 0.25 0.75"}));
}

TEST(MeshExportTest, FaceCornersNameTheirAttributes) {
    struct Case {
        bool uvs;
        bool normals;
        std::string line;
    };
    // A corner is position/uv/normal, each counted from 1. Without uvs the middle place stays
    // empty, which gives the double slash.
    const std::vector<Case> cases{{true, false, "f 1/4 2/5 3/6"}, {false, true, "f 1//1 2//1 3//1"}, {true, true, "f 1/4/1 2/5/1 3/6/1"}};
    for (const Case &c : cases) {
        test_support::TemporaryFolder folder;
        Mesh mesh = triangleMesh();
        if (c.uvs) {
            // Six uvs make the indices 3 to 5 valid and different from the position indices, so a
            // mix-up of the two would show: they come out as 4, 5 and 6.
            mesh.uvs.assign(6, Eigen::Vector2f(0, 0));
            mesh.faceUvs = {{3, 4, 5}};
        }
        if (c.normals) {
            mesh.normals = {{0, 0, 1}};
            mesh.faceNormals = {{0, 0, 0}};
        }
        mesh.writeObj(folder.at("m.obj"));
        EXPECT_EQ(readLines(folder.at("m.obj")).back(), c.line);
    }
}

TEST(MeshExportTest, TexturedMeshWritesMaterialsAndPagesBesideTheObj) {
    test_support::TemporaryFolder folder;
    Mesh mesh = triangleMesh();
    mesh.faces.push_back({0, 2, 1});
    mesh.faceTextureIds = {1, 1};
    cv::Mat atlas(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
    // Both faces use page 1 and page 0 is empty. The OBJ still names texture0, with no faces after
    // it, but neither a material nor a PNG is written for it.
    mesh.textures = {cv::Mat(), atlas};
    {
        // Neither out nor out/meshes exists yet, so writeObj has to create both. The block ends
        // before the checks, so they run with the old working folder restored.
        WorkingFolder inFolder(folder.path());
        mesh.writeObj("out/meshes/scan.obj");
    }

    EXPECT_TRUE(util::isDirectory(folder.at("out/meshes")));
    EXPECT_EQ(readLines(folder.at("out/meshes/scan.obj")),
              (std::vector<std::string>{"mtllib scan.mtl", "v 0.5 -1.25 1.23457e+06", "v 1 0 0", "v 0 1 0",
                                        "usemtl texture0", "usemtl texture1", "f 1 2 3", "f 1 3 2"}));
    // map_Kd holds the bare file name, without out/meshes, because the page lies beside the MTL.
    EXPECT_EQ(readLines(folder.at("out/meshes/scan.mtl")),
              (std::vector<std::string>{"newmtl texture1", "Ka 1.000 1.000 1.000", "Kd 1.000000 1.000000 1.000000",
                                        "Tr 1.000000", "illum 1", "Ns 0.000000", "map_Kd scan_1.png"}));
    EXPECT_FALSE(util::fileExists(folder.at("out/meshes/scan_0.png")));
    const cv::Mat back = cv::imread(folder.at("out/meshes/scan_1.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_8UC3);
    // NORM_INF is the largest difference of any sample, so 0 means that the pages are identical.
    EXPECT_EQ(cv::norm(back, atlas, cv::NORM_INF), 0.0);
}

TEST(MeshExportTest, NamesComeFromTheLastDotOfTheFileName) {
    test_support::TemporaryFolder folder;
    Mesh mesh = triangleMesh();
    mesh.faceTextureIds = {0};
    mesh.textures = {cv::Mat(1, 1, CV_8UC1, cv::Scalar(7))};
    // Only the part after the last dot is cut, leaving "a.b" as the stem for the MTL and the page.
    // The name "mesh" below has no dot and is its own stem.
    mesh.writeObj(folder.at("a.b.obj"));
    EXPECT_EQ(readLines(folder.at("a.b.obj")).front(), "mtllib a.b.mtl");
    EXPECT_TRUE(util::fileExists(folder.at("a.b_0.png")));
    // Without a directory part the files land in the working folder.
    {
        WorkingFolder inFolder(folder.path());
        mesh.writeObj("mesh");
    }
    EXPECT_EQ(readLines(folder.at("mesh")).front(), "mtllib mesh.mtl");
    EXPECT_TRUE(util::fileExists(folder.at("mesh.mtl")));
    EXPECT_TRUE(util::fileExists(folder.at("mesh_0.png")));
}

TEST(MeshExportTest, PagesKeepTheirSamples) {
    test_support::TemporaryFolder folder;
    cv::Mat grey16(2, 2, CV_16UC1, cv::Scalar(0x1234));
    // A single differing pixel in the last place, with two different bytes, reveals swapped bytes
    // as well as misplaced samples.
    grey16.at<std::uint16_t>(1, 1) = 0xBEEF;
    cv::Mat grey8(3, 1, CV_8UC1, cv::Scalar(99));
    cv::Mat bgra(1, 2, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    for (const cv::Mat &page : {grey16, grey8, bgra}) {
        const std::string path = folder.at("page.png");
        writeTexturePng(page, path);
        const cv::Mat back = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(back.type(), page.type());
        EXPECT_EQ(cv::norm(back, page, cv::NORM_INF), 0.0);
    }
    // PNG keeps 16-bit samples high byte first, as a raw decode shows.
    writeTexturePng(grey16, folder.at("deep.png"));
    std::vector<unsigned char> raw;
    unsigned width = 0;
    unsigned height = 0;
    ASSERT_EQ(lodepng::decode(raw, width, height, folder.at("deep.png"), LCT_GREY, 16), 0u);
    // Four pixels of two bytes each. Pixel (1, 1) is the last one, at bytes 6 and 7.
    ASSERT_EQ(raw.size(), 8u);
    EXPECT_EQ(raw[0], 0x12);
    EXPECT_EQ(raw[1], 0x34);
    EXPECT_EQ(raw[6], 0xBE);
    EXPECT_EQ(raw[7], 0xEF);
}

TEST(MeshExportTest, UnsupportedPagesAreFatal) {
    test_support::TemporaryFolder folder;
    // EXPECT_DEATH runs the call in a child process, so the test itself survives, and matches the
    // text against what the child wrote to stderr.
    EXPECT_DEATH(writeTexturePng(cv::Mat(2, 2, CV_32FC1), folder.at("f.png")), "Vexolan ERROR: unsupported image type");
    Mesh mesh = triangleMesh();
    mesh.faceTextureIds = {0};
    mesh.textures = {cv::Mat(2, 2, CV_32FC1)};
    EXPECT_DEATH(mesh.writeObj(folder.at("m.obj")), "Vexolan ERROR: unsupported image type");
}

// A file that cannot be written is a failure of the run, reported under its
// name, and never ends the process: the rest of the shut-down goes on.
TEST(MeshExportTest, FilesThatCannotBeWrittenAreReportedFailures) {
    struct Case {
        const char *name;
        // Prepares the folder and writes; returns the write's result.
        std::function<bool(const test_support::TemporaryFolder &)> write;
        const char *reported;
        const char *reason;
    };
    const std::vector<Case> cases{
        {"a folder in place of the OBJ",
            [](const test_support::TemporaryFolder &folder) {
                // A folder that already has the OBJ's name makes opening the file fail, although
                // its parent is fine.
                EXPECT_TRUE(util::makeDirectories(folder.at("mesh.obj")));
                return triangleMesh().writeObj(folder.at("mesh.obj"));
            },
            "mesh.obj", "Is a directory"},
        {"a file in place of the OBJ's folder",
            [](const test_support::TemporaryFolder &folder) {
                // The temporary stream closes at the end of this statement, so the plain file
                // exists before writeObj tries to make a folder beneath it.
                std::ofstream(folder.at("file")) << "x";
                return triangleMesh().writeObj(folder.at("file/sub/m.obj"));
            },
            "file/sub/m.obj", "cannot create the folder "},
        {"a page in a missing folder",
            [](const test_support::TemporaryFolder &folder) {
                // Unlike writeObj, writeTexturePng does not create the folder, so the open itself
                // fails.
                return writeTexturePng(cv::Mat(2, 2, CV_8UC1), folder.at("missing/f.png"));
            },
            "missing/f.png", "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TemporaryFolder folder;
        // The count runs on through the process and each case adds to it, so only the failures
        // after this point are compared.
        const std::size_t failuresBefore = util::writeFailureCount();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.write(folder));
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(util::writeFailuresSince(failuresBefore), std::vector<std::string>{folder.at(c.reported)});
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The reason may stand anywhere after it.
        EXPECT_EQ(errors.rfind("Vexolan ERROR: Could not write " + folder.at(c.reported) + ": ", 0), 0u) << errors;
        EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    }
}

} // namespace
} // namespace reconstruction
