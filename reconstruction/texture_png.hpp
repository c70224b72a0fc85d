#ifndef VEXOLAN_RECONSTRUCTION_TEXTURE_PNG_HPP
#define VEXOLAN_RECONSTRUCTION_TEXTURE_PNG_HPP

#include <string>

#include <opencv2/core.hpp>

namespace reconstruction {

// Writes one texture page (8-bit grey, 16-bit grey, 8-bit BGR or BGRA) as PNG, whole beside its
// final name and then renamed into place. Any other type, and a page that cannot be encoded, is a
// fatal error; a file that cannot be written is reported (util::reportWriteFailure) and gives false.
bool writeTexturePng(const cv::Mat &page, const std::string &path);

} // namespace reconstruction

#endif
