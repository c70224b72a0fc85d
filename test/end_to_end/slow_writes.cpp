// Preloaded into the main program by the end-to-end tests to make the writes
// into one file slow, so that a test can end the program while a save of that
// file is under way. The file is named by VEXOLAN_SLOW_WRITES_FILE as
// "<device>:<inode>"; each write into it first waits VEXOLAN_SLOW_WRITES_MILLISECONDS.
// VEXOLAN_SLOW_WRITES_ERRORS_MILLISECONDS makes each write into descriptor 2
// wait too, once the process has written into the file, as a slow terminal or
// pipe behind the standard error holds the program's last line (a run script
// that the library is preloaded into as well writes no such file). Only write
// calls that reach this library are slowed: the C library's stdio passes its
// buffers to the system without them.
// With VEXOLAN_SLOW_WRITES_SIGNALS_ELSEWHERE=1 the thread that writes into the
// file takes, from its first write on, none of the signals that end the program
// at once: another thread of the program takes them, as the system may choose.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct SlowFile {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long milliseconds = 0;
    bool given = false;
    // For descriptor 2; 0 leaves it as it is.
    long errorsMilliseconds = 0;
    bool signalsElsewhere = false;
};

const SlowFile &slowFile() {
    static const SlowFile file = [] {
        SlowFile read;
        const char *identity = std::getenv("VEXOLAN_SLOW_WRITES_FILE");
        const char *milliseconds = std::getenv("VEXOLAN_SLOW_WRITES_MILLISECONDS");
        read.given = identity && milliseconds && std::sscanf(identity, "%llu:%llu", &read.device, &read.inode) == 2;
        if (read.given) read.milliseconds = std::atol(milliseconds);
        if (const char *errors = std::getenv("VEXOLAN_SLOW_WRITES_ERRORS_MILLISECONDS")) {
            read.errorsMilliseconds = std::atol(errors);
        }
        const char *elsewhere = std::getenv("VEXOLAN_SLOW_WRITES_SIGNALS_ELSEWHERE");
        read.signalsElsewhere = elsewhere && std::string_view(elsewhere) == "1";
        return read;
    }();
    return file;
}

void wait(long milliseconds) {
    const timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// Keeps the signals on which the main program ends at once off the calling thread.
void sendSignalsElsewhere() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int number : {SIGQUIT, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&ending, number);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
}

using WriteFunction = ssize_t (*)(int, const void *, size_t);

// Whether a write into the file came, from which on descriptor 2 is slowed.
std::atomic<bool> fileWritten{false};

} // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int descriptor, const void *data, size_t size) {
    static const auto next = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    const SlowFile &slow = slowFile();
    struct stat info {};
    if (descriptor == STDERR_FILENO && slow.errorsMilliseconds > 0 && fileWritten.load()) {
        wait(slow.errorsMilliseconds);
    }
    if (slow.given && ::fstat(descriptor, &info) == 0 && info.st_dev == slow.device && info.st_ino == slow.inode) {
        fileWritten.store(true);
        if (slow.signalsElsewhere) sendSignalsElsewhere();
        wait(slow.milliseconds);
    }
    return next(descriptor, data, size);
}
