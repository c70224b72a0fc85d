// The files a SLAM run saves at its end (the map in its forms, the key frames,
// the mesh) replace the files there before only once written whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "reconstruction/mesh.hpp"
#include "slam/map.hpp"
#include "slam/map_exports.hpp"
#include "slam/map_file.hpp"
#include "test/slam/small_map.hpp"
#include "test/support/temporary_folder.hpp"
#include "util/file_output.hpp"

namespace {

// Far below every "new" file of the cases, and applied only to the saves cut short.
constexpr rlim_t FILE_SIZE_LIMIT_BYTES = 4096;

// Every file of the folder by name, with its bytes: a partial file left behind,
// or an earlier file changed, shows as a difference.
std::map<std::string, std::string> folderContent(const std::string &folder) {
    std::map<std::string, std::string> content;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream stream(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << stream.rdbuf();
        content[entry.path().filename().string()] = bytes.str();
    }
    return content;
}

// Names the files that differ rather than printing their bytes.
void expectSameFiles(const std::map<std::string, std::string> &actual,
    const std::map<std::string, std::string> &expected) {
    const auto names = [](const std::map<std::string, std::string> &files) {
        std::vector<std::string> result;
        for (const auto &file : files) result.push_back(file.first);
        return result;
    };
    EXPECT_EQ(names(actual), names(expected));
    for (const auto &file : expected) {
        const auto found = actual.find(file.first);
        if (found != actual.end()) EXPECT_TRUE(found->second == file.second) << file.first << " differs";
    }
}

// Runs the body in a child process under the file-size limit and returns its exit
// status (100 + the signal when one ended it): the limit must not reach the test
// runner. SIGXFSZ is ignored as the main program ignores it, so a write past the
// limit fails with EFBIG instead of ending the process.
template <class Body>
int underFileSizeLimit(Body body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{FILE_SIZE_LIMIT_BYTES, FILE_SIZE_LIMIT_BYTES};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

const slam::Map &smallMap() {
    static const std::unique_ptr<slam::Map> map = slam_test::buildSmallMap({});
    return *map;
}

// Every file it gives is far beyond the limit: 3000 map points, 60 key frames.
const slam::Map &largeMap() {
    static const std::unique_ptr<slam::Map> map = [] {
        slam_test::SmallMapOptions options;
        options.keyFrames = 60;
        options.pointsPerKeyFrame = 50;
        options.seed = 7;
        return slam_test::buildSmallMap(options);
    }();
    return *map;
}

reconstruction::Mesh mesh(int vertexCount, int pageSide) {
    reconstruction::Mesh mesh;
    for (int i = 0; i < vertexCount; ++i) mesh.positions.emplace_back(0.001f * i, 1.0f + 0.5f * i, -2.0f);
    mesh.faces = {{0, 1, 2}};
    if (pageSide > 0) {
        // Noise does not compress: the PNG stays about as large as the page.
        cv::Mat page(pageSide, pageSide, CV_8UC3);
        cv::RNG random(pageSide);
        random.fill(page, cv::RNG::UNIFORM, 0, 256);
        mesh.textures = {page};
        mesh.faceTextureIds = {0};
    }
    return mesh;
}

struct SaveCase {
    const char *name;
    // Saves into the folder the small ("earlier") or the large ("new") content.
    std::function<void(const std::string &folder, bool large)> save;
    // The files reported when the large save is cut short, in order.
    std::vector<std::string> failing;
    // The binary map among them, which must still load; empty for none.
    std::string binaryMap;
};

std::vector<SaveCase> saveCases() {
    const auto mapTo = [](const char *name) {
        return [name](const std::string &folder, bool large) {
            slam::saveMap(large ? largeMap() : smallMap(), folder + "/" + name);
        };
    };
    // The earlier mesh is a textured triangle when the new one is textured, else a plain one.
    const auto meshTo = [](int largeVertexCount, int largePageSide) {
        return [=](const std::string &folder, bool large) {
            const reconstruction::Mesh saved =
                large ? mesh(largeVertexCount, largePageSide) : mesh(3, largePageSide > 0 ? 2 : 0);
            saved.writeObj(folder + "/m.obj");
        };
    };
    return {
        {"binary map", mapTo("map.bin"), {"map.bin"}, "map.bin"},
        // The second file is written although the first could not be.
        {"cloud and binary map", mapTo("map._"), {"map.pcd", "map.bin"}, "map.bin"},
        {"text cloud", mapTo("map.ply"), {"map.ply"}, ""},
        {"key frames",
            [](const std::string &folder, bool large) {
                slam::writeKeyFrameJson(large ? largeMap() : smallMap(), Eigen::Matrix4d::Identity(),
                    Eigen::Matrix4d::Identity(), folder + "/key_frames.jsonl");
            },
            {"key_frames.jsonl"}, ""},
        {"untextured mesh", meshTo(3000, 0), {"m.obj"}, ""},
        // A page that cannot be written keeps the earlier OBJ and material file too.
        {"mesh with a large page", meshTo(3, 64), {"m_0.png", "m.obj"}, ""},
        // And an OBJ that cannot be written keeps the earlier pages.
        {"textured mesh with a large OBJ", meshTo(3000, 3), {"m.obj"}, ""},
    };
}

TEST(SavedFiles, ASaveCutShortLeavesTheEarlierFilesAsTheyWereAndIsReported) {
    for (const SaveCase &c : saveCases()) {
        SCOPED_TRACE(c.name);
        test_support::TemporaryFolder folder;
        c.save(folder.path(), false);
        const auto earlier = folderContent(folder.path());
        ASSERT_FALSE(earlier.empty());

        std::vector<std::string> expected;
        for (const std::string &name : c.failing) expected.push_back(folder.at(name));
        const std::size_t failuresBefore = util::writeFailureCount();
        const int status = underFileSizeLimit([&] {
            c.save(folder.path(), true);
            const std::vector<std::string> reported = util::writeFailuresSince(failuresBefore);
            if (reported == expected) return 0;
            for (const std::string &path : reported) std::fprintf(stderr, "reported: %s\n", path.c_str());
            return 1;
        });
        EXPECT_EQ(status, 0) << "1: other files were reported than expected; above 100: ended by a signal";
        const auto after = folderContent(folder.path());
        expectSameFiles(after, earlier);

        // A truncated map would end the test at its load.
        if (!c.binaryMap.empty() && after == earlier) {
            auto loaded = slam::Map::build();
            slam::loadMap(*loaded, folder.at(c.binaryMap));
            EXPECT_EQ(loaded->keyFrameCount(), smallMap().keyFrameCount());
            EXPECT_EQ(loaded->mapPointCount(), smallMap().mapPointCount());
        }
    }
}

TEST(SavedFiles, SavingOverAnEarlierSaveGivesTheNewContentAlone) {
    for (const SaveCase &c : saveCases()) {
        SCOPED_TRACE(c.name);
        test_support::TemporaryFolder fresh;
        c.save(fresh.path(), true);
        test_support::TemporaryFolder resaved;
        c.save(resaved.path(), false);
        const auto earlier = folderContent(resaved.path());
        const std::size_t failuresBefore = util::writeFailureCount();
        c.save(resaved.path(), true);
        EXPECT_EQ(util::writeFailureCount(), failuresBefore);
        EXPECT_TRUE(folderContent(resaved.path()) != earlier);
        expectSameFiles(folderContent(resaved.path()), folderContent(fresh.path()));
    }
    // The binary map on disk is what the writer gives, byte for byte.
    test_support::TemporaryFolder folder;
    slam::saveMap(largeMap(), folder.at("map.bin"));
    std::ostringstream written;
    ASSERT_TRUE(slam::writeBinaryMap(largeMap(), written, true));
    EXPECT_TRUE(folderContent(folder.path()).at("map.bin") == written.str());
}

TEST(SavedFiles, AFileThatCannotBeMadeIsReportedAndTheOtherStillWritten) {
    test_support::TemporaryFolder folder;
    // A folder where the cloud file would go: the cloud fails, the binary map is written.
    std::filesystem::create_directory(folder.at("map.pcd"));
    const std::size_t failuresBefore = util::writeFailureCount();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(slam::saveMap(smallMap(), folder.at("map._")));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(util::writeFailuresSince(failuresBefore), std::vector<std::string>{folder.at("map.pcd")});
    EXPECT_EQ(errors.rfind("Vexolan ERROR: Could not write " + folder.at("map.pcd") + ": ", 0), 0u) << errors;
    auto loaded = slam::Map::build();
    slam::loadMap(*loaded, folder.at("map.bin"));
    EXPECT_EQ(loaded->keyFrameCount(), smallMap().keyFrameCount());
}

} // namespace
