#include "vexolan/frontend.hpp"

namespace vexolan {

// Out of line so that the class has one exported vtable.
Frontend::~Frontend() = default;

} // namespace vexolan
