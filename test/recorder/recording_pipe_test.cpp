#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recorder/recorder.hpp"
#include "recorder/recording_pipe.hpp"
#include "recorder/video_recorder.hpp"
#include "test/recorder/recorder_fixtures.hpp"
#include "util/file_output.hpp"
#include "util/system.hpp"

namespace {

using test_support::readBytes;
using test_support::readLines;
using test_support::StandInEncoder;
using test_support::TemporaryFolder;
using vexolan::ColorFormat;

using Arguments = std::vector<std::string>;

// The arguments that describe the raw input. Their order matters: ffmpeg applies options to the
// next file named, so format, size and rate must come before "-i -", where "-" is standard input.
Arguments inputPart(const std::string &pixelFormat, const std::string &size, const std::string &fps) {
    return {"-y", "-f", "rawvideo", "-hide_banner", "-loglevel", "error", "-nostats", "-pix_fmt", pixelFormat, "-s",
        size, "-r", fps, "-i", "-"};
}

// Takes the first list by value, so the caller's list stays as it was and can be used again.
Arguments concat(Arguments a, const Arguments &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The index counts from 0 and the name from 1, with the number left out for the first stream:
// index 1 gives data2 and index 2 gives data3.
TEST(RecordingPipeTest, StreamFilesAreNumberedFromTheSecond) {
    EXPECT_EQ(recorder::videoStreamPath("/r/data", 0, "mkv"), "/r/data.mkv");
    EXPECT_EQ(recorder::videoStreamPath("/r/data", 1, "mkv"), "/r/data2.mkv");
    EXPECT_EQ(recorder::videoStreamPath("/r/data", 2, "bin"), "/r/data3.bin");
}

// The bare lowercase "ffv1" selects the long fixed argument set. Different letter case or one
// added option is enough to take the general route instead, with yuv420p output and the encoder
// text split at blanks. The two blanks in "libx264  -crf 15" must not produce an empty argument.
TEST(RecordingPipeTest, EncoderArgumentsByEncoderOptions) {
    const Arguments lossless = {"-level", "3", "-context", "1", "-g", "1", "-coder", "1", "-slices", "24", "-slicecrc",
        "1", "-threads", "1", "-an", "-vcodec", "ffv1"};
    struct Case {
        std::string encoder;
        double fps;
        Arguments expected;
    };
    const std::vector<Case> cases = {
        {"ffv1", 30, concat(inputPart("gray", "752x480", "30"), lossless)},
        {"FFV1", 29.97, concat(inputPart("gray", "752x480", "29.97"), {"-pix_fmt", "yuv420p", "-an", "-c:v", "FFV1"})},
        {"ffv1 -g 5", 30,
            concat(inputPart("gray", "752x480", "30"), {"-pix_fmt", "yuv420p", "-an", "-c:v", "ffv1", "-g", "5"})},
        {"libx264  -crf 15", 30,
            concat(inputPart("gray", "752x480", "30"),
                {"-pix_fmt", "yuv420p", "-an", "-c:v", "libx264", "-crf", "15"})},
    };
    StandInEncoder encoder;
    TemporaryFolder folder("vexolan_pipes");
    const std::vector<std::uint8_t> picture(752 * 480, 5);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.encoder);
        // The blank in the name shows that the path arrives as one argument: runs are looked up by
        // the whole path, and at() throws if it was split.
        const std::string path = folder.at("stream " + std::to_string(i) + ".mkv");
        {
            // Destroyed at the end of the block, before the run and the file are examined, since
            // the file is complete only when the encoder has seen the end of its input.
            auto pipe = recorder::FfmpegRecordingPipe::build(path, c.fps, "gray", 752, 480, 0, c.encoder, 1);
            EXPECT_TRUE(pipe->write(picture.data(), 0));
        }
        EXPECT_EQ(encoder.runs().at(path), concat(c.expected, {path}));
        EXPECT_EQ(readBytes(path).size(), picture.size());
    }
}

