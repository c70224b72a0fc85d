#include "vexolan/frontend.hpp"

namespace vexolan {

// Out of line so that the class has one exported vtable.
Frontend::~Frontend() = default;

void Frontend::configure(const std::string &) {}

} // namespace vexolan
