#include "util/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/file_output.hpp"

extern char **environ;

namespace util {
namespace {

// Owns the spawn attributes and file actions for the duration of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool hasActions = false;
    bool hasAttributes = false;

    ~SpawnSetup() {
        if (hasActions) posix_spawn_file_actions_destroy(&actions);
        if (hasAttributes) posix_spawnattr_destroy(&attributes);
    }
};

// Writes while SIGPIPE is blocked on this thread, so a child that stopped
// reading gives EPIPE instead of ending the process; a SIGPIPE that this write
// raised is taken off the pending set before the mask is restored.
bool writeWithoutSigpipe(int fd, const char *bytes, std::size_t size) {
    sigset_t pipeSignal, previousMask, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    const int error = writeAll(fd, bytes, size);
    if (error == EPIPE && !alreadyPending) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return error == 0;
}

// Reads until `size` bytes came, the end of the data or an error; at `offset`
// when it is not negative (the descriptor's own offset stays), else at the
// descriptor's offset. Returns how many bytes came.
std::size_t readUpTo(int descriptor, char *bytes, std::size_t size, off_t offset) {
    std::size_t total = 0;
    while (total < size) {
        const ssize_t got = offset < 0 ? ::read(descriptor, bytes + total, size - total)
                                       : ::pread(descriptor, bytes + total, size - total,
                                             offset + static_cast<off_t>(total));
        if (got > 0) {
            total += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return total;
}

// How often a read that a request to stop may end looks at the request.
constexpr int STOP_CHECK_MILLISECONDS = 100;

// Bytes of error output kept for a message: the end, where a program that
// fails says why.
constexpr off_t ERROR_OUTPUT_LIMIT = 4096;

// A new unlinked file for a child's error output, or -1. No name is left
// behind whatever ends either process.
int errorOutputFile() {
    const char *variable = std::getenv("TMPDIR");
    for (const std::string &folder : {std::string(variable ? variable : ""), std::string("/tmp")}) {
        if (folder.empty()) continue;
        int file = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (file >= 0) return file;
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = folder + "/vexolan-errors-XXXXXX";
        file = ::mkostemp(name.data(), O_CLOEXEC);
        if (file >= 0) {
            ::unlink(name.c_str());
            return file;
        }
    }
    return -1;
}

// The text's lines, blank ones left out and ends trimmed, joined by "; ".
std::string oneLine(const std::string &text) {
    std::string joined;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::size_t first = text.find_first_not_of(" \t", start);
        std::size_t last = end;
        while (last > start && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
        if (first != std::string::npos && first < last) {
            if (!joined.empty()) joined += "; ";
            joined.append(text, first, last - first);
        }
        start = end + 1;
    }
    return joined;
}

class ChildProcessImpl : public ChildProcess {
public:
    // pipeEnd is the read end of the child's output, or with fed set the write
    // end of its input; errorFile the child's error output, or -1.
    ChildProcessImpl(pid_t child, int pipeEnd, bool fed, int errorFile)
        : child(child), pipeEnd(pipeEnd), fed(fed), errorFile(errorFile) {}
    ~ChildProcessImpl() override {
        wait();
        if (errorFile >= 0) ::close(errorFile);
    }

    std::size_t read(void *buffer, std::size_t size) final {
        if (fed) return 0;
        return pipeEnd >= 0 ? readUpTo(pipeEnd, static_cast<char *>(buffer), size, -1) : 0;
    }

    bool write(const void *data, std::size_t size) final {
        if (!fed || pipeEnd < 0) return false;
        return writeWithoutSigpipe(pipeEnd, static_cast<const char *>(data), size);
    }

    bool readAllUnlessStopped(std::string &text) final {
        if (fed) return true;
        const long long start = monotonicNanoseconds();
        char buffer[4096];
        while (pipeEnd >= 0) {
            pollfd ready{pipeEnd, POLLIN, 0};
            const int count = ::poll(&ready, 1, STOP_CHECK_MILLISECONDS);
            if (count > 0) {
                const ssize_t got = ::read(pipeEnd, buffer, sizeof(buffer));
                if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
                if (got == 0 || (got < 0 && errno != EINTR)) return true;
            } else if (count < 0 && errno != EINTR) {
                return true;
            }
            if (!waitEndedByStopRequest(start)) continue;
            // The whole group, which the program leads: a script's own children go too.
            if (child > 0) ::kill(-child, SIGKILL);
            wait();
            return false;
        }
        return true;
    }

    int wait() final {
        if (pipeEnd >= 0) {
            // A program still writing gets a broken pipe and ends; a fed program
            // reads the end of its input.
            ::close(pipeEnd);
            pipeEnd = -1;
        }
        if (child > 0) {
            int status = 0;
            pid_t result;
            do {
                result = ::waitpid(child, &status, 0);
            } while (result < 0 && errno == EINTR);
            child = -1;
            exitStatus = (result > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
            signalNumber = (result > 0 && WIFSIGNALED(status)) ? WTERMSIG(status) : 0;
        }
        return exitStatus;
    }

    int endingSignal() const final { return signalNumber; }

    bool hasErrorOutput() const final {
        struct stat info {};
        return errorFile >= 0 && ::fstat(errorFile, &info) == 0 && info.st_size > 0;
    }

    std::string errorOutput() const final {
        struct stat info {};
        if (errorFile < 0 || ::fstat(errorFile, &info) != 0 || info.st_size <= 0) return "";
        const off_t start = info.st_size > ERROR_OUTPUT_LIMIT ? info.st_size - ERROR_OUTPUT_LIMIT : 0;
        std::string text(static_cast<std::size_t>(info.st_size - start), '\0');
        // Read at a position: the offset is the one the child writes at.
        text.resize(readUpTo(errorFile, text.data(), text.size(), start));
        // A line cut by the limit is left out.
        if (start > 0) {
            const std::size_t newline = text.find('\n');
            text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
        }
        return oneLine(text);
    }

private:
    pid_t child;
    int pipeEnd;
    bool fed;
    int errorFile;
    int exitStatus = -1;
    int signalNumber = 0;
};

// Starts the program with one end of a new pipe as its standard input (fed)
// or output; the caller keeps the other end.
std::unique_ptr<ChildProcess> spawn(const std::vector<std::string> &arguments, bool fed) {
    if (arguments.empty()) return nullptr;
    // Close-on-exec on both ends: no other child started meanwhile inherits
    // them, so the reader sees the end of the data when its writer ends.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    const int childEnd = fed ? ends[0] : ends[1];
    const int hostEnd = fed ? ends[1] : ends[0];
    const int errorFile = errorOutputFile();

    SpawnSetup setup;
    bool ok = posix_spawn_file_actions_init(&setup.actions) == 0;
    setup.hasActions = ok;
    if (fed) {
        ok = ok && posix_spawn_file_actions_adddup2(&setup.actions, childEnd, STDIN_FILENO) == 0;
        // An encoder writes its file, not its output, and the caller's output
        // may carry its own lines (-o=-): nothing of the program's may go there.
        ok = ok && posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    } else {
        ok = ok && posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
        ok = ok && posix_spawn_file_actions_adddup2(&setup.actions, childEnd, STDOUT_FILENO) == 0;
    }
    if (errorFile >= 0) {
        ok = ok && posix_spawn_file_actions_adddup2(&setup.actions, errorFile, STDERR_FILENO) == 0;
    } else {
        // Lost rather than mixed into the caller's error output.
        ok = ok && posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    }
    ok = ok && posix_spawnattr_init(&setup.attributes) == 0;
    setup.hasAttributes = ok;
    // The child starts with SIGPIPE at its default and nothing blocked, whatever
    // the calling thread or an embedding interpreter set. Other ignored signals
    // stay ignored: with SIGXFSZ ignored, as the main program has it, a write
    // past a file-size limit fails and the program says so on its error output;
    // at its default the limit ends the program, which wait() and
    // endingSignal() tell. Either way its caller learns of it.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    ok = ok && posix_spawnattr_setsigdefault(&setup.attributes, &defaults) == 0;
    ok = ok && posix_spawnattr_setsigmask(&setup.attributes, &empty) == 0;
    // A process group of its own: a terminal's Ctrl-C goes to the caller, which
    // ends its run in order and only then closes the child's pipe, and not
    // straight to the child, which would stop encoding or decoding midway.
    ok = ok && posix_spawnattr_setpgroup(&setup.attributes, 0) == 0;
    ok = ok && posix_spawnattr_setflags(&setup.attributes,
                   POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP) == 0;

    std::vector<std::string> copies = arguments;
    std::vector<char *> argv;
    for (std::string &argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    ok = ok && posix_spawnp(&child, argv[0], &setup.actions, &setup.attributes, argv.data(), environ) == 0;
    // Only the child holds its end: the host's copy would keep a dead reader's
    // pipe open, and a write into it would block forever.
    ::close(childEnd);
    if (!ok) {
        ::close(hostEnd);
        if (errorFile >= 0) ::close(errorFile);
        return nullptr;
    }
    return std::make_unique<ChildProcessImpl>(child, hostEnd, fed, errorFile);
}

} // namespace

ChildProcess::~ChildProcess() = default;

std::string fileArgument(const std::string &path) {
    if (path.empty() || path.front() == '/') return path;
    return "./" + path;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string> &arguments) {
    return spawn(arguments, false);
}

std::unique_ptr<ChildProcess> ChildProcess::startFed(const std::vector<std::string> &arguments) {
    return spawn(arguments, true);
}

} // namespace util
