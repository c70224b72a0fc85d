#ifndef VEXOLAN_REPLAY_PNG_READER_HPP
#define VEXOLAN_REPLAY_PNG_READER_HPP

#include <memory>
#include <string>

#include "replay/frame_reader.hpp"

// Reads a folder of numbered PNG files ("%08zu.png" from 0) as grey pictures:
// 16-bit files as 16-bit grey, every other bit depth as 8-bit grey. The first
// file sets the format; the reader is closed when it does not decode. Throws
// std::runtime_error "No such file <path>" when the first file is missing.
std::unique_ptr<Reader> buildPngReader(const std::string &folder);

#endif
