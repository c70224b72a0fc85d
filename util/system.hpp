#ifndef VEXOLAN_UTIL_SYSTEM_HPP
#define VEXOLAN_UTIL_SYSTEM_HPP

#include <string>
#include <vector>

// File, path, string and per-thread helpers shared by the recorder, the replay,
// the mesh writer and the worker threads. Paths use '/' as separator.
namespace util {

// Creates the directory and any missing parents; true when it exists as a directory afterwards.
bool makeDirectories(const std::string &path);
bool isDirectory(const std::string &path);
// True when the file opens for reading. A FIFO counts as there without being
// opened: opening one waits for a writer (see pipeInputProblem).
bool fileExists(const std::string &path);
// Why the file at `path` cannot be an input that is read whole, or empty (also
// when there is no file, which its reader says): a FIFO, whose opening waits
// for a writer that may never come and whose content can be read only once,
// while the map, the recording's lines and its settings are read as files,
// some of them more than once.
std::string pipeInputProblem(const std::string &path);
// Throws std::runtime_error "Could not read <path>: <problem>." when
// pipeInputProblem names one, before anything waits on the file.
void refusePipeInput(const std::string &path);
// The whole file, or the empty string when it cannot be opened.
std::string readFile(const std::string &path);
std::string joinPath(const std::string &a, const std::string &b);
std::string removeTrailingSlash(const std::string &path);
// Tries the path, then the same file name in up to maxLevels parent folders.
std::string findFileUpwards(const std::string &path, unsigned maxLevels);
// Whether the program is there: false when `command -version` cannot be started,
// or exits with a status other than 0; true when it exits with status 0, is ended
// by a signal, or is still running when a request to stop has lasted
// STOP_REQUEST_PATIENCE_SECONDS (util/file_output.hpp), which ends the check
// (the program is killed and waited for). No shell is involved, and the program
// runs in a process group of its own.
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

} // namespace util

#endif
