// Images handed to Python (input frames, mapping frames), read through numpy.

#include <memory>

#include <pybind11/pybind11.h>

#include "vexolan/bitmap.hpp"
#include "wrappers/oak/python/bitmap_array.hpp"
#include "wrappers/oak/python/registration.hpp"

namespace binding {

namespace py = pybind11;
using vexolan::Bitmap;

// No constructor is registered, so scripts can only receive bitmaps from native code. The shared
// holder lets a Python reference keep the image alive, and toArray() returns a copy that stays
// valid after the bitmap is gone.
void registerBitmap(py::module_ &module) {
    py::class_<Bitmap, std::shared_ptr<Bitmap>>(module, "Bitmap", "Represents a grayscale or RGB bitmap")
        .def("toArray", &bitmapToArray, "Returns array representation of the bitmap")
        .def("getWidth", &Bitmap::getWidth, "``int`` bitmap width")
        .def("getHeight", &Bitmap::getHeight, "``int`` bitmap height")
        .def("getColorFormat", &Bitmap::getColorFormat, ":class:`.ColorFormat`");
}

} // namespace binding
