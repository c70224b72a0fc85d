#include "util/file_output.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <streambuf>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/error.hpp"
#include "util/format.hpp"

namespace util {
namespace {

struct WriteFailures {
    std::mutex mutex;
    std::vector<std::string> paths;
    // paths.size(), readable without the lock by a run that checks between records.
    std::atomic<std::size_t> count{0};
};

WriteFailures &writeFailures() {
    // Never destroyed: engine threads may report while the process exits.
    static auto *failures = new WriteFailures();
    return *failures;
}

// The partial files of saves in progress, where a signal handler can find them
// without a lock or an allocation. A save beyond the slots is just not listed.
struct PartialFileSlot {
    // Taken by a save; `ready` once `path` holds its text.
    std::atomic<bool> taken{false};
    std::atomic<bool> ready{false};
    char path[PATH_MAX];
};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler reads the slots");
PartialFileSlot partialFiles[16];

PartialFileSlot *listPartialFile(const std::string &path) {
    if (path.size() >= PATH_MAX) return nullptr;
    for (PartialFileSlot &slot : partialFiles) {
        bool free = false;
        if (!slot.taken.compare_exchange_strong(free, true)) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.ready.store(true);
        return &slot;
    }
    return nullptr;
}

void unlistPartialFile(PartialFileSlot *slot) {
    if (!slot) return;
    slot->ready.store(false);
    slot->taken.store(false);
}

// A stream buffer over a file descriptor that keeps the errno of the first
// failed write, which std::ofstream does not tell.
class DescriptorBuffer : public std::streambuf {
public:
    DescriptorBuffer() : buffer(1 << 16) { setp(buffer.data(), buffer.data() + buffer.size()); }

    void attach(int file) { descriptor = file; }

    // Writes what is buffered; false (with error()) when anything was lost.
    bool flushAll() { return sync() == 0; }
    int error() const { return firstError; }

protected:
    int_type overflow(int_type c) override {
        if (sync() != 0) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

    int sync() override {
        if (firstError == 0) firstError = writeAll(descriptor, pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(buffer.data(), buffer.data() + buffer.size());
        return firstError == 0 ? 0 : -1;
    }

private:
    int descriptor = -1;
    std::vector<char> buffer;
    int firstError = 0;
};

std::string folderOf(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileNameOf(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path leads to: a link is replaced by the file it names, not by the new file.
std::string resolvedTarget(const std::string &path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

std::atomic<unsigned> partialFileCounter{0};

} // namespace

void reportWriteFailure(const std::string &path, const std::string &reason) {
    WriteFailures &failures = writeFailures();
    {
        std::lock_guard<std::mutex> lock(failures.mutex);
        failures.paths.push_back(path);
        failures.count.store(failures.paths.size());
    }
    printError(format("Vexolan ERROR: Could not write %s: %s.\n", path.c_str(), reason.c_str()));
}

std::size_t writeFailureCount() { return writeFailures().count.load(); }

std::vector<std::string> writeFailuresSince(std::size_t first) {
    WriteFailures &failures = writeFailures();
    std::lock_guard<std::mutex> lock(failures.mutex);
    if (first >= failures.paths.size()) return {};
    return std::vector<std::string>(failures.paths.begin() + static_cast<std::ptrdiff_t>(first), failures.paths.end());
}

int writeAll(int descriptor, const void *data, std::size_t size, std::size_t *written) {
    const auto *bytes = static_cast<const char *>(data);
    std::size_t done = 0;
    int error = 0;
    while (done < size) {
        const ssize_t count = ::write(descriptor, bytes + done, size - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        error = count < 0 ? errno : EIO;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd ready{descriptor, POLLOUT, 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        }
        break;
    }
    if (written) *written = done;
    return done == size ? 0 : error;
}

std::string systemErrorText(int errorNumber) {
    char text[256];
    // The GNU strerror_r returns its text, which need not be in the buffer.
    return strerror_r(errorNumber, text, sizeof(text));
}

class FileReplacement::Impl {
public:
    explicit Impl(const std::string &path) : target(resolvedTarget(path)), stream(&buffer) {
        struct stat info {};
        existed = stat(target.c_str(), &info) == 0;
        if (existed && !S_ISREG(info.st_mode)) {
            // A device or a pipe has no earlier content to keep, and must not be replaced by a file.
            descriptor = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (descriptor < 0) openError = errno;
        } else {
            partial = format("%s/.%s.partial-%ld-%u", folderOf(target).c_str(), fileNameOf(target).c_str(),
                static_cast<long>(getpid()), partialFileCounter.fetch_add(1));
            descriptor = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (descriptor < 0) {
                openError = errno;
            } else {
                listed = listPartialFile(partial);
                // The new file keeps the access rights of the one it replaces.
                if (existed) fchmod(descriptor, info.st_mode & 07777);
            }
        }
        buffer.attach(descriptor);
        if (descriptor < 0) stream.setstate(std::ios::badbit);
    }

    ~Impl() {
        if (descriptor >= 0) ::close(descriptor);
        if (!partial.empty() && !committed) ::unlink(partial.c_str());
        unlistPartialFile(listed);
    }

    // The reason the content did not reach its place, empty when it did.
    std::string finish() {
        if (descriptor < 0) {
            return partial.empty() ? systemErrorText(openError)
                                   : format("cannot make a file in %s: %s", folderOf(target).c_str(),
                                         systemErrorText(openError).c_str());
        }
        stream.flush();
        if (!buffer.flushAll()) return systemErrorText(buffer.error());
        if (!stream) return "the content could not be formatted";
        if (!partial.empty() && ::fsync(descriptor) != 0) return systemErrorText(errno);
        const int closing = ::close(descriptor);
        descriptor = -1;
        if (closing != 0) return systemErrorText(errno);
        if (partial.empty()) return "";
        if (::rename(partial.c_str(), target.c_str()) != 0) return systemErrorText(errno);
        committed = true;
        // The rename itself reaches the disk with the folder.
        const int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
        return "";
    }

    const std::string target;
    // Empty when the target is written in place.
    std::string partial;
    int descriptor = -1;
    int openError = 0;
    bool existed = false;
    bool committed = false;
    PartialFileSlot *listed = nullptr;
    DescriptorBuffer buffer;
    std::ostream stream;
};

FileReplacement::FileReplacement(const std::string &path) : finalPath(path), impl(std::make_unique<Impl>(path)) {}

FileReplacement::~FileReplacement() = default;

std::ostream &FileReplacement::stream() { return impl->stream; }

bool FileReplacement::commit() {
    const std::string problem = impl->finish();
    if (problem.empty()) return true;
    const bool kept = impl->existed && !impl->partial.empty();
    if (!impl->partial.empty() && !impl->committed) ::unlink(impl->partial.c_str());
    impl->partial.clear();
    reportWriteFailure(finalPath, kept ? problem + "; the file there before is left as it was" : problem);
    return false;
}

bool replaceFileContent(const std::string &path, const std::string &content) {
    FileReplacement file(path);
    file.stream() << content;
    return file.commit();
}

void removePartialFiles() noexcept {
    for (PartialFileSlot &slot : partialFiles) {
        if (slot.ready.load()) ::unlink(slot.path);
    }
}

} // namespace util
