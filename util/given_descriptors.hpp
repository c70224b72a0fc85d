#ifndef VEXOLAN_UTIL_GIVEN_DESCRIPTORS_HPP
#define VEXOLAN_UTIL_GIVEN_DESCRIPTORS_HPP

#include <optional>
#include <string>

// The descriptors a process was given by whoever started it, so that an output
// named as one of them (/dev/fd/3) is judged by what was given under that number,
// not by a file the process opened itself later and got the same number for.
namespace util {

// Notes which descriptors are open and how. To be called before the process
// opens any file of its own (the main program calls it before any initialiser
// runs); where it was not called (a library inside another program), the
// descriptors are looked at when asked about.
void noteGivenDescriptors();

// The name of the entry in the process's own descriptor folder (/proc/<pid>/fd,
// or a thread's) that `path` leads to, its folders and links followed as the
// system follows them up to that entry, whose own link is not followed: "3"
// for /dev/fd/3, //dev/fd/3, /proc/thread-self/fd/3, /proc/self/fd/./3 and a
// link of one's own to any of these, "1" for /dev/stdout, and "x" for
// /dev/fd/x, which names no descriptor. Nothing for any other path: /dev/fd/
// is the folder, /dev/fd/1/x goes on into what descriptor 1 leads to, and
// /proc/<another process>/fd/3 is that process's.
std::optional<std::string> descriptorEntry(const std::string &path);

// The descriptor that `path` names as one of the process's own (descriptorEntry):
// 0 for /dev/stdin, 1 for /dev/stdout, N for /dev/fd/N by any spelling; -1 for
// such a name whose text is no descriptor number (/dev/fd/x, /dev/fd/-1,
// /dev/fd/03, which the system does not take for 3). Nothing for any other path.
std::optional<int> namedDescriptor(const std::string &path);

// Why the given descriptor cannot take a file written through it, or empty:
// it was not open, or open only for reading (the read end of a pipe), or it
// holds no file, pipe, device or socket (an eventfd), which takes no file's
// content. With `opensByName` the file is opened anew through the descriptor's
// name, as the saves do, which a socket cannot be; otherwise the descriptor
// itself is written.
std::string givenDescriptorProblem(int descriptor, bool opensByName);

} // namespace util

#endif
