#ifndef VEXOLAN_UTIL_PROCESS_HPP
#define VEXOLAN_UTIL_PROCESS_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace util {

// An external program started directly from an argument vector, never through
// a shell, so no argument (a path, a filter expression) can run anything else.
// A reading child (start) has its standard output read by the caller through a
// pipe and its standard input reading /dev/null. A fed child (startFed) reads
// its standard input from the caller through a pipe, and its standard output
// goes to /dev/null. Neither shares the caller's error output: what a program
// writes there would break the caller's own lines on a stream that a user may
// join with the standard output (2>&1). It goes to an unlinked temporary file
// instead, which errorOutput() reads, so that the caller can report it in its
// own message.
class ChildProcess {
public:
    // Closes the pipe and waits for the program to end.
    virtual ~ChildProcess();

    // Reads until `size` bytes arrived or the output ended; returns the count read.
    // A fed child has no output to read: 0.
    virtual std::size_t read(void *buffer, std::size_t size) = 0;

    // Writes all `size` bytes to a fed child's input, blocking while its pipe is
    // full; false when the child no longer reads (it ended or closed its input)
    // or for a reading child. A broken pipe never raises SIGPIPE in the caller.
    virtual bool write(const void *data, std::size_t size) = 0;

    // Reads a reading child's whole output into `text`, as read does, but gives
    // up once a request to stop (markStopRequest) has lasted
    // STOP_REQUEST_PATIENCE_SECONDS: the program and its process group are then
    // killed and waited for (wait() gives -1), and false is returned. For the
    // short programs asked before a run (a version, a probe), which must neither
    // hold a stopping run nor be left behind. A fed child has no output: true.
    virtual bool readAllUnlessStopped(std::string &text) = 0;

    // Closes the pipe and waits for the program; gives its exit status, or -1
    // when a signal ended it. Later calls give the same value.
    virtual int wait() = 0;

    // The signal that ended the program, once wait() returned; 0 when it exited.
    virtual int endingSignal() const = 0;

    // The end of what the program wrote to its error output so far (the last
    // few kilobytes, from a line start), its lines joined by "; " into one line
    // for a message; empty when it wrote nothing, or nothing could be kept.
    virtual std::string errorOutput() const = 0;

    // Whether the program has written anything to its error output so far: one
    // fstat, cheap enough to ask before every write to a fed child.
    virtual bool hasErrorOutput() const = 0;

    // Starts arguments[0], searched on the PATH, with the whole vector as its
    // arguments; null when the program could not be started.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string> &arguments);

    // Starts arguments[0] as start does, with its standard input fed by write;
    // wait() closes that input, so the program sees its end, then waits for it.
    static std::unique_ptr<ChildProcess> startFed(const std::vector<std::string> &arguments);
};

// A file path as an argument no program reads as anything but a file: a relative
// path gets a leading "./", so that a name starting with "-" is no option and a
// name holding ":" is no protocol or device prefix. Absolute and empty paths are
// returned unchanged.
std::string fileArgument(const std::string &path);

} // namespace util

#endif
