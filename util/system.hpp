#ifndef VEXOLAN_UTIL_SYSTEM_HPP
#define VEXOLAN_UTIL_SYSTEM_HPP

#include <string>
#include <vector>

#include <fcntl.h>

// File, path, string and per-thread helpers shared by the recorder, the replay,
// the mesh writer and the worker threads. Paths use '/' as separator.
namespace util {

// Creates the directory and any missing parents; true when it exists as a directory afterwards.
bool makeDirectories(const std::string &path);
bool isDirectory(const std::string &path);
// False only when the name leads to nothing (no such entry, or a file where a
// folder of the path should be); true for a file, something that is no file,
// a link that leads to nothing, and a path that cannot be looked at (a link in
// a loop, a name too long, a folder that may not be searched). Nothing is
// opened: a reader refuses what it cannot read by name (see inputFileProblem)
// rather than have it taken for missing.
bool fileExists(const std::string &path);
// Why what is at `path` cannot be an input that is read as a file, or empty
// when it is a file or a link to one (also when there is nothing, which its
// reader says). A link to nothing is named as one, and a path that cannot be
// looked at is refused with the reason. Only a regular file is
// read: a folder has no content, a FIFO waits for a writer that may never come
// and gives its content only once (the map, the recording's lines and its
// settings are read, some of them more than once), a socket does not open, and
// a device may give without end. Nothing is opened to tell.
std::string inputFileProblem(const std::string &path);
// Why what is at `path` cannot be a folder that is read from, as a predicate
// of the path ("is a file, not a folder", "is a link to x, where there is
// nothing"), or empty when it is a folder, a link to one, nothing at all, or
// cannot be looked at (the reader of a file inside it says why). Nothing is
// opened to tell.
std::string inputFolderProblem(const std::string &path);
// Throws std::runtime_error "Could not read <path>: <problem>." when
// inputFileProblem names one, before anything waits on the file.
void refuseNonFileInput(const std::string &path);
// The whole file, or the empty string when nothing is there. What is no file
// is refused as refuseNonFileInput does, without being opened, and a file that
// does not open throws std::runtime_error "Could not read <path>: <reason>.".
std::string readFile(const std::string &path);
std::string joinPath(const std::string &a, const std::string &b);
// The part of a path before its last '/': "." for a bare name, "/" for a name in the root.
std::string folderOf(const std::string &path);
// The part of a path after its last '/'.
std::string fileNameOf(const std::string &path);
// The text of the link at `path`, read from the folder `at` (an O_PATH
// descriptor of the link itself with an empty path); empty when there is no
// link or its text cannot be read whole.
std::string linkText(const std::string &path, int at = AT_FDCWD);
// As many links as the system follows in one path before it gives up.
constexpr int MAX_LINK_STEPS = 40;
std::string removeTrailingSlash(const std::string &path);
// Tries the path, then the same file name in up to maxLevels parent folders.
std::string findFileUpwards(const std::string &path, unsigned maxLevels);
// Whether the program is there: false when `command -version` cannot be started,
// or exits with a status other than 0; true when it exits with status 0, is ended
// by a signal, or is still running when a request to stop has lasted
// STOP_REQUEST_PATIENCE_SECONDS (util/file_output.hpp), which ends the check
// (the program is killed and waited for). No shell is involved, and the program
// runs in a process group of its own. An exit status 0 is kept for the rest of
// the process: later checks of that command on the same search path (PATH) are
// true at once and start nothing. Every other answer is asked for again by the
// next check.
bool commandExists(const std::string &command);
// Appends the pieces between delimiters, with the semantics of reading lines.
void split(const std::string &text, std::vector<std::string> &out, char delimiter);
std::string toUpper(const std::string &text);
// a mod b in [0, b) for b > 0.
int positiveModulo(int a, int b);
// Names the calling thread (at most 15 bytes are kept).
void setThreadName(const std::string &name);
// Binds the calling thread to the comma-separated CPU cores; an empty list does nothing.
void setCpuAffinity(const std::string &cpuList);
// Why a comma-separated list of processor cores (the text of cpuAffinity and
// cpuAffinityMain) cannot bind a thread, as "<text> is out of range; it takes
// ...", or empty when it can: every piece must be a whole number naming a core
// that setCpuAffinity can bind. An empty text binds nothing and is fine.
std::string coreListProblem(const std::string &cpuList);

} // namespace util

#endif
