#ifndef VEXOLAN_UTIL_GIVEN_DESCRIPTORS_HPP
#define VEXOLAN_UTIL_GIVEN_DESCRIPTORS_HPP

#include <optional>
#include <string>

// The descriptors a process was given by whoever started it, so that an output
// named as one of them (/dev/fd/3) is judged by what was given under that number,
// not by a file the process opened itself later and got the same number for.
namespace util {

// Notes which descriptors are open and how. To be called first thing in main(),
// before the process opens any file of its own; where it was not called (a
// library inside another program), the descriptors are looked at when asked about.
void noteGivenDescriptors();

// The descriptor that `path` names as one of the process's own: 1 for
// /dev/stdout, 2 for /dev/stderr, N for /dev/fd/N and /proc/self/fd/N; -1 for
// such a name whose text is no descriptor number (/dev/fd/x, /dev/fd/-1).
// Nothing for any other path: /dev/fd/ is the folder, and /dev/fd/1/x goes on
// into what descriptor 1 leads to.
std::optional<int> namedDescriptor(const std::string &path);

// Why the given descriptor cannot take a file written through it, or empty:
// it was not open, or open only for reading (the read end of a pipe). With
// `opensByName` the file is opened anew through the descriptor's name, as the
// saves do, which a socket cannot be; otherwise the descriptor itself is written.
std::string givenDescriptorProblem(int descriptor, bool opensByName);

} // namespace util

#endif
