#include "util/file_output.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <streambuf>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "util/error.hpp"
#include "util/format.hpp"
#include "util/system.hpp"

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
// without a lock or an allocation: each by its open folder and its name there,
// which a path of any length leads to, or, for a file filled in place through a
// descriptor's name, by the descriptor the save writes it through. A save beyond
// the slots is just not listed.
struct PartialFileSlot {
    // Taken by a save; `ready` once `folder` and `name`, or `heldFile`, hold it.
    std::atomic<bool> taken{false};
    std::atomic<bool> ready{false};
    int folder = -1;
    char name[NAME_MAX + 1];
    // The save's own descriptor on a file it fills in place; -1 for a partial file beside the final one.
    int heldFile = -1;
    // A descriptor of the ending process's own on the file that removePartialFiles
    // took from this slot's save, for finishRemovingPartialFiles; -1 when none.
    // The saves never touch it, so that its number is not reused under a handler.
    std::atomic<int> emptiedThrough{-1};
};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler reads the slots");
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots");
PartialFileSlot partialFiles[16];

PartialFileSlot *listPartialFile(int folder, const std::string &name) {
    if (name.size() > NAME_MAX) return nullptr;
    for (PartialFileSlot &slot : partialFiles) {
        bool free = false;
        if (!slot.taken.compare_exchange_strong(free, true)) continue;
        slot.folder = folder;
        std::memcpy(slot.name, name.c_str(), name.size() + 1);
        slot.heldFile = -1;
        slot.ready.store(true);
        return &slot;
    }
    return nullptr;
}

// Lists a file that a save fills in place: it has no earlier content to keep,
// so what a save cut short leaves of it is emptied.
PartialFileSlot *listHeldFile(int descriptor) {
    for (PartialFileSlot &slot : partialFiles) {
        bool free = false;
        if (!slot.taken.compare_exchange_strong(free, true)) continue;
        slot.folder = -1;
        slot.name[0] = '\0';
        slot.heldFile = descriptor;
        slot.ready.store(true);
        return &slot;
    }
    return nullptr;
}

// Set once the process ends at once: a save that begins after it makes no file.
std::atomic<bool> newSavesHeld{false};
// Saves between their look at newSavesHeld and the listing of the file they made.
std::atomic<int> savesBeginning{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler waits for the count");

// Brackets the making and listing of a save's file, so that a process that
// ends at once finds the file listed, or no file made. No signal is handled on
// the thread meanwhile: a handler that ended the process from inside it would
// wait for a listing that never comes.
class SaveBeginning {
public:
    SaveBeginning() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &earlierMask);
        savesBeginning.fetch_add(1);
        if (newSavesHeld.load()) {
            savesBeginning.fetch_sub(1);
            // The process ends in a moment; the save must neither make a file nor report a failure.
            for (;;) ::pause();
        }
    }
    ~SaveBeginning() {
        savesBeginning.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &earlierMask, nullptr);
    }
    SaveBeginning(const SaveBeginning &) = delete;
    SaveBeginning &operator=(const SaveBeginning &) = delete;

private:
    sigset_t earlierMask;
};

void unlistPartialFile(PartialFileSlot *slot) {
    if (!slot) return;
    slot->ready.store(false);
    slot->taken.store(false);
}

// CLOCK_MONOTONIC nanoseconds of the first request to stop; 0 before.
std::atomic<long long> stopRequestNanoseconds{0};
static_assert(std::atomic<long long>::is_always_lock_free, "a signal handler marks the request");

// How often a wait looks whether a request to stop ended it, and whether a FIFO got a reader.
constexpr int WAIT_STEP_MILLISECONDS = 100;

// Waits until the descriptor takes more, or reports an error its write will
// tell: 0, poll's errno, or WAIT_ENDED_BY_STOP_REQUEST.
int waitForRoom(int descriptor) {
    const long long start = monotonicNanoseconds();
    for (;;) {
        pollfd ready{descriptor, POLLOUT, 0};
        const int count = ::poll(&ready, 1, WAIT_STEP_MILLISECONDS);
        if (count > 0) return 0;
        if (count < 0 && errno != EINTR) return errno;
        if (waitEndedByStopRequest(start)) return WAIT_ENDED_BY_STOP_REQUEST;
    }
}

