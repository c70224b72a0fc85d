#include "util/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

class ChildProcessImpl : public ChildProcess {
public:
    ChildProcessImpl(pid_t child, int readEnd) : child(child), readEnd(readEnd) {}
    ~ChildProcessImpl() override { wait(); }

    std::size_t read(void *buffer, std::size_t size) final {
        auto *bytes = static_cast<char *>(buffer);
        std::size_t total = 0;
        while (readEnd >= 0 && total < size) {
            const ssize_t got = ::read(readEnd, bytes + total, size - total);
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

    int wait() final {
        if (readEnd >= 0) {
            // A program still writing gets a broken pipe and ends.
            ::close(readEnd);
            readEnd = -1;
        }
        if (child > 0) {
            int status = 0;
            pid_t result;
            do {
                result = ::waitpid(child, &status, 0);
            } while (result < 0 && errno == EINTR);
            child = -1;
            exitStatus = (result > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
        }
        return exitStatus;
    }

private:
    pid_t child;
    int readEnd;
    int exitStatus = -1;
};

} // namespace

ChildProcess::~ChildProcess() = default;

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string> &arguments) {
    if (arguments.empty()) return nullptr;
    // Close-on-exec on both ends: no other child started meanwhile inherits
    // them, so the reader sees the end of output when this program ends.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;

    SpawnSetup setup;
    bool ok = posix_spawn_file_actions_init(&setup.actions) == 0;
    setup.hasActions = ok;
    ok = ok && posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
    ok = ok && posix_spawn_file_actions_adddup2(&setup.actions, ends[1], STDOUT_FILENO) == 0;
    ok = ok && posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    ok = ok && posix_spawnattr_init(&setup.attributes) == 0;
    setup.hasAttributes = ok;
    // The child starts with default signal handling and nothing blocked, whatever
    // the calling thread or an embedding interpreter set.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    ok = ok && posix_spawnattr_setsigdefault(&setup.attributes, &defaults) == 0;
    ok = ok && posix_spawnattr_setsigmask(&setup.attributes, &empty) == 0;
    ok = ok && posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;

    std::vector<std::string> copies = arguments;
    std::vector<char *> argv;
    for (std::string &argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    ok = ok && posix_spawnp(&child, argv[0], &setup.actions, &setup.attributes, argv.data(), environ) == 0;
    ::close(ends[1]);
    if (!ok) {
        ::close(ends[0]);
        return nullptr;
    }
    return std::make_unique<ChildProcessImpl>(child, ends[0]);
}

} // namespace util
