/*
 * Implements the image buffer as a thin wrapper around one cv::Mat, so sharing, ownership and row
 * strides follow OpenCV's rules. The factories turn colour formats and element types into a matrix
 * type through the switch tables below, and the getters derive format and type back from the
 * matrix. A matrix records no channel order, so a bitmap created as BGR or BGRA reports itself as
 * RGB or RGBA. The public vexolan::Bitmap factories and its OpenCV export build on the same
 * tables.
 */
#include "util/bitmap.hpp"

#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

using vexolan::ColorFormat;

namespace util {
namespace {

// The one bitmap implementation: a single OpenCV matrix.
class BitmapImpl : public Bitmap {
public:
    // Takes over a matrix header only; no pixels are copied, so another header on the same buffer
    // sees every write.
    explicit BitmapImpl(cv::Mat mat) : mat(std::move(mat)) {}

    int getWidth() const final { return mat.cols; }
    int getHeight() const final { return mat.rows; }

    // Derived from depth and channel count on each call. A 32-bit float matrix is FLOAT32 whatever
    // its channel count, while two-channel 8-bit, multi-channel 16-bit and signed integer matrices
    // are fatal.
    ColorFormat getColorFormat() const final {
        const int channels = mat.channels();
        switch (mat.depth()) {
        case CV_8U:
            if (channels == 1) return ColorFormat::GRAY;
            if (channels == 3) return ColorFormat::RGB;
            if (channels == 4) return ColorFormat::RGBA;
            break;
        case CV_16U:
            if (channels == 1) return ColorFormat::GRAY16;
            break;
        case CV_32F:
            return ColorFormat::FLOAT32;
        default:
            break;
        }
        fatal("unsupported image type");
    }

    // Points at the first row. Rows may be padded in a wrapped bitmap, so step between them with
    // the matrix's stride, not with the width. An empty bitmap aborts the program instead of
    // returning null.
    std::uint8_t *getMutableData() final {
        if (mat.empty()) std::abort();
        return mat.data;
    }

    const std::uint8_t *getData() const final {
        if (mat.empty()) std::abort();
        return mat.data;
    }

    // Drops only this bitmap's reference: a buffer shared with another matrix lives on, and
    // wrapped caller memory is left untouched.
    void clear() final { mat = cv::Mat(); }
    bool isEmpty() const final { return mat.empty(); }
    // The copy has packed rows even when the source is a view with padded ones.
    std::unique_ptr<Bitmap> clone() const final { return std::make_unique<BitmapImpl>(mat.clone()); }
    int getChannelCount() const final { return mat.channels(); }
    DataType getDataType() const final { return cvDepthToDataType(mat.depth()); }
    const cv::Mat &getOpenCvMat() const final { return mat; }
    // Assigning another matrix through this reference may change size and type; the getters
    // follow, since they read the matrix on each call.
    cv::Mat &getOpenCvMat() final { return mat; }

    bool isInside(int x, int y) const final {
        return x >= 0 && x < mat.cols && y >= 0 && y < mat.rows;
    }

    // The bounds test comes first, so with outsideMode 1 an outside position returns 0 before the
    // pixel type is looked at.
    float getUint16(int x, int y, int outsideMode) const final {
        if (!isInside(x, y)) {
            if (outsideMode == 1) return 0.0f;
            fatal("Out of bounds!");
        }
        // Reading two bytes per pixel from a bitmap with another pixel size
        // would run past the end of the row.
        if (mat.elemSize() != 2 || mat.channels() != 1) {
            fatal("getUint16 needs a one-channel 16-bit bitmap");
        }
        // A float holds every 16-bit value exactly, so nothing is lost here.
        return static_cast<float>(mat.ptr<std::uint16_t>(y)[x]);
    }

private:
    // May own its buffer, share it, or view memory owned by the caller.
    cv::Mat mat;
};

// Packs depth and channel count into OpenCV's type code: UINT8 with 3 channels gives CV_8UC3.
int matType(int channels, Bitmap::DataType dataType) {
    return CV_MAKETYPE(dataTypeToCvDepth(dataType), channels);
}

} // namespace

// Counts one channel, not a pixel: an RGB bitmap gives 1 although its pixels take 3 bytes.
int Bitmap::getBytesPerChannel() const {
    switch (getDataType()) {
    case DataType::UINT8:
    case DataType::INT8:
        return 1;
    case DataType::UINT16:
    case DataType::INT16:
        return 2;
    case DataType::FLOAT32:
    case DataType::INT32:
        return 4;
    }
    fatal("Invalid data type");
}

std::unique_ptr<Bitmap> Bitmap::createWithDataType(
    int width, int height, int channels, DataType dataType) {
    // cv::Mat takes rows before columns, hence height before width.
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, matType(channels, dataType)));
}

std::unique_ptr<Bitmap> Bitmap::createZeroedWithDataType(
    int width, int height, int channels, DataType dataType) {
    return std::make_unique<BitmapImpl>(
        cv::Mat(height, width, matType(channels, dataType), cv::Scalar::all(0)));
}

std::unique_ptr<Bitmap> Bitmap::createZeroed(int width, int height, ColorFormat colorFormat) {
    const DataType dataType = colorFormatDataType(colorFormat);
    return createZeroedWithDataType(width, height, colorFormatChannels(colorFormat), dataType);
}

// getData and getMutableData abort on this bitmap until a matrix with pixels has been put in
// through getOpenCvMat.
std::unique_ptr<Bitmap> Bitmap::createEmpty() { return std::make_unique<BitmapImpl>(cv::Mat()); }

// A depth without a DataType counterpart, such as CV_64F, is fatal.
std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat &mat) {
    return createWithDataType(mat.cols, mat.rows, mat.channels(), cvDepthToDataType(mat.depth()));
}

