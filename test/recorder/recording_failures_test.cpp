/*
 * Checks how recording behaves when its output cannot be written, and what it leaves out once a
 * stop has been requested. The two tests with a file-size limit run their body in a forked child
 * through inChild, which hands back an exit status and a file of messages; the others run in the
 * test process. The failure tests take util::writeFailureCount before recording and later compare
 * the paths that util::writeFailuresSince gives from that count on. Both that list and the text on
 * standard error must name a failed file once, however many writes to it failed.
 */
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recorder/recorder.hpp"
#include "recorder/recording_pipe.hpp"
#include "test/recorder/recorder_fixtures.hpp"
#include "util/file_output.hpp"

namespace {

using test_support::readBytes;
using test_support::readLines;
using test_support::TemporaryFolder;

// Runs the body in a child process whose standard error goes to `messages`,
// and gives its exit status: a file-size limit must not reach the test runner.
template <class Body>
int inChild(const std::string &messages, Body body) {
    // The child gets a copy of the test's memory, so the body can use the captured paths, but
    // nothing it changes there comes back to the parent.
    const pid_t child = fork();
    if (child == 0) {
        const int file = ::open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0 || ::dup2(file, STDERR_FILENO) < 0) _exit(99);
        // _exit skips the exit handlers and static destructors copied from the test runner, which
        // would otherwise run a second time in the child.
        _exit(body());
    }
    int status = 0;
    // Waits for the child to end, so its messages are complete when the caller reads them.
    waitpid(child, &status, 0);
    // A child ended by a signal gives 100 plus the signal's number, 111 for signal 11, which keeps
    // it apart from the body's 0 or 1 and from 99 for a failed redirection.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(RecordingFailuresTest, DataJsonlCutShortByAFileSizeLimitIsReportedOnceAndEndsWithAWholeLine) {
    TemporaryFolder folder("vexolan_recorder");
    const std::string recording = folder.at("recording");
    const std::string messages = folder.at("messages.txt");
    const std::string lines = recording + "/data.jsonl";
    const int status = inChild(messages, [&] {
        // As `ulimit -f` gives it; with SIGXFSZ ignored the write fails with EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        // Both the soft and the hard limit, in bytes. The limit also binds the messages file,
        // which the single expected report does not fill.
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::size_t failuresBefore = util::writeFailureCount();
        {
            auto recorder = recorder::Recorder::build(recording, test_support::recorderParameters(true));
            // The shortest of these lines takes 71 bytes with its newline, so 1000 of them need
            // over 70000 bytes and at most 57 fit under the limit. Many calls therefore come after
            // the failure, and none of them may add a report.
            for (int i = 0; i < 1000; ++i) recorder->recordAcc(0.01 * i, {0.125 * i, 0, 9.81});
        }
        // Compared after the recorder's destruction, so a failure found only while closing counts
        // too.
        return util::writeFailuresSince(failuresBefore) == std::vector<std::string>{lines} ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readBytes(messages), "Vexolan ERROR: Could not write " + lines + ": File too large.\n");
    // What reached the file is whole lines, so a replay of it reads to its end.
    const std::string text = readBytes(lines);
    ASSERT_FALSE(text.empty());
    // A write that crosses the limit can be accepted in part, which would leave the start of a
    // line at the end of the file.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_LE(text.size(), 4096u);
    const std::vector<std::string> written = readLines(lines);
    EXPECT_GT(written.size(), 10u);
    // With exceptions turned off, parse gives a discarded value for a broken line instead of
    // throwing.
    for (const std::string &line : written) EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded());
}

