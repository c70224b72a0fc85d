#ifndef VEXOLAN_PYTHON_BITMAP_ARRAY_HPP
#define VEXOLAN_PYTHON_BITMAP_ARRAY_HPP

#include <pybind11/numpy.h>

#include "vexolan/bitmap.hpp"

namespace binding {

// A copy of the bitmap's pixels as a new C-ordered numpy array that owns its data:
// (height, width) for GRAY (uint8) and GRAY16 (uint16), (height, width, channels)
// of uint8 for RGB and RGBA. Rows are read with the bitmap's real row stride, so a
// view into a larger image converts too. A bitmap without pixels raises ValueError;
// any other colour format the SDK error "Unsupported color format: <value>".
pybind11::array bitmapToArray(const vexolan::Bitmap &bitmap);

} // namespace binding

#endif
