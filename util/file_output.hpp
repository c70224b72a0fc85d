#ifndef VEXOLAN_UTIL_FILE_OUTPUT_HPP
#define VEXOLAN_UTIL_FILE_OUTPUT_HPP

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// How the engine's output files (the map, key frames, mesh, recording) fail:
// never in silence, and never by leaving a truncated file where a good one was.
namespace util {

// A file the engine could not write: printed at once as "Vexolan ERROR: Could
// not write <path>: <reason>" and kept, so that the run ends as failed (the main
// program's exit status 1, an exception from the replay) instead of reporting
// success. Any thread may report.
void reportWriteFailure(const std::string &path, const std::string &reason);

// How many failures this process has reported; a run compares the count at its
// start with the count later on.
std::size_t writeFailureCount();

// The paths of the failures from the given count on, in the order reported.
std::vector<std::string> writeFailuresSince(std::size_t first);

// Marks that the run was asked to stop (a signal, the reader of its outputs
// gone). From then on a wait for another process (a FIFO's reader to open it or
// to take more) gives up once it has lasted STOP_REQUEST_PATIENCE_SECONDS past
// the request, so that no such wait holds a stopping run. The first mark counts.
// Async-signal-safe.
void markStopRequest() noexcept;

// Takes the mark back, for a process that goes on to other runs once the one
// that was asked to stop has ended (a Python replay after Ctrl-C).
void clearStopRequest() noexcept;

// Whether a request to stop is marked. Async-signal-safe.
bool stopRequested() noexcept;

// What a run's start-up throws when a request to stop ends it before its next
// slow step (probing a video, starting a decoder), so that its caller ends the
// run as interrupted rather than as failed.
class RunStopped : public std::runtime_error {
public:
    RunStopped() : std::runtime_error("The run was asked to stop before it began.") {}
};

// How long a wait for another process goes on after a request to stop.
constexpr int STOP_REQUEST_PATIENCE_SECONDS = 3;

// CLOCK_MONOTONIC nanoseconds (never 0), for the start of a wait.
long long monotonicNanoseconds() noexcept;

// Whether a wait for another process, begun at `waitStart` (monotonicNanoseconds),
// has lasted STOP_REQUEST_PATIENCE_SECONDS past a request to stop. A wait begun
// after the request has all of its patience, so a save that starts late still
// gives its reader a chance.
bool waitEndedByStopRequest(long long waitStart) noexcept;

// The error that the writes and opens below give for a wait they gave up after
// a request to stop; not an errno value. systemErrorText describes it.
constexpr int WAIT_ENDED_BY_STOP_REQUEST = -1;

// The reason of a failed system call, from errno, or WAIT_ENDED_BY_STOP_REQUEST.
std::string systemErrorText(int errorNumber);

// Hands all `size` bytes to the descriptor, a part at a time as the system
// takes them (a pipe, a signal, a non-blocking descriptor that is full, which is
// polled); 0 when all went, else the errno of the write that failed, or
// WAIT_ENDED_BY_STOP_REQUEST for a wait for room that a request to stop ended,
// after `written` bytes (when given) had gone.
int writeAll(int descriptor, const void *data, std::size_t size, std::size_t *written = nullptr);

// A descriptor of the process's own on the pipe or FIFO that `descriptor` leads
// to, opened anew (through /proc/self/fd) and non-blocking, so that writeAll
// polls a full pipe and a request to stop can end that wait, while the flags of
// `descriptor`, which it shares with others (the shell), stay as they are. A
// pipe has no file position, so both write the same stream. -1 when
// `descriptor` is not a pipe or cannot be opened so.
int openOwnPipeWriter(int descriptor);

// Writes one whole piece (a line, a frame) as writeAll does. When the write
// fails after part of the piece reached a regular file (a full disk, a file-size
// limit), the file is cut back to where the piece began, so that it ends with the
// last whole piece, and the file position moves back there. It is cut only when
// the file ends where the part ended, so that what another writer added after it
// (a shared standard output, a log appended to) is never removed.
int writeWholeOrCutBack(int descriptor, const void *data, std::size_t size);

// Opens a file to write, as open(2) with these flags does, but never waits in
// open(): a FIFO is opened non-blocking, and while it has no reader the opening
// is tried again every little while, until a request to stop ends the wait
// (markStopRequest). The descriptor stays non-blocking, so writeAll polls it.
// -1 with errno set on failure (WAIT_ENDED_BY_STOP_REQUEST included).
int openForWriting(const std::string &path, int flags, unsigned mode = 0666);

// Writes a file whole or not at all. The content goes to a new file beside the
// final one (same folder, so the rename below stays on one file system), which
// replaces the final file by a rename once everything was written and flushed
// to disk. A save cut short (a full disk, a file-size limit, the process ended)
// thus leaves the earlier file as it was. The final path may be a link (the
// file it leads to is made or replaced, see resolvedTarget) or something other
// than a plain file, such as /dev/null, which is written in place, as is a file
// held by a descriptor (isProcessLink), left empty when its save fails. Any final
// path and name the system takes can be written: the new file's name fits in
// the folder whenever the final one does, and it is made relative to its folder.
// A FIFO's reader is waited for as openForWriting and writeAll say, so that a
// request to stop ends the wait.
class FileReplacement {
public:
    explicit FileReplacement(const std::string &path);
    // Removes the partial file unless commit() put it in place.
    ~FileReplacement();
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;

