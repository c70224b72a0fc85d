#ifndef VEXOLAN_RECONSTRUCTION_TEXTURE_PNG_HPP
#define VEXOLAN_RECONSTRUCTION_TEXTURE_PNG_HPP

#include <string>

#include <opencv2/core.hpp>

namespace reconstruction {

// Writes one texture page (8-bit grey, 16-bit grey, 8-bit BGR or BGRA) as PNG. Any other type,
// and a file that cannot be encoded or written, is a fatal error.
void writeTexturePng(const cv::Mat &page, const std::string &path);

} // namespace reconstruction

#endif