TEST(RecordingPipeTest, StandInEncoderGetsTheStreamsArgumentsAndPixels) {
    StandInEncoder encoder;
    TemporaryFolder folder("vexolan_pipes");
    // A folder name that a shell would read as quoting, a command separator and a command.
    const std::string recording = folder.at("rec \"quoted\"; $(touch x) `touch y`");
    util::makeDirectories(recording);
    // Sixteen bytes are one 2x2 picture of four-byte pixels. The values all differ, so the output
    // shows exactly which bytes were kept.
    const std::vector<std::uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::vector<std::uint16_t> depth = {1000, 2000};
    {
        auto video = recorder::VideoRecorder::buildFfmpeg(recording, "libx264 -crf 15", "mkv");
        for (int i = 0; i < 2; ++i) {
            // The depth picture is 2x1 at two bytes per pixel, 4 bytes a frame, hence the 8 bytes
            // expected in data2.mkv after two rounds.
            EXPECT_TRUE(video->recordRGBDVideoFrames(2, 2, 2, 1, rgba.data(),
                reinterpret_cast<const std::uint8_t *>(depth.data()), ColorFormat::RGBA, ColorFormat::GRAY16, 29.97));
        }
        // Strided four-byte rows go with their alpha bytes, as "bgra".
        EXPECT_TRUE(video->recordFrame(1, 2, rgba.data(), ColorFormat::BGRA, false, 30, 2, 8));
    }
    const auto runs = encoder.runs();
    ASSERT_EQ(runs.size(), 3u);
    // Depth is encoded with ffv1 although the recorder was built for libx264; that choice applies
    // to the colour stream. Finding the run under the literal folder name also shows that no shell
    // took the quotes apart.
    const std::vector<std::string> &depthRun = runs.at(recording + "/data2.mkv");
    EXPECT_THAT(depthRun, testing::IsSupersetOf({"gray16le", "2x1", "ffv1", "29.97"}));
    const std::vector<std::string> &colourRun = runs.at(recording + "/data.mkv");
    EXPECT_THAT(colourRun, testing::IsSupersetOf({"rgb24", "2x2", "libx264", "-crf", "15"}));
    EXPECT_THAT(runs.at(recording + "/data3.mkv"), testing::Contains("bgra"));
    // One 2x2 picture as rgb24: every fourth byte (4, 8, 12 and 16) was alpha and is dropped,
    // leaving 12 bytes. The file holds it twice, once per recorded frame.
    const std::string stripped = "\x01\x02\x03\x05\x06\x07\x09\x0a\x0b\x0d\x0e\x0f";
    EXPECT_EQ(readBytes(recording + "/data.mkv"), stripped + stripped);
    EXPECT_EQ(readBytes(recording + "/data2.mkv").size(), 8u);
    EXPECT_EQ(readBytes(recording + "/data3.mkv"), std::string("\x01\x02\x03\x04\x09\x0a\x0b\x0c", 8));
    // The two touch commands in the folder name would create these files if a shell ran them. They
    // are looked for in each folder where such a command might have been running.
    for (const char *stray : {"x", "y"}) {
        EXPECT_FALSE(util::fileExists(stray));
        EXPECT_FALSE(util::fileExists(folder.at(stray)));
        EXPECT_FALSE(util::fileExists(recording + "/" + stray));
    }
}

TEST(RecordingPipeTest, AFolderNamedLikeAnOptionGetsItsVideo) {
    // The real encoder: a relative "-x/data.mkv" would be an unknown option to it.
    TemporaryFolder folder("vexolan_pipes");
    // Enters the folder and returns on destruction. It is declared after the temporary folder and
    // so destroyed before it, which means the process has left the folder by the time that is
    // cleaned up. The constructor stores the previous path before its body changes it.
    struct WorkingDirectory {
        explicit WorkingDirectory(const std::string &path) : previous(std::filesystem::current_path()) {
            std::filesystem::current_path(path);
        }
        ~WorkingDirectory() { std::filesystem::current_path(previous); }
        std::filesystem::path previous;
    } workingDirectory(folder.path());
    const std::vector<std::uint8_t> picture(32 * 24, 77);
    testing::internal::CaptureStderr();
    {
        // The relative "-x" resolves inside the temporary folder because of the changed working
        // directory. An absolute path would start with a slash and could not be mistaken for an
        // option.
        auto recorder = recorder::Recorder::build("-x", test_support::recorderParameters(false, "ffv1"));
        for (int i = 0; i < 3; ++i) {
            recorder->recordMonoFrame(0.1 * i, 32, 24, picture.data(), nullptr, ColorFormat::GRAY, 30);
        }
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find("Vexolan WARN"), std::string::npos) << errors;
    // The size of compressed video depends on the encoder, so the test asks only that something
    // was written.
    EXPECT_GT(readBytes(folder.at("-x/data.mkv")).size(), 0u);
    // One line more than the three frames recorded.
    EXPECT_EQ(readLines(folder.at("-x/data.jsonl")).size(), 4u);
}

