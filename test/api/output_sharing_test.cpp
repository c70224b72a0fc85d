/*
 * Checks that two outputs of one run are refused when their paths lead to the same file, and that
 * outputs which merely look alike are let through. A table drives the first test: each row sets up
 * its files and links in a fresh temporary folder, puts the textured mesh's own files before the
 * row's outputs, and compares the refusal with the expected text. The other two tests go through
 * api::checkSettings, where the outputs come from the settings alone. They also pin which files
 * api::slamOutputFiles lists as SLAM, the mesh and its textures are switched on or off.
 */
#include "api/output_sharing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "api/vio_builder.hpp"
#include "test/api/check_fixtures.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;

using Outputs = std::vector<std::pair<std::string, std::string>>;

using test_support::filledIn;
using test_support::refusal;

// Rows fill these fields by position, so a new field belongs at the end, with a default, as
// `texturedMesh` has; that lets rows without a mesh leave it out. `make` is a plain function
// pointer, so a lambda given for it can capture nothing and gets the folder as its argument. Paths
// carry the {folder} placeholder because the real folder is made only when the row runs.
struct SharingCase {
    // Shown with a failure of the row; without it the rows, which all run inside one test, could
    // not be told apart.
    const char *name;
    // Makes the places in the test's folder.
    void (*make)(const test_support::TemporaryFolder &);
    // (key, path), with {folder} for the test's folder.
    Outputs outputs;
    // The recording folder, or empty.
    const char *recording;
    // The refusal, with {folder}; empty when the outputs are fine.
    const char *refusal;
    // The OBJ of a textured mesh, with {folder}, whose files come first among
    // the outputs; empty for none.
    const char *texturedMesh = "";
};

// For rows whose files do not exist yet: the verdict then has to come from the paths, as there is
// no file to look at.
void nothing(const test_support::TemporaryFolder &) {}

void earlierOutput(const test_support::TemporaryFolder &folder) { folder.write("out", "earlier\n"); }

// c is a link to the folder a/b.
void linkedFolder(const test_support::TemporaryFolder &folder) {
    // Both levels are needed: with c leading to a/b, the path c/../out means a/out to the system
    // but plain out when ".." is taken by name. The two ".." rows below tell these readings apart.
    fs::create_directories(folder.at("a/b"));
    // The target is relative, and a link's target is read from the folder that holds the link, so
    // it works wherever the temporary folder lies.
    fs::create_symlink("a/b", folder.at("c"));
}