// Cuts off the `written` bytes of a piece that a regular file took only in part,
// when they are still the end of the file.
void cutBackPartialWrite(int descriptor, std::size_t written) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return;
    const off_t end = ::lseek(descriptor, 0, SEEK_CUR);
    const off_t start = end - static_cast<off_t>(written);
    if (end < 0 || start < 0 || info.st_size != end) return;
    // Should this fail, the file keeps a partial end; the failed write is reported all the same.
    if (::ftruncate(descriptor, start) == 0) ::lseek(descriptor, start, SEEK_SET);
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

// The longest partial-file name: what the folder takes, and what a slot holds.
std::size_t longestName(int folder) {
    const long folderLimit = ::fpathconf(folder, _PC_NAME_MAX);
    return folderLimit > 0 && folderLimit < NAME_MAX ? static_cast<std::size_t>(folderLimit) : NAME_MAX;
}

// ".<final name>.partial-<pid>-<n>", with the final name cut short where the
// whole would be longer than `longest`: the pid and the count keep it apart
// from any other save's partial file.
std::string partialName(const std::string &finalName, std::size_t longest, unsigned count) {
    const std::string suffix = format(".partial-%ld-%u", static_cast<long>(getpid()), count);
    std::size_t kept = finalName.size();
    if (1 + kept + suffix.size() > longest) {
        kept = longest > suffix.size() + 1 ? longest - suffix.size() - 1 : 0;
        // Not inside a UTF-8 character, so that the name still reads.
        while (kept > 0 && (static_cast<unsigned char>(finalName[kept]) & 0xC0) == 0x80) kept--;
    }
    return "." + finalName.substr(0, kept) + suffix;
}

// The folder, open for the *at calls that make, rename and remove files in it;
// one without read permission is opened only as a path, which those calls take.
int openFolder(const std::string &folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0 || errno != EACCES) return descriptor;
    return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::atomic<unsigned> partialFileCounter{0};