// Covers three things about raw streams: row padding is removed, the side file gives the rate cut
// to a whole number (29.97 becomes 29), and a null picture creates no file.
TEST(RecordingPipeTest, RawStreamsWriteSideFilesWithTheTruncatedRate) {
    TemporaryFolder folder("vexolan_pipes");
    // Rows padded to 760 bytes: the file keeps 752 of each.
    std::vector<std::uint8_t> strided(760 * 480, 0);
    // Each row is filled with its own number, which wraps at 256, and its last 8 bytes stay 0. A
    // row that is shifted or still padded then shows up as a wrong value.
    for (int y = 0; y < 480; ++y) std::fill_n(strided.begin() + 760 * y, 752, static_cast<std::uint8_t>(y));
    {
        auto video = recorder::VideoRecorder::buildBinary(folder.path());
        EXPECT_TRUE(video->recordFrame(752, 480, strided.data(), ColorFormat::GRAY, false, 29.97, 0, 760));
        // A null picture is refused for stream 1, and the checks at the end of the test confirm
        // that neither data2.bin nor its side file appeared.
        EXPECT_FALSE(video->recordFrame(752, 480, nullptr, ColorFormat::GRAY, false, 29.97, 1, 0));
    }
    const std::string bytes = readBytes(folder.at("data.bin"));
    ASSERT_EQ(bytes.size(), 752u * 480);
    // Row 7 must fill offsets 5264 to 6015. Had the padding been kept, offset 5264 would fall into
    // row 6, which starts at 4560, and hold 6.
    EXPECT_EQ(bytes[752 * 7], 7);
    EXPECT_EQ(bytes[752 * 8 - 1], 7);
    EXPECT_EQ(readBytes(folder.at("data.bin.json")),
        "{\"fps\":29,\"height\":480,\"pixelFormat\":\"gray\",\"width\":752}\n");
    EXPECT_FALSE(util::fileExists(folder.at("data2.bin")));
    EXPECT_FALSE(util::fileExists(folder.at("data2.bin.json")));
}

TEST(RecordingPipeTest, EncoderExitingAtOnceIsReportedOncePerStreamWithItsMessage) {
    // The host must survive writes into a pipe whose reader is gone.
    std::signal(SIGPIPE, SIG_DFL);
    StandInEncoder encoder(true);
    TemporaryFolder folder("vexolan_pipes");
    const std::vector<std::uint8_t> picture(752 * 480, 128);
    // The count covers the whole process and may already include failures of other tests, so the
    // test compares against this starting value.
    const std::size_t failuresBefore = util::writeFailureCount();
    testing::internal::CaptureStderr();
    {
        auto recorder = recorder::Recorder::build(folder.path(), test_support::recorderParameters(false));
        for (int i = 0; i < 5; ++i) {
            recorder->recordStereoFrame(i, 752, 480, picture.data(), picture.data(), nullptr, nullptr,
                ColorFormat::GRAY, 30);
        }
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    // Each stream once, in the recorder's words with the encoder's; nothing of the encoder on its own.
    std::vector<std::string> expected;
    // The comparison is exact and ordered: data.mkv first, then data2.mkv. The encoder's two lines
    // of output are joined with "; " into the one reported message.
    for (const char *stream : {"data.mkv", "data2.mkv"}) {
        expected.push_back("Vexolan ERROR: Could not write " + folder.at(stream) +
                           ": the video encoder stopped taking frames and exited with status 3: "
                           "[stand-in] Unknown encoder; [stand-in] giving up.");
    }
    std::vector<std::string> printed;
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) printed.push_back(line);
    // Comparing all of stderr, not searching it, is what proves that five frames gave one message
    // per stream and that the encoder printed nothing of its own.
    EXPECT_EQ(printed, expected) << errors;
    EXPECT_EQ(util::writeFailuresSince(failuresBefore),
        (std::vector<std::string>{folder.at("data.mkv"), folder.at("data2.mkv")}));
    const std::vector<std::string> recorded = readLines(folder.at("data.jsonl"));
    int frameLines = 0, dropped = 0;
    for (const std::string &line : recorded) {
        frameLines += line.find("\"frames\"") != std::string::npos;
        dropped += line.find("droppedFrame") != std::string::npos;
    }
    // Every frame keeps its JSON line although its pictures are lost. The bound of 4 dropped
    // frames out of 5 leaves room for one line without that mark.
    EXPECT_EQ(frameLines, 5);
    EXPECT_GE(dropped, 4);
    EXPECT_THAT(recorded.back(), testing::HasSubstr("missingBitmap"));
}

