#include "wrappers/oak/python/bitmap_array.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/bitmap.hpp"
#include "wrappers/oak/python/sdk_error.hpp"

namespace binding {
namespace {

namespace py = pybind11;
using vexolan::ColorFormat;

// Bytes from one row to the next. Only the engine's own bitmaps can have padded
// rows (views into larger images); any other implementation is taken as packed.
std::size_t rowStride(const vexolan::Bitmap &bitmap, std::size_t packedRowBytes) {
    if (const auto *own = dynamic_cast<const util::Bitmap *>(&bitmap)) {
        return own->getOpenCvMat().step[0];
    }
    return packedRowBytes;
}

template <class Element>
py::array copyRows(const vexolan::Bitmap &bitmap, int channels) {
    const py::ssize_t height = bitmap.getHeight();
    const py::ssize_t width = bitmap.getWidth();
    std::vector<py::ssize_t> shape = {height, width};
    if (channels > 1) shape.push_back(channels);
    py::array_t<Element> array(shape);

    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels * sizeof(Element);
    const std::size_t stride = rowStride(bitmap, rowBytes);
    const std::uint8_t *source = bitmap.getData();
    auto *target = reinterpret_cast<std::uint8_t *>(array.mutable_data());
    if (stride == rowBytes) {
        std::memcpy(target, source, rowBytes * static_cast<std::size_t>(height));
    } else {
        for (py::ssize_t row = 0; row < height; ++row) {
            std::memcpy(target + row * rowBytes, source + row * stride, rowBytes);
        }
    }
    return std::move(array);
}

} // namespace

py::array bitmapToArray(const vexolan::Bitmap &bitmap) {
    // Checked first: the pixel pointer of an empty bitmap is a fatal error.
    if (bitmap.getWidth() <= 0 || bitmap.getHeight() <= 0) throw py::value_error("Bitmap holds no pixels");
    const ColorFormat colorFormat = bitmap.getColorFormat();
    switch (colorFormat) {
    case ColorFormat::RGB:
        return copyRows<std::uint8_t>(bitmap, 3);
    case ColorFormat::RGBA:
        return copyRows<std::uint8_t>(bitmap, 4);
    case ColorFormat::GRAY:
        return copyRows<std::uint8_t>(bitmap, 1);
    case ColorFormat::GRAY16:
        return copyRows<std::uint16_t>(bitmap, 1);
    default:
        break;
    }
    throwSdkError("Unsupported color format: %d", static_cast<int>(colorFormat));
}

} // namespace binding
