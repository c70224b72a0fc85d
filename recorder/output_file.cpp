#include "recorder/output_file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "util/file_output.hpp"

namespace recorder {

OutputFile::OutputFile(std::string path) : filePath(std::move(path)) {
    descriptor = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (descriptor < 0) fail(errno);
}

OutputFile::~OutputFile() { close(); }

bool OutputFile::write(const void *data, std::size_t size) {
    if (hasFailed) return false;
    std::size_t written = 0;
    const int writeError = util::writeAll(descriptor, data, size, &written);
    if (writeError != 0) {
        if (written > 0) {
            // Should this fail too, the file keeps a partial end; it is reported all the same.
            [[maybe_unused]] const int cut = ::ftruncate(descriptor, static_cast<off_t>(wholeSize));
        }
        fail(writeError);
    }
    if (!hasFailed) wholeSize += size;
    return !hasFailed;
}

bool OutputFile::close() {
    if (descriptor >= 0) {
        const int closing = ::close(descriptor);
        const int closeError = errno;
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