TEST(RecordingPipeTest, AnEncoderThatFailsToWriteItsFileIsReportedOnceWithWhatItSaid) {
    std::signal(SIGPIPE, SIG_DFL);
    // One picture: less than a pipe holds, so a write returns while the encoder works.
    const std::vector<std::uint8_t> picture(64 * 32, 9);
    struct Case {
        std::string name;
        // What the stand-in does with its input ("$last" is its output file).
        std::string script;
        // The failure shows while pictures still come: a write is refused
        // before the pipe is closed. Otherwise every write is taken and the
        // failure shows when the encoder finishes its file.
        bool whileRecording;
        // The reason reported after the file's name; empty: no failure.
        std::string reason;
    };
    // Pictures are 64 * 32 = 2048 bytes, so "head -c 2048" takes exactly one of them before the
    // script fails. Scripts that start with cat read to the end of input instead, so their failure
    // can show only once the pipe is closed.
    const std::vector<Case> cases = {
        {"finishes", "cat > \"$last\"\n", false, ""},
        // The real encoder exits with status 0 when it cannot write the end of its file.
        {"error at the end, status 0",
            "cat > \"$last\"\necho \"Error writing trailer of $last: No space left on device\" >&2\nexit 0\n", false,
            "the video encoder reported an error: Error writing trailer of {path}: No space left on device"},
        {"silent status 1 at the end", "cat > \"$last\"\nexit 1\n", false, "the video encoder exited with status 1"},
        {"killed at the end", "cat > \"$last\"\nkill -KILL $$\n", false,
            "the video encoder was ended by signal 9 (Killed)"},
        // Says so and goes on reading: only its words tell.
        {"error while recording, status 0",
            "head -c 2048 > \"$last\"\necho 'av_interleaved_write_frame(): File too large' >&2\n"
            "cat > /dev/null\n",
            true, "the video encoder reported an error: av_interleaved_write_frame(): File too large"},
        {"error while recording, status 1",
            "head -c 2048 > \"$last\"\necho 'Conversion failed!' >&2\nexit 1\n", true,
            "the video encoder stopped taking frames and exited with status 1: Conversion failed!"},
        {"silent status 0 while recording", "exit 0\n", true, "the video encoder stopped taking frames"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StandInEncoder encoder(StandInEncoder::Script{c.script});
        TemporaryFolder folder("vexolan_pipes");
        const std::string path = folder.at("data.mkv");
        std::string reason = c.reason;
        // The temporary folder's name is not known when the table is written, so the path is put
        // in here. One placeholder of 6 characters is replaced; a second in the same reason would
        // stay.
        const std::size_t placeholder = reason.find("{path}");
        if (placeholder != std::string::npos) reason.replace(placeholder, 6, path);
        const std::size_t failuresBefore = util::writeFailureCount();
        testing::internal::CaptureStderr();
        // Declared outside the block because it is filled while the pipe exists and compared after
        // the pipe is gone.
        std::vector<std::string> reportedWhileRecording;
        {
            auto pipe = recorder::FfmpegRecordingPipe::build(path, 30, "gray", 64, 32, 0, "ffv1", 1);
            if (c.whileRecording) {
                // Written until refused; the bound only keeps a broken pipe from hanging the test.
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                bool refused = false;
                while (!refused && std::chrono::steady_clock::now() < giveUp) {
                    // How many pictures are taken before the refusal depends on timing, so the
                    // loop accepts any number. The pause gives the encoder time to fail between
                    // writes.
                    refused = !pipe->write(picture.data(), 0);
                    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                EXPECT_TRUE(refused);
                EXPECT_FALSE(pipe->write(picture.data(), 0)) << "a failed stream takes no more pictures";
            } else {
                for (int i = 0; i < 3; ++i) EXPECT_TRUE(pipe->write(picture.data(), 0));
            }
            // Taken before the pipe is destroyed, which separates failures noticed by a write from
            // those noticed on closing.
            reportedWhileRecording = util::writeFailuresSince(failuresBefore);
        }
        const std::string errors = testing::internal::GetCapturedStderr();
        const std::vector<std::string> named = reason.empty() ? std::vector<std::string>() : std::vector<std::string>{path};
        EXPECT_EQ(reportedWhileRecording, c.whileRecording ? named : std::vector<std::string>());
        // After closing, the path must be listed exactly once, also where writes had already been
        // refused: closing a failed pipe may not report it again.
        EXPECT_EQ(util::writeFailuresSince(failuresBefore), named);
        // The whole of stderr is this one sentence, or nothing for the case without a failure.
        EXPECT_EQ(errors, reason.empty() ? "" : "Vexolan ERROR: Could not write " + path + ": " + reason + ".\n");
    }
}

TEST(RecordingPipeTest, RawStreamThatCannotBeWrittenIsReportedOnceAndGetsNoSideFile) {
    TemporaryFolder folder("vexolan_pipes");
    // A folder where the stream's file would go.
    std::filesystem::create_directories(folder.at("data.bin"));
    const std::vector<std::uint8_t> picture(16, 1);
    const std::size_t failuresBefore = util::writeFailureCount();
    testing::internal::CaptureStderr();
    {
        auto video = recorder::VideoRecorder::buildBinary(folder.path());
        // Each of the three attempts returns false, yet the checks below expect one message and
        // one listed failure for the stream.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(video->recordFrame(4, 4, picture.data(), ColorFormat::GRAY, false, 30, 0, 0));
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "Vexolan ERROR: Could not write " + folder.at("data.bin") + ": Is a directory.\n");
    EXPECT_EQ(util::writeFailuresSince(failuresBefore), std::vector<std::string>{folder.at("data.bin")});
    EXPECT_FALSE(std::filesystem::exists(folder.at("data.bin.json")));
}

TEST(RecordingPipeTest, RecordingWithoutEncoderStopsAtTheFirstFrame) {
    // The threadsafe style starts the test program anew for the death test instead of continuing
    // in a plain fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TemporaryFolder folder("vexolan_pipes");
    const std::vector<std::uint8_t> picture(16, 1);
    // The statement runs in a child process, so taking the encoder off the search path there does
    // not affect later tests. The text is matched against the child's stderr.
    EXPECT_DEATH(
        {
            test_support::NoEncoderOnPath noEncoder;
            auto recorder = recorder::Recorder::build(folder.path(), test_support::recorderParameters(false));
            recorder->recordAcc(0, {0, 0, 9.81});
            recorder->recordMonoFrame(0, 4, 4, picture.data(), nullptr, ColorFormat::GRAY, 30);
        },
        "Recording requires `ffmpeg` to be installed.");
}

// Files in the folder whose names start with the prefix.
int filesStartingWith(const TemporaryFolder &folder, const std::string &prefix) {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder.path())) {
        // Searching backwards from position 0 can match only at the start of the name, so the
        // comparison adds 1 for a name with the prefix and 0 otherwise.
        count += entry.path().filename().string().rfind(prefix, 0) == 0;
    }
    return count;
}

