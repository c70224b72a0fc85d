// Preloaded into the main program by the end-to-end tests to make the writes
// into one file slow, so that a test can end the program while a save of that
// file is under way. The file is named by VEXOLAN_SLOW_WRITES_FILE as
// "<device>:<inode>"; each write into it first waits VEXOLAN_SLOW_WRITES_MILLISECONDS.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct SlowFile {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long milliseconds = 0;
    bool given = false;
};

const SlowFile &slowFile() {
    static const SlowFile file = [] {
        SlowFile read;
        const char *identity = std::getenv("VEXOLAN_SLOW_WRITES_FILE");
        const char *milliseconds = std::getenv("VEXOLAN_SLOW_WRITES_MILLISECONDS");
        read.given = identity && milliseconds && std::sscanf(identity, "%llu:%llu", &read.device, &read.inode) == 2;
        if (read.given) read.milliseconds = std::atol(milliseconds);
        return read;
    }();
    return file;
}

using WriteFunction = ssize_t (*)(int, const void *, size_t);

} // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int descriptor, const void *data, size_t size) {
    static const auto next = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    const SlowFile &slow = slowFile();
    struct stat info {};
    if (slow.given && ::fstat(descriptor, &info) == 0 && info.st_dev == slow.device && info.st_ino == slow.inode) {
        const timespec pause{slow.milliseconds / 1000, (slow.milliseconds % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return next(descriptor, data, size);
}
