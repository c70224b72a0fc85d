#ifndef VEXOLAN_UTIL_ERROR_SCOPE_HPP
#define VEXOLAN_UTIL_ERROR_SCOPE_HPP

namespace util {

// Building an engine or a replay checks the caller's configuration and
// calibration with fatal errors (util::fatal); while one of these lives on a
// thread, those errors throw std::invalid_argument with the same text instead
// of aborting, so that a caller (the main program, Python) can report the
// mistake rather than die. Threads the build starts are not covered: errors
// while processing stay fatal.
class FatalErrorsThrow {
public:
    FatalErrorsThrow();
    ~FatalErrorsThrow();
    FatalErrorsThrow(const FatalErrorsThrow &) = delete;
    FatalErrorsThrow &operator=(const FatalErrorsThrow &) = delete;
};

} // namespace util

#endif
