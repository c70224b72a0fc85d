/*
 * Opens, writes and closes one file through a raw descriptor, sending the error of any of these
 * steps to fail, which latches the first.
 */
#include "recorder/output_file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "util/file_output.hpp"

namespace recorder {

OutputFile::OutputFile(std::string path) : filePath(std::move(path)) {
    descriptor = util::openForWriting(filePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    // A negative descriptor always comes with hasFailed set, so write never uses it.
    if (descriptor < 0) fail(errno);
}

OutputFile::~OutputFile() { close(); }

bool OutputFile::write(const void *data, std::size_t size) {
    if (hasFailed) return false;
    const int writeError = util::writeWholeOrCutBack(descriptor, data, size);
    if (writeError != 0) fail(writeError);
    return !hasFailed;
}

bool OutputFile::close() {
    if (descriptor >= 0) {
        const int closing = ::close(descriptor);
        const int closeError = errno;
        // Forgotten at once, so that the destructor after an explicit close cannot close a number
        // the system has since reused.
        descriptor = -1;
        // A file system may report a lost write only here; the descriptor is gone either way.
        if (closing != 0 && closeError != EINTR) fail(closeError);
    }
    return !hasFailed;
}

void OutputFile::fail(int errorNumber) {
    if (hasFailed) return;
    hasFailed = true;
    util::reportWriteFailure(filePath, util::systemErrorText(errorNumber));
}

} // namespace recorder
