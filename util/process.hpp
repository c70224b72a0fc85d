#ifndef VEXOLAN_UTIL_PROCESS_HPP
#define VEXOLAN_UTIL_PROCESS_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace util {

// An external program whose standard output the caller reads through a pipe.
// The program is started directly from an argument vector, never through a
// shell, so no argument (a path, a filter expression) can run anything else.
// Its standard input reads /dev/null and its error output is discarded.
class ChildProcess {
public:
    // Closes the pipe and waits for the program to end.
    virtual ~ChildProcess();

    // Reads until `size` bytes arrived or the output ended; returns the count read.
    virtual std::size_t read(void *buffer, std::size_t size) = 0;

    // Closes the pipe and waits for the program; gives its exit status, or -1
    // when a signal ended it. Later calls give the same value.
    virtual int wait() = 0;

    // Starts arguments[0], searched on the PATH, with the whole vector as its
    // arguments; null when the program could not be started.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string> &arguments);
};

} // namespace util

#endif