// Where two listed outputs clash, the earlier one is refused and the later one is named as the
// other writer, so the order within a row matters. A recording or a texture page is instead named
// as the other writer, whatever the order. The ending "as <path>" is expected only when the other
// writer spells the path differently: {folder}/link against {folder}/out has it, {folder}/out
// twice does not.
const SharingCase sharingCases[] = {
    {"an existing file by one name", earlierOutput, {{"mapSavePath", "{folder}/out"}, {"-o", "{folder}/out"}}, "",
        "mapSavePath: cannot write {folder}/out: -o writes that file too"},
    {"a new file by one name", nothing, {{"mapSavePath", "{folder}/out"}, {"keyFrameOutputPath", "{folder}/out"}}, "",
        "mapSavePath: cannot write {folder}/out: keyFrameOutputPath writes that file too"},
    {"a symbolic link",
        [](const test_support::TemporaryFolder &folder) {
            earlierOutput(folder);
            fs::create_symlink("out", folder.at("link"));
        },
        {{"keyFrameOutputPath", "{folder}/link"}, {"-o", "{folder}/out"}}, "",
        "keyFrameOutputPath: cannot write {folder}/link: -o writes that file too, as {folder}/out"},
    {"a dangling link to the file another output makes",
        [](const test_support::TemporaryFolder &folder) {
            fs::create_directories(folder.at("real"));
            // The folder real exists but real/out does not, so the link dangles. Opening it for
            // writing would still create real/out, the very file the other output names.
            fs::create_symlink("real/out", folder.at("link"));
        },
        {{"mapSavePath", "{folder}/real/out"}, {"-o", "{folder}/link"}}, "",
        "mapSavePath: cannot write {folder}/real/out: -o writes that file too, as {folder}/link"},
    {"a hard link",
        [](const test_support::TemporaryFolder &folder) {
            earlierOutput(folder);
            // Unlike a symbolic link, a hard link has no target to follow: resolving both paths
            // still leaves two different names, and only the identity of the file shows that they
            // are one. The file must therefore exist before this call.
            fs::create_hard_link(folder.at("out"), folder.at("hard"));
        },
        {{"mapSavePath", "{folder}/hard"}, {"-o", "{folder}/out"}}, "",
        "mapSavePath: cannot write {folder}/hard: -o writes that file too, as {folder}/out"},
    // The system takes ".." from where a linked folder really is.
    {"\"..\" after a linked folder",
        linkedFolder,
        {{"mapSavePath", "{folder}/c/../out"}, {"keyFrameOutputPath", "{folder}/a/out"}}, "",
        "mapSavePath: cannot write {folder}/c/../out: keyFrameOutputPath writes that file too, as {folder}/a/out"},
    {"\"..\" taken by name is another file",
        linkedFolder,
        {{"mapSavePath", "{folder}/c/../out"}, {"keyFrameOutputPath", "{folder}/out"}}, "", ""},
    {"one FIFO",
        [](const test_support::TemporaryFolder &folder) { ASSERT_EQ(mkfifo(folder.at("fifo").c_str(), 0600), 0); },
        {{"mapSavePath", "{folder}/fifo"}, {"-o", "{folder}/fifo"}}, "",
        "mapSavePath: cannot write {folder}/fifo: -o writes that file too"},
    {"/dev/null, by its name and through a link",
        [](const test_support::TemporaryFolder &folder) { fs::create_symlink("/dev/null", folder.at("null")); },
        {{"mapSavePath", "/dev/null"}, {"keyFrameOutputPath", "{folder}/null"}, {"-o", "/dev/null"}}, "", ""},
    {"distinct files in one folder", earlierOutput,
        {{"mapSavePath", "{folder}/map.bin"}, {"keyFrameOutputPath", "{folder}/frames.json"}, {"-o", "{folder}/out"}},
        "", ""},
    {"data.jsonl of a recording folder still to be made", nothing, {{"-o", "{folder}/rec/data.jsonl"}},
        "{folder}/rec",
        "-o: cannot write {folder}/rec/data.jsonl: the recording into {folder}/rec writes that file too"},
    {"a video stream of the recording through a link",
        [](const test_support::TemporaryFolder &folder) {
            fs::create_directories(folder.at("rec"));
            // The recording folder is there but the video file is not, so the clash has to be
            // found from the name that the recording would write.
            fs::create_symlink("rec/data2.mkv", folder.at("video"));
        },
        {{"mapSavePath", "{folder}/video"}}, "{folder}/rec",
        "mapSavePath: cannot write {folder}/video: the recording into {folder}/rec writes that file too, as "
        "{folder}/rec/data2.mkv"},
    // data.jsonl is written in place, through every name it has.
    {"a hard link to the recording's data.jsonl",
        [](const test_support::TemporaryFolder &folder) {
            folder.write("rec/data.jsonl", "earlier\n");
            fs::create_hard_link(folder.at("rec/data.jsonl"), folder.at("lines"));
        },
        {{"-o", "{folder}/lines"}}, "{folder}/rec",
        "-o: cannot write {folder}/lines: the recording into {folder}/rec writes that file too, as "
        "{folder}/rec/data.jsonl"},
    {"files the recorder does not write in its folder", nothing,
        {{"mapSavePath", "{folder}/rec/map.bin"}, {"-o", "{folder}/rec/out.jsonl"}}, "{folder}/rec", ""},
    {"a textured mesh's material", nothing, {{"-o", "{folder}/m.mtl"}}, "",
        "meshOutputPath: cannot write {folder}/m.mtl: -o writes that file too", "{folder}/m.obj"},
    {"a texture page still to be made", nothing, {{"-o", "{folder}/m_12.png"}}, "",
        "-o: cannot write {folder}/m_12.png: meshOutputPath writes that file too", "{folder}/m.obj"},
    {"a texture page through a link to it",
        [](const test_support::TemporaryFolder &folder) { fs::create_symlink("m_0.png", folder.at("page")); },
        {{"-o", "{folder}/page"}}, "",
        "-o: cannot write {folder}/page: meshOutputPath writes that file too, as {folder}/m_0.png", "{folder}/m.obj"},
    {"a texture page in the mesh's folder through a linked folder", linkedFolder, {{"-o", "{folder}/a/b/m_3.png"}},
        "", "-o: cannot write {folder}/a/b/m_3.png: meshOutputPath writes that file too, as {folder}/c/m_3.png",
        "{folder}/c/m.obj"},
    // A page of an earlier run is replaced where its link leads.
    {"an earlier texture page that links to another output",
        [](const test_support::TemporaryFolder &folder) {
            earlierOutput(folder);
            // The reverse of the row with `page`: here the page itself is the link, and the other
            // output is the plain file it leads to.
            fs::create_symlink("out", folder.at("m_1.png"));
        },
        {{"-o", "{folder}/out"}}, "", "-o: cannot write {folder}/out: meshOutputPath writes that file too, as "
                                      "{folder}/m_1.png",
        "{folder}/m.obj"},
    {"the files of an earlier textured mesh",
        [](const test_support::TemporaryFolder &folder) {
            // Files left by an earlier run must not count as a clash by themselves, or the same
            // settings could not be run twice.
            for (const char *name : {"m.obj", "m.mtl", "m_0.png", "m_1.png"}) folder.write(name, "earlier\n");
        },
        {{"-o", "{folder}/out"}}, "", "", "{folder}/m.obj"},
    {"names beside a textured mesh that no page takes", nothing,
        {{"-o", "{folder}/m_x.png"}, {"keyFrameOutputPath", "{folder}/m_1.jpg"}, {"-displayPath", "{folder}/video.png"},
            {"mapSavePath", "{folder}/sub/m_1.png"}},
        "", "", "{folder}/m.obj"},
};