TEST(RecordingFailuresTest, AVideoCutByAFileSizeLimitIsReportedWhileRecordingWhateverTheEncoderMakesOfTheLimit) {
    // The encoder inherits an ignored SIGXFSZ, as under the main program, and
    // fails its write; at the default disposition the limit ends it.
    struct Case {
        const char *name;
        void (*disposition)(int);
        // A word of the report.
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {"ignored", SIG_IGN, "File too large"},
        {"default", SIG_DFL, "was ended by signal " + std::to_string(SIGXFSZ)},
    };
    // Noise: every lossless frame is larger than the limit.
    std::vector<std::uint8_t> picture(320 * 240);
    // A fixed start value gives the same picture on each run. The unsigned product wraps modulo
    // 2^32, and the top byte is used because the low bits of such a generator repeat after short
    // periods.
    std::uint32_t state = 12345;
    for (std::uint8_t &pixel : picture) {
        state = state * 1664525u + 1013904223u;
        pixel = static_cast<std::uint8_t>(state >> 24);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder("vexolan_recorder");
        const std::string video = folder.at("data.mkv");
        const std::string messages = folder.at("messages.txt");
        const int status = inChild(messages, [&] {
            // Set before the pipe is built, since a program started later inherits an ignored
            // signal as ignored.
            std::signal(SIGXFSZ, c.disposition);
            const rlimit limit{65536, 65536};
            setrlimit(RLIMIT_FSIZE, &limit);
            const std::size_t failuresBefore = util::writeFailureCount();
            bool refused = false;
            bool reportedWhileRecording = false;
            {
                // FFV1 is lossless, so the noise keeps its size: 320 * 240 gray bytes are 76800,
                // more than the 65536 allowed. A lossy codec could squeeze several frames under
                // the limit.
                auto pipe = recorder::FfmpegRecordingPipe::build(video, 30, "gray", 320, 240, 0, "ffv1", 1);
                // The encoder stops within a few frames of the limit; the bound only keeps the test from hanging.
                for (int i = 0; i < 300 && !refused; ++i) refused = !pipe->write(picture.data(), 0);
                // Read while the pipe still exists: the failure has to be known during recording,
                // not just after closing.
                reportedWhileRecording = util::writeFailuresSince(failuresBefore) == std::vector<std::string>{video};
            }
            // The same single path again after the pipe's destruction, so closing must not report
            // the failure a second time.
            const bool reportedOnce = util::writeFailuresSince(failuresBefore) == std::vector<std::string>{video};
            return refused && reportedWhileRecording && reportedOnce ? 0 : 1;
        });
        const std::string errors = readBytes(messages);
        EXPECT_EQ(status, 0) << errors;
        // rfind with position 0 can match only at the start, so this tests the prefix of the
        // message.
        EXPECT_EQ(errors.rfind("Vexolan ERROR: Could not write " + video + ": the video encoder ", 0), 0u) << errors;
        EXPECT_THAT(errors, testing::HasSubstr(c.mentions));
        // One newline in all means one report, with no output of the encoder's own beside it.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
}

TEST(RecordingFailuresTest, EachFileThatCannotBeWrittenIsReportedOnceByName) {
    TemporaryFolder folder("vexolan_recorder");
    // Folders and a file standing where the recording's files would go.
    std::filesystem::create_directories(folder.at("data.jsonl"));
    std::filesystem::create_directories(folder.at("calibration.json"));
    folder.write("freak1", "user's");
    std::vector<vexolan::InputFreakDescriptor> descriptors(2);
    const vexolan::InputFreakDescriptorList list{descriptors.data(), descriptors.size()};
    // No pixels, only the descriptor list, so the frame set should touch the descriptor file and
    // no video. The frame points to the list and the list into the vector, so both must outlive
    // the recording call.
    vexolan::InputFrame frame = {nullptr, 4, 6, 0, vexolan::ColorFormat::GRAY, false, 1.0f, nullptr, 0, &list,
        vexolan::InputFrame::FREAK_DESCRIPTORS};
    const std::size_t failuresBefore = util::writeFailureCount();
    testing::internal::CaptureStderr();
    {
        auto recorder = recorder::Recorder::build(folder.path(), test_support::recorderParameters(true));
        // Three samples for a file that cannot be opened, yet data.jsonl is expected once in the
        // list below.
        for (int i = 0; i < 3; ++i) recorder->recordAcc(i, {0, 0, 9.81});
        recorder->recordCalibration("{}");
        recorder->recordVioConfig("useStereo: true");
        recorder->recordFrameSet({&frame, 1, 1.0, 0}, 30);
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::vector<std::string> expected = {folder.at("data.jsonl"), folder.at("calibration.json"),
        folder.at("freak1/00000000.bin")};
    // Vector equality checks the order of the reports as well as their number.
    EXPECT_EQ(util::writeFailuresSince(failuresBefore), expected);
    for (const std::string &path : expected) {
        EXPECT_THAT(errors, testing::HasSubstr("Vexolan ERROR: Could not write " + path + ": ")) << errors;
    }
    // The files that could be written are.
    EXPECT_EQ(readBytes(folder.at("vio_config.yaml")), "useStereo: true\n");
    EXPECT_EQ(readBytes(folder.at("freak1")), "user's");
}

TEST(RecordingStopTest, FramesAreLeftOutOnceAStopKeptTheirVideoFromStarting) {
    // At the default disposition, writing to a pipe whose reader has gone ends the process, so the
    // recorder is tested without help from an ignored signal.
    std::signal(SIGPIPE, SIG_DFL);
    // When the request comes: never, before the first frame, or once the first
    // frame has started the encoders.
    enum class Stop { NEVER, BEFORE, AFTER_FIRST_FRAME };
    const std::vector<std::uint8_t> pixels(4 * 4, 9);
    for (const bool frameSet : {false, true}) {
        for (const Stop stop : {Stop::NEVER, Stop::BEFORE, Stop::AFTER_FIRST_FRAME}) {
            SCOPED_TRACE(std::string(frameSet ? "frame set, " : "stereo frames, ") +
                         (stop == Stop::NEVER ? "no request" : stop == Stop::BEFORE ? "before" : "after"));
            test_support::StandInEncoder encoder;
            TemporaryFolder folder("vexolan_stopped_recording");
            auto recorder = recorder::Recorder::build(folder.path(), test_support::recorderParameters(false));
            // Records one pair of pictures at time t through either of the two interfaces; the
            // expectations below are the same for both.
            const auto recordFrame = [&](double t) {
                if (!frameSet) {
                    recorder->recordStereoFrame(t, 4, 4, pixels.data(), pixels.data(), nullptr, nullptr,
                        vexolan::ColorFormat::GRAY, 30);
                    return;
                }
                const vexolan::InputFrame frame{pixels.data(), 4, 4, 0, vexolan::ColorFormat::GRAY, false, 1.0f,
                    nullptr, 0, nullptr, 0};
                const vexolan::InputFrame frames[] = {frame, frame};
                recorder->recordFrameSet({frames, 2, t, 0}, 30);
            };
            if (stop == Stop::BEFORE) util::markStopRequest();
            recorder->recordGyro(0.5, {0, 0, 1});
            recordFrame(1.0);
            // By now the first frame has started the videos, so the second frame must still be
            // recorded.
            if (stop == Stop::AFTER_FIRST_FRAME) util::markStopRequest();
            recordFrame(2.0);
            recorder->recordGyro(2.5, {0, 0, 1});
            // Finishes the recording before its files are read, and while the stop request still
            // stands.
            recorder.reset();
            // The request belongs to the whole process; left set, it would reach the next case and
            // turn its frames away.
            util::clearStopRequest();

            std::vector<std::string> kinds;
            for (const std::string &line : readLines(folder.at("data.jsonl"))) {
                const nlohmann::json value = nlohmann::json::parse(line);
                kinds.push_back(value.contains("frames") ? "frames" : value.contains("sensor") ? "sensor" : "other");
            }
            // A frame line without its pictures' video would end a replay of the recording.
            const bool leftOut = stop == Stop::BEFORE;
            // Sensor lines are kept in every case. A request before the first frame leaves the
            // version line and the two gyroscope samples, at 0.5 and 2.5; otherwise the two frame
            // lines stand between those samples.
            const std::vector<std::string> expected = leftOut
                ? std::vector<std::string>{"other", "sensor", "sensor"}
                : std::vector<std::string>{"other", "sensor", "frames", "frames", "sensor"};
            EXPECT_EQ(kinds, expected);
            EXPECT_EQ(std::filesystem::exists(folder.at("data.mkv")), !leftOut);
            EXPECT_EQ(std::filesystem::exists(folder.at("data2.mkv")), !leftOut);
        }
    }
}

} // namespace