    // Where the content goes; in a failed state when the file could not be made.
    std::ostream &stream();

    // Flushes, syncs and renames the file into place. On failure it removes the
    // partial file, reports it with reportWriteFailure (naming the final path)
    // and returns false.
    bool commit();

    const std::string &path() const { return finalPath; }

private:
    class Impl;
    std::string finalPath;
    std::unique_ptr<Impl> impl;
};

// Writes the text as the file's whole content, through a FileReplacement.
bool replaceFileContent(const std::string &path, const std::string &content);

// The file that writing `path` makes or replaces. A link is followed to the
// file it names, each step relative to the link's own folder, also when that
// file does not exist yet (a dangling link), so that the link is kept; a link
// to something other than a plain file or a folder (a device, a pipe) and a
// link of the system's own (isProcessLink) are left for the system to follow.
// A link's folder and text that are longer together than the system takes in
// one path lead to the path the system gives the folder the text names. Nothing,
// when the links go round in a loop or on for more than 40 steps, as the system
// itself gives up then.
std::optional<std::string> resolvedTarget(const std::string &path);

// Whether `path` is, or leads through other links to, a link of the system's
// own, in /proc (/dev/fd/N, /proc/self/fd/N, /dev/stdout): it leads to what a
// process holds open, which its text need not name (a removed file, a memory
// file). A plain file behind one is written in place, truncated, since it may
// have no name that a new file could replace.
bool isProcessLink(const std::string &path);

// Why a path whose links could not be followed (resolvedTarget, or the system's
// ELOOP) cannot be written or read.
std::string linkLoopReason();

// For a process about to end at once: a save that begins from now on waits
// for the end instead of making a file, and the saves that were making theirs
// have listed them for removePartialFiles on return. Async-signal-safe.
void holdNewSaves() noexcept;

// Removes the partial files of saves in progress, and empties a file that a save
// in progress fills in place through a descriptor's name, so that no cut save
// is left that could pass for whole. Such a file is first taken away from its
// save, whose later writes reach nothing and soon wait for the process to end:
// the save's thread goes on until then, and must neither refill the file nor
// finish the run. Only async-signal-safe calls: for a signal handler that is
// about to end the process at once.
void removePartialFiles() noexcept;

// For the last moment before the process ends, after removePartialFiles:
// empties once more the files it emptied, where a write that was already under
// way in the system as they were emptied may have landed, and removes what
// saves begun since have made. Async-signal-safe.
void finishRemovingPartialFiles() noexcept;

} // namespace util

#endif