TEST(RecordingPipeTest, NoEncoderStartsAfterARequestToStop) {
    std::signal(SIGPIPE, SIG_DFL);
    struct Case {
        std::string name;
        // When the request comes: never, before the first picture, or once the
        // first stream's check for the encoder has begun.
        enum { NEVER, BEFORE, DURING_CHECK } stop;
        // The check hangs until the request's patience ends it.
        bool slowCheck;
    };
    const std::vector<Case> cases = {
        {"no request", Case::NEVER, false},
        {"before the first picture", Case::BEFORE, false},
        {"during the first check", Case::DURING_CHECK, true},
    };
    const std::vector<std::uint8_t> picture(16, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A stand-in that notes its checks and encoder runs, first on a search
        // path of this case's own, so that no earlier answer is kept for it.
        TemporaryFolder bin("vexolan_encoder");
        // Called with -version, the script leaves a file check.<pid>; any other call leaves
        // encoder.<pid> and copies its input to its last argument. As the process id is in the
        // name, counting files counts runs. The slow check uses exec so that sleep replaces the
        // shell, and ending that process leaves no sleeping child behind.
        const std::string script = "#!/bin/sh\nif [ \"$1\" = \"-version\" ]; then\n  : > \"" + bin.path() +
                                   "/check.$$\"\n" + (c.slowCheck ? "  exec sleep 600\n" : "  exit 0\n") +
                                   "fi\n: > \"" + bin.path() + "/encoder.$$\"\nfor last in \"$@\"; do :; done\n"
                                   "cat > \"$last\"\n";
        ASSERT_EQ(::chmod(bin.write("ffmpeg", script).c_str(), 0755), 0);
        // Copied into a string before setenv, since the pointer from getenv may no longer be valid
        // after the variable changes.
        const std::string path = std::getenv("PATH");
        ::setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
        TemporaryFolder folder("vexolan_pipes");
        const std::size_t failuresBefore = util::writeFailureCount();
        if (c.stop == Case::BEFORE) util::markStopRequest();
        // Lets the requester leave its loop when no check ever starts; without it the join below
        // would wait forever.
        std::atomic<bool> finished{false};
        std::thread requester;
        if (c.stop == Case::DURING_CHECK) {
            requester = std::thread([&] {
                // Waits for the check's file to appear, so the request arrives while the check
                // hangs and not before it.
                while (filesStartingWith(bin, "check.") == 0 && !finished.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                util::markStopRequest();
            });
        }
        testing::internal::CaptureStderr();
        bool recorded = false;
        bool secondRecorded = false;
        {
            auto video = recorder::VideoRecorder::buildFfmpeg(folder.path(), "libx264 -crf 15", "mkv");
            recorded = video->recordStereoVideoFrames(4, 4, picture.data(), picture.data(), ColorFormat::GRAY, 30);
            // A later picture of a stream without an encoder starts none either.
            secondRecorded = video->recordStereoVideoFrames(4, 4, picture.data(), picture.data(), ColorFormat::GRAY,
                30);
        }
        const std::string errors = testing::internal::GetCapturedStderr();
        finished.store(true);
        // The join comes before clearing, or a late requester could set the mark again and stop
        // the next case. It also ends the thread before the locals it refers to go away.
        if (requester.joinable()) requester.join();
        util::clearStopRequest();
        ::setenv("PATH", path.c_str(), 1);

        const bool stopped = c.stop != Case::NEVER;
        EXPECT_EQ(recorded, !stopped);
        EXPECT_EQ(secondRecorded, !stopped);
        // One check for both streams; none once the run was asked to stop.
        EXPECT_EQ(filesStartingWith(bin, "check."), c.stop == Case::BEFORE ? 0 : 1);
        EXPECT_EQ(filesStartingWith(bin, "encoder."), stopped ? 0 : 2);
        // Two gray pictures of 4 * 4 bytes make 32. Both calls reach the same encoder, as there
        // are two encoder runs for two streams and not four.
        EXPECT_EQ(readBytes(folder.at("data.mkv")).size(), stopped ? 0u : 2 * picture.size());
        EXPECT_EQ(util::fileExists(folder.at("data2.mkv")), !stopped);
        // A picture not taken is no failure to write, and nothing aborts.
        EXPECT_EQ(errors, "");
        EXPECT_EQ(util::writeFailureCount(), failuresBefore);
    }
}

} // namespace