// The memory must stay valid as long as the bitmap or any matrix header taken from it is used.
std::unique_ptr<Bitmap> Bitmap::wrapWithDataType(int width, int height, int channels,
    DataType dataType, void *data, int rowStrideBytes) {
    // AUTO_STEP makes OpenCV compute the stride from width and pixel size. A grey image 640 wide
    // with a stride of 704 instead skips 64 padding bytes per row.
    std::size_t step = cv::Mat::AUTO_STEP;
    if (rowStrideBytes > 0) step = static_cast<std::size_t>(rowStrideBytes);
    return std::make_unique<BitmapImpl>(
        cv::Mat(height, width, matType(channels, dataType), data, step));
}

std::unique_ptr<Bitmap> Bitmap::wrap(
    int width, int height, ColorFormat colorFormat, void *data, int rowStrideBytes) {
    const DataType dataType = colorFormatDataType(colorFormat);
    return wrapWithDataType(
        width, height, colorFormatChannels(colorFormat), dataType, data, rowStrideBytes);
}

int colorFormatChannels(ColorFormat colorFormat) {
    switch (colorFormat) {
    case ColorFormat::GRAY:
    case ColorFormat::GRAY16:
    case ColorFormat::FLOAT32:
        return 1;
    case ColorFormat::RGB:
    case ColorFormat::BGR:
        return 3;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA:
        return 4;
    default:
        break;
    }
    fatal("unsupported colorFormat");
}

// Together with colorFormatChannels this fixes the pixel layout, so a new colour format needs a
// case in both switches.
Bitmap::DataType colorFormatDataType(ColorFormat colorFormat) {
    switch (colorFormat) {
    case ColorFormat::GRAY:
    case ColorFormat::RGB:
    case ColorFormat::RGBA:
    case ColorFormat::BGR:
    case ColorFormat::BGRA:
        return Bitmap::DataType::UINT8;
    case ColorFormat::GRAY16:
        return Bitmap::DataType::UINT16;
    case ColorFormat::FLOAT32:
        return Bitmap::DataType::FLOAT32;
    default:
        break;
    }
    fatal("unsupported colorFormat");
}

// The enum's numbers are not OpenCV's, so a plain cast would pick a wrong depth: UINT8 is 2, which
// OpenCV reads as CV_16U.
int dataTypeToCvDepth(Bitmap::DataType dataType) {
    switch (dataType) {
    case Bitmap::DataType::FLOAT32: return CV_32F;
    case Bitmap::DataType::UINT8: return CV_8U;
    case Bitmap::DataType::INT8: return CV_8S;
    case Bitmap::DataType::UINT16: return CV_16U;
    case Bitmap::DataType::INT16: return CV_16S;
    case Bitmap::DataType::INT32: return CV_32S;
    }
    fatal("Unsupported datatype");
}

// The inverse of dataTypeToCvDepth; the two must be extended together.
Bitmap::DataType cvDepthToDataType(int cvDepth) {
    switch (cvDepth) {
    case CV_32F: return Bitmap::DataType::FLOAT32;
    case CV_8U: return Bitmap::DataType::UINT8;
    case CV_8S: return Bitmap::DataType::INT8;
    case CV_16U: return Bitmap::DataType::UINT16;
    case CV_16S: return Bitmap::DataType::INT16;
    case CV_32S: return Bitmap::DataType::INT32;
    default: break;
    }
    fatal("Unsupported datatype");
}

} // namespace util

namespace vexolan {

Bitmap::~Bitmap() = default;

// The result normally shares the bitmap's pixels without holding a reference to them, so it must
// not outlive the buffer, and writing to it changes this const bitmap. Only a conversion from RGB
// or RGBA returns a matrix with its own pixels. An empty bitmap aborts in getData.
cv::Mat Bitmap::asOpenCV(bool convert) const {
    const ColorFormat colorFormat = getColorFormat();
    const std::uint8_t *data = getData();
    int type = CV_8UC(util::colorFormatChannels(colorFormat));
    if (colorFormat == ColorFormat::FLOAT32) type = CV_32FC1;
    if (colorFormat == ColorFormat::GRAY16) type = CV_16UC1;
    // Honour the real row stride: a wrapped bitmap may have padded rows.
    std::size_t step = cv::Mat::AUTO_STEP;
    // Another implementation of the public interface offers no matrix to ask, so its rows are
    // taken as packed.
    if (const auto *own = dynamic_cast<const util::Bitmap *>(this)) {
        step = own->getOpenCvMat().step[0];
    }
    cv::Mat header(getHeight(), getWidth(), type, const_cast<std::uint8_t *>(data), step);
    if (!convert) return header;
    cv::Mat converted;
    if (colorFormat == ColorFormat::RGB) {
        cv::cvtColor(header, converted, cv::COLOR_RGB2BGR);
        return converted;
    }
    if (colorFormat == ColorFormat::RGBA) {
        cv::cvtColor(header, converted, cv::COLOR_RGBA2BGRA);
        return converted;
    }
    // The remaining formats have no conversion and come back as the shared header even when
    // convert is set.
    return header;
}

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat colorFormat) {
    const util::Bitmap::DataType dataType = util::colorFormatDataType(colorFormat);
    return util::Bitmap::createWithDataType(
        width, height, util::colorFormatChannels(colorFormat), dataType);
}

// Copies the matrix header, which shares the pixels and their reference count. A buffer owned by
// OpenCV therefore survives the caller's matrix, while reassigning that matrix later does not
// affect the bitmap.
std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &mat) {
    return std::make_unique<util::BitmapImpl>(mat);
}

} // namespace vexolan