// The path of the file that `text`, a link's text read from `linkFolder`,
// leads to, when the two joined are longer than the system takes in one path
// while each step is not: the folder the text names is opened from the link's folder, and the
// path the system gives that folder is joined to the file's name. Empty when
// that folder cannot be opened or named.
std::string pathThroughOpenFolder(const std::string &linkFolder, const std::string &text) {
    const int base = ::open(linkFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return "";
    const int folder = ::openat(base, folderOf(text).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(base);
    if (folder < 0) return "";
    const std::string folderPath = linkText(format("/proc/self/fd/%d", folder));
    struct stat opened {};
    struct stat named {};
    const bool known = !folderPath.empty() && folderPath[0] == '/' && ::fstat(folder, &opened) == 0;
    ::close(folder);
    if (!known) return "";
    // A removed folder's text names no folder.
    if (::stat(folderPath.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return "";
    }
    return (folderPath == "/" ? "" : folderPath) + "/" + fileNameOf(text);
}

// Whether the entry at `path` lies in a folder of /proc, whose links lead to
// what a process holds open.
bool inProcessFolder(const std::string &path) {
    struct statfs system {};
    return statfs(folderOf(path).c_str(), &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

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

long long monotonicNanoseconds() noexcept {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Never 0, which stands for no request.
    return std::max(1LL, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
}

bool waitEndedByStopRequest(long long waitStart) noexcept {
    const long long request = stopRequestNanoseconds.load();
    if (request == 0) return false;
    return monotonicNanoseconds() - std::max(request, waitStart) >= STOP_REQUEST_PATIENCE_SECONDS * 1000000000LL;
}

void markStopRequest() noexcept {
    long long none = 0;
    stopRequestNanoseconds.compare_exchange_strong(none, monotonicNanoseconds());
}

void clearStopRequest() noexcept { stopRequestNanoseconds.store(0); }

bool stopRequested() noexcept { return stopRequestNanoseconds.load() != 0; }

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
            error = waitForRoom(descriptor);
            if (error == 0) continue;
        }
        break;
    }
    if (written) *written = done;
    return done == size ? 0 : error;
}

int writeWholeOrCutBack(int descriptor, const void *data, std::size_t size) {
    std::size_t written = 0;
    const int error = writeAll(descriptor, data, size, &written);
    if (error != 0 && written > 0) cutBackPartialWrite(descriptor, written);
    return error;
}

int openOwnPipeWriter(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISFIFO(info.st_mode)) return -1;
    const std::string path = format("/proc/self/fd/%d", descriptor);
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

int openForWriting(const std::string &path, int flags, unsigned mode) {
    const long long start = monotonicNanoseconds();
    for (;;) {
        const int descriptor = ::open(path.c_str(), flags | O_NONBLOCK, static_cast<mode_t>(mode));
        if (descriptor >= 0) return descriptor;
        const int error = errno;
        if (error == EINTR) continue;
        // ENXIO is a FIFO without a reader, or a device that is not there, which is a failure.
        struct stat info {};
        if (error != ENXIO || ::stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) {
            errno = error;
            return -1;
        }
        if (waitEndedByStopRequest(start)) {
            errno = WAIT_ENDED_BY_STOP_REQUEST;
            return -1;
        }
        ::poll(nullptr, 0, WAIT_STEP_MILLISECONDS);
    }
}

std::string systemErrorText(int errorNumber) {
    if (errorNumber == WAIT_ENDED_BY_STOP_REQUEST) {
        return format("the run was asked to stop, and nothing read it for %d s", STOP_REQUEST_PATIENCE_SECONDS);
    }
    char text[256];
    // The GNU strerror_r returns its text, which need not be in the buffer.
    return strerror_r(errorNumber, text, sizeof(text));
}

class FileReplacement::Impl {
public:
    explicit Impl(const std::string &path)
        : resolved(resolvedTarget(path)), target(resolved.value_or(path)), stream(&buffer) {
        struct stat info {};
        existed = stat(target.c_str(), &info) == 0;
        // A file held by a descriptor (/dev/fd/N) is filled where it is: it may
        // have no name to replace it by (removed, or a memory file).
        heldFile = existed && S_ISREG(info.st_mode) && isProcessLink(target);
        if (existed && (!S_ISREG(info.st_mode) || heldFile)) {
            // A device or a pipe has no earlier content to keep, and must not be replaced by a file.
            // A held file is emptied as it opens, and listed before an ending can miss it.
            std::optional<SaveBeginning> beginning;
            if (heldFile) beginning.emplace();
            descriptor = openForWriting(target, O_WRONLY | O_CLOEXEC | O_NOCTTY | (heldFile ? O_TRUNC : 0));
            if (descriptor < 0) openError = errno;
            if (heldFile && descriptor >= 0) listed = listHeldFile(descriptor);
        } else {
            replacing = true;
            makePartialFile(info);
        }
        buffer.attach(descriptor);
        if (descriptor < 0) stream.setstate(std::ios::badbit);
    }

    ~Impl() {
        // Unlisted before its descriptor goes, whose number may then be reused.
        if (heldFile) unlistHeldFile();
        if (descriptor >= 0) ::close(descriptor);
        removePartialFile();
        if (folder >= 0) ::close(folder);
    }

    // The reason the content did not reach its place, empty when it did.
    std::string finish() {
        if (descriptor < 0) return replacing ? makeProblem : systemErrorText(openError);
        stream.flush();
        if (!buffer.flushAll()) return systemErrorText(buffer.error());
        if (!stream) return "the content could not be formatted";
        if (replacing && ::fsync(descriptor) != 0) return systemErrorText(errno);
        // All of it reached the file: a signal that ends the process now leaves it whole.
        if (heldFile) unlistHeldFile();
        const int closing = ::close(descriptor);
        descriptor = -1;
        if (closing != 0) return systemErrorText(errno);
        if (!replacing) return "";
        if (::renameat(folder, partial.c_str(), folder, name.c_str()) != 0) return systemErrorText(errno);
        committed = true;
        unlistPartialFile(listed);
        listed = nullptr;
        // The rename itself reaches the disk with the folder (not through a
        // folder opened only as a path, which cannot be synced).
        ::fsync(folder);
        return "";
    }

    void unlistHeldFile() {
        unlistPartialFile(listed);
        listed = nullptr;
    }

    // Removes the partial file, unless it was put in place or never made.
    void removePartialFile() {
        unlistPartialFile(listed);
        listed = nullptr;
        if (!partial.empty() && !committed) ::unlinkat(folder, partial.c_str(), 0);
        partial.clear();
    }

    // Nothing when the links from the final path go round in a loop.
    const std::optional<std::string> resolved;
    // The file that is made or replaced: the final path with its links followed.
    const std::string target;
    // Whether the file is replaced through a partial file, rather than written in place.
    bool replacing = false;
    // The folder of the target, open, and the target's and the partial file's
    // names in it: paths of any length that the system takes work from there.
    int folder = -1;
    std::string name;
    // Empty until the partial file was made.
    std::string partial;
    // Why the partial file could not be made.
    std::string makeProblem;
    int descriptor = -1;
    int openError = 0;
    bool existed = false;
    // Whether the target is a plain file written in place through a descriptor's link.
    bool heldFile = false;
    bool committed = false;
    PartialFileSlot *listed = nullptr;
    DescriptorBuffer buffer;
    std::ostream stream;

private:
    // Opens the target's folder and makes the partial file in it; `info` is the target's, when it exists.
    void makePartialFile(const struct stat &info) {
        if (!resolved) {
            makeProblem = linkLoopReason();
            return;
        }
        const std::string folderPath = folderOf(target);
        name = fileNameOf(target);
        if (name.empty()) {
            makeProblem = systemErrorText(EISDIR);
            return;
        }
        folder = openFolder(folderPath);
        int error = errno;
        if (folder >= 0) {
            const std::size_t longest = longestName(folder);
            const SaveBeginning beginning;
            // A name that a partial file left by an ended process with the same pid holds is passed over.
            for (int attempt = 0; attempt < 100; ++attempt) {
                const std::string candidate = partialName(name, longest, partialFileCounter.fetch_add(1));
                descriptor = ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                error = errno;
                if (descriptor >= 0) partial = candidate;
                if (descriptor >= 0 || error != EEXIST) break;
            }
            if (descriptor >= 0) listed = listPartialFile(folder, partial);
        }
        if (descriptor < 0) {
            makeProblem = format("cannot make a file in %s: %s", folderPath.c_str(), systemErrorText(error).c_str());
            return;
        }
        // The new file keeps the access rights of the one it replaces.
        if (existed) fchmod(descriptor, info.st_mode & 07777);
    }
};

FileReplacement::FileReplacement(const std::string &path) : finalPath(path), impl(std::make_unique<Impl>(path)) {}

FileReplacement::~FileReplacement() = default;

std::ostream &FileReplacement::stream() { return impl->stream; }

bool FileReplacement::commit() {
    const std::string problem = impl->finish();
    if (problem.empty()) return true;
    const bool kept = impl->existed && impl->replacing;
    impl->removePartialFile();
    std::string reason = kept ? problem + "; the file there before is left as it was" : problem;
    // A file filled in place keeps no cut-off content that could pass for whole.
    if (impl->heldFile && impl->descriptor >= 0 && ::ftruncate(impl->descriptor, 0) == 0) reason += "; it is left empty";
    reportWriteFailure(finalPath, reason);
    return false;
}

bool replaceFileContent(const std::string &path, const std::string &content) {
    FileReplacement file(path);
    file.stream() << content;
    return file.commit();
}

std::string linkLoopReason() {
    return format("the links from it go round in a loop or on for more than %d steps (%s)", MAX_LINK_STEPS,
        systemErrorText(ELOOP).c_str());
}

bool isProcessLink(const std::string &path) {
    std::string current = path;
    for (int step = 0; step <= MAX_LINK_STEPS; ++step) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
        if (inProcessFolder(current)) return true;
        // A link of one's own, or /dev/stdout, that leads to one of the system's is followed there.
        const std::string next = linkText(current);
        if (next.empty()) return false;
        const std::size_t slash = current.rfind('/');
        current = next[0] != '/' && slash != std::string::npos ? current.substr(0, slash + 1) + next : next;
    }
    return false;
}

std::optional<std::string> resolvedTarget(const std::string &path) {
    std::string current = path;
    for (int step = 0; step <= MAX_LINK_STEPS; ++step) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        // The text of a link in /proc/self/fd ("pipe:[...]", "/tmp/f (deleted)",
        // "/memfd:name") need not name a file: the system follows it to what the
        // descriptor holds.
        if (inProcessFolder(current)) return current;
        if (stat(current.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return current;
        std::string next = linkText(current);
        if (next.empty()) return current;
        // A relative link is read from its own folder. ".." is left to the
        // system, which takes it from where a linked folder really is.
        const std::size_t slash = current.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) {
            const std::string text = next;
            next = current.substr(0, slash + 1) + text;
            if (next.size() >= PATH_MAX) {
                const std::string shorter = pathThroughOpenFolder(folderOf(current), text);
                if (!shorter.empty()) next = shorter;
            }
        }
        current = next;
    }
    return std::nullopt;
}

namespace {

// Takes the file that the slot's save fills in place away from the save, then
// empties it. The save's thread goes on while the process ends (a slow
// standard error can hold the end for long): a write of it into the emptied
// file would grow it again at the save's own position, zeros up to there and
// then a piece of content, and a save that went on to its end would let the
// run end as if nothing had ended it. So the save's descriptor is made to lead
// to a pipe that nothing reads: the save fills the pipe, then its writes wait
// for the process to end. The file is emptied through a descriptor of the
// process's own, kept for finishRemovingPartialFiles. Without descriptors to
// spare the file is only emptied.
void takeAwayAndEmpty(PartialFileSlot &slot) {
    const int descriptor = slot.heldFile;
    struct stat info {};
    // Not a plain file any more: taken away before.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return;
    const int kept = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    int unread[2];
    if (kept >= 0 && ::pipe2(unread, O_CLOEXEC) == 0) {
        // The reading end stays open, so that the save's writes wait instead of failing.
        ::dup3(unread[1], descriptor, O_CLOEXEC);
        ::close(unread[1]);
    }
    ::ftruncate(kept >= 0 ? kept : descriptor, 0);
    if (kept < 0) return;
    // One left by a removal that no finishRemovingPartialFiles followed.
    const int earlier = slot.emptiedThrough.exchange(kept);
    if (earlier >= 0) ::close(earlier);
}

// Empties once more the files that removePartialFiles took away, and lets them go.
void emptyTakenFilesAgain() {
    for (PartialFileSlot &slot : partialFiles) {
        const int kept = slot.emptiedThrough.exchange(-1);
        if (kept < 0) continue;
        ::ftruncate(kept, 0);
        ::close(kept);
    }
}

} // namespace

void holdNewSaves() noexcept {
    newSavesHeld.store(true);
    // A save that was making its file lists it within a few system calls; the
    // wait is bounded all the same, as the process is ending.
    for (int step = 0; step < 2000 && savesBeginning.load() > 0; ++step) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

void removePartialFiles() noexcept {
    for (PartialFileSlot &slot : partialFiles) {
        if (!slot.ready.load()) continue;
        if (slot.heldFile >= 0) {
            takeAwayAndEmpty(slot);
        } else {
            // A commit's rename after this finds no partial file and fails, so none comes back.
            ::unlinkat(slot.folder, slot.name, 0);
        }
    }
}

void finishRemovingPartialFiles() noexcept {
    emptyTakenFilesAgain();
    // Saves that no hold kept from listing a file since (holdNewSaves waits only so long).
    removePartialFiles();
    emptyTakenFilesAgain();
}

} // namespace util