// The settings of a run with SLAM and, with `texturedMesh`, the textured mesh.
odometry::Parameters meshParameters(const std::string &texturedMesh) {
    odometry::Parameters parameters;
    if (texturedMesh.empty()) return parameters;
    // All the switches matter: with SLAM or the mesh off the mesh path yields no files, and
    // without textures it yields the OBJ alone, so the rows about materials and pages would test
    // nothing.
    parameters.slam.useSlam = true;
    parameters.slam.meshEnabled = true;
    parameters.slam.meshTextures = true;
    parameters.slam.meshOutputPath = texturedMesh;
    return parameters;
}

TEST(OutputSharing, OutputsThatLeadToOneFileAreRefused) {
    for (const SharingCase &check : sharingCases) {
        SCOPED_TRACE(check.name);
        // Made inside the loop, so that each row starts with an empty folder and names such as out
        // or link can be reused from row to row.
        test_support::TemporaryFolder folder;
        check.make(folder);
        const odometry::Parameters parameters = meshParameters(filledIn(check.texturedMesh, folder.path()));
        // The mesh's files go in first, which decides who is refused. With {folder}/m.obj the list
        // starts with m.obj and m.mtl; when -o then adds m.mtl, the earlier meshOutputPath is
        // refused and -o is named. Texture pages are not in this list, so the check also gets the
        // parameters.
        Outputs outputs = api::slamOutputFiles(parameters.slam);
        for (const auto &[key, path] : check.outputs) outputs.emplace_back(key, filledIn(path, folder.path()));
        // An empty text stands for outputs that must be accepted; it is turned into nullopt below,
        // which is what `refusal` gives when nothing is refused.
        const std::string expected = filledIn(check.refusal, folder.path());
        EXPECT_EQ(refusal([&] {
            api::checkDistinctOutputs(outputs, filledIn(check.recording, folder.path()), parameters);
        }),
            expected.empty() ? std::nullopt : std::optional<std::string>(expected));
    }
}

TEST(OutputSharing, TheSettingsRefuseTheMapAndKeyFramesInOneFile) {
    test_support::TemporaryFolder folder;
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    // "<base>._" writes <base>.pcd and <base>.bin.
    parameters.slam.mapSavePath = folder.at("room._");
    // Clashes with the second of the two files that "room._" stands for. The refusal is expected
    // to name that file, room.bin, and not the setting as it was written.
    parameters.slam.keyFrameOutputPath = folder.at("room.bin");
    EXPECT_EQ(refusal([&] { api::checkSettings(parameters, std::nullopt); }),
        "mapSavePath: cannot write " + folder.at("room.bin") + ": keyFrameOutputPath writes that file too");
    parameters.slam.keyFrameOutputPath = folder.at("room.json");
    EXPECT_EQ(refusal([&] { api::checkSettings(parameters, std::nullopt); }), std::nullopt);
    // Without the mesh, its path writes nothing.
    parameters.slam.meshOutputPath = folder.at("room.json");
    // The mesh path equals the key frame path here, so listing it by mistake would show up as a
    // further entry. The map's two files share one key and come before the key frames.
    EXPECT_EQ(api::slamOutputFiles(parameters.slam),
        (Outputs{{"mapSavePath", folder.at("room.pcd")}, {"mapSavePath", folder.at("room.bin")},
            {"keyFrameOutputPath", folder.at("room.json")}}));
    // The paths all stay set; switching SLAM off is enough to empty the list.
    parameters.slam.useSlam = false;
    EXPECT_EQ(api::slamOutputFiles(parameters.slam), Outputs{});
}

TEST(OutputSharing, TheSettingsRefuseKeyFramesAsATexturedMeshsPage) {
    test_support::TemporaryFolder folder;
    odometry::Parameters parameters = meshParameters(folder.at("room.obj"));
    // Has the form of a page of room.obj: the mesh's base name, an underscore, a number and .png.
    parameters.slam.keyFrameOutputPath = folder.at("room_2.png");
    EXPECT_EQ(refusal([&] { api::checkSettings(parameters, std::nullopt); }),
        "keyFrameOutputPath: cannot write " + folder.at("room_2.png") + ": meshOutputPath writes that file too");
    // The OBJ and its material are listed but no page is, so the refusal above cannot come from
    // comparing the entries of this list with each other.
    EXPECT_EQ(api::slamOutputFiles(parameters.slam),
        (Outputs{{"keyFrameOutputPath", folder.at("room_2.png")}, {"meshOutputPath", folder.at("room.obj")},
            {"meshOutputPath", folder.at("room.mtl")}}));
    // Without textures the mesh writes its OBJ alone.
    parameters.slam.meshTextures = false;
    // The same key frame path is now accepted: room_2.png is reserved only while the mesh has
    // textures.
    EXPECT_EQ(refusal([&] { api::checkSettings(parameters, std::nullopt); }), std::nullopt);
    EXPECT_EQ(api::slamOutputFiles(parameters.slam),
        (Outputs{{"keyFrameOutputPath", folder.at("room_2.png")}, {"meshOutputPath", folder.at("room.obj")}}));
}

} // namespace
