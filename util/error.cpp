/*
 * Reports errors by aborting, throwing or printing, and parses numbers with fixed exception texts.
 * A failed check goes through fatal, so a FatalErrorsThrow alive on the calling thread turns it
 * into an exception too. The scopes are counted per thread, so they can nest, and fatal aborts
 * again once the outermost has ended.
 */
#include "util/error.hpp"
#include "util/checked_access.hpp"
#include "util/error_scope.hpp"
#include "util/file_output.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace util {
namespace {

// How many FatalErrorsThrow live on this thread.
thread_local int fatalErrorsThrowDepth = 0;

} // namespace

FatalErrorsThrow::FatalErrorsThrow() { ++fatalErrorsThrowDepth; }

FatalErrorsThrow::~FatalErrorsThrow() { --fatalErrorsThrowDepth; }

void fatal(const char *format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // Thrown before anything is printed or any save is stopped, so the process can carry on.
    if (fatalErrorsThrowDepth > 0) throw std::invalid_argument(buffer);
    std::fprintf(stderr, "Vexolan ERROR: %s\n", buffer);
    std::fflush(stderr);
    // No destructor runs on the way out: a save in progress would leave its partial file behind.
    holdNewSaves();
    // Must follow the hold: a save starting in between could make a file that this pass misses.
    removePartialFiles();
    std::abort();
}

void checkFailed(int line) { fatal("x:%d", line); }

void warn(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
    // second.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
    va_end(args);
    std::fprintf(stderr, "Vexolan WARN: %s\n", message.c_str());
}

void printError(const std::string &text) { std::fputs(text.c_str(), stderr); }

void throwOutOfRange(const char *what) { throw std::out_of_range(what); }

void checkVectorLength(std::size_t requested, std::size_t maxSize) {
    if (requested > maxSize) throw std::length_error("vector too long");
}

int stoi(const std::string &text, std::size_t *position, int base) {
    const char *begin = text.c_str();
    char *end = nullptr;
    const int savedErrno = errno;
    // strtol leaves errno alone on success, so it is zeroed to expose a range error; each way out
    // restores the caller's value.
    errno = 0;
    const long value = std::strtol(begin, &end, base);
    if (end == begin) {
        errno = savedErrno;
        throw std::invalid_argument("invalid stoi argument");
    }
    // Where long is wider than int, 3000000000 sets no ERANGE and only the INT_MAX comparison
    // catches it.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        errno = savedErrno;
        throw std::out_of_range("stoi argument out of range");
    }
    errno = savedErrno;
    // Trailing text is accepted: "12ab" returns 12 with position 2.
    if (position) *position = static_cast<std::size_t>(end - begin);
    return static_cast<int>(value);
}

double stod(const std::string &text, std::size_t *position) {
    const char *begin = text.c_str();
    char *end = nullptr;
    const int savedErrno = errno;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin) {
        errno = savedErrno;
        throw std::invalid_argument("invalid stod argument");
    }
    if (errno == ERANGE) {
        errno = savedErrno;
        throw std::out_of_range("stod argument out of range");
    }
    errno = savedErrno;
    if (position) *position = static_cast<std::size_t>(end - begin);
    return value;
}

} // namespace util
