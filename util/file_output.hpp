#ifndef VEXOLAN_UTIL_FILE_OUTPUT_HPP
#define VEXOLAN_UTIL_FILE_OUTPUT_HPP

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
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

// The reason of a failed system call, from errno.
std::string systemErrorText(int errorNumber);

// Hands all `size` bytes to the descriptor, a part at a time as the system
// takes them (a pipe, a signal, a non-blocking descriptor that is full, which is
// waited for); 0 when all went, else the errno of the write that failed, after
// `written` bytes (when given) had gone.
int writeAll(int descriptor, const void *data, std::size_t size, std::size_t *written = nullptr);

// Writes a file whole or not at all. The content goes to a new file beside the
// final one (same folder, so the rename below stays on one file system), which
// replaces the final file by a rename once everything was written and flushed
// to disk. A save cut short (a full disk, a file-size limit, the process ended)
// thus leaves the earlier file as it was. The final path may be a link (the
// file it leads to is made or replaced, see resolvedTarget) or something other
// than a plain file, such as /dev/null, which is written in place. Any final
// path and name the system takes can be written: the new file's name fits in
// the folder whenever the final one does, and it is made relative to its folder.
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
// to something other than a plain file or a folder (a device, a pipe, a
// descriptor of /proc/self/fd) is left for the system to follow. Nothing, when
// the links go round in a loop or on for more than 40 steps, as the system
// itself gives up then.
std::optional<std::string> resolvedTarget(const std::string &path);

// Removes the partial files of saves in progress. Only async-signal-safe calls:
// for a signal handler that is about to end the process at once.
void removePartialFiles() noexcept;

} // namespace util

#endif
