#ifndef VEXOLAN_REPLAY_PNG_READER_HPP
#define VEXOLAN_REPLAY_PNG_READER_HPP

#include <memory>
#include <string>

#include "replay/frame_reader.hpp"

// Reads a folder of numbered PNG files ("%08zu.png" from 0) as grey pictures:
// 16-bit files as 16-bit grey, every other bit depth as 8-bit grey. The first
// file sets the format; the reader is closed, with a warning that names the
// file and why, when it does not decode. Throws std::runtime_error "No such
// file <path>" when the first file is missing. The sequence ends after the
// highest number in the folder when it is opened. A file before that which
// cannot be read, or is missing ("there is no such file"), fails its readFrame
// without a word, and readProblem names it and tells why.
std::unique_ptr<Reader> buildPngReader(const std::string &folder);

#endif
