#ifndef VEXOLAN_SLAM_MAP_FILE_HPP
#define VEXOLAN_SLAM_MAP_FILE_HPP

#include <istream>
#include <ostream>
#include <string>

namespace slam {

class Map;

// The version string that starts every binary map file; no other version is read.
extern const char *const BINARY_MAP_VERSION;

// Writes the whole stored map (descriptors, map points, cameras, key frames with
// links, observations, loop closures, clouds and absolute pose priors) as the
// little-endian binary map format. Without includePointClouds every key frame is
// written with empty clouds. False as soon as the stream fails. Maps of 64-byte
// descriptors are fatal: the format holds 32 bytes, and a truncated map is worse
// than none.
bool writeBinaryMap(const Map &map, std::ostream &stream, bool includePointClouds);

// Empties the map and fills it from the stream. The stream is outside input:
// nothing is read or allocated past its end, and a stream that ends early gives
// false with the map holding what was read so far. Malformed content (another
// version, repeated, unknown or non-positive ids, negative camera ids, models
// with the wrong parameter count, references to records the file lacks) is
// fatal, naming sourceName. Stored camera ids below 1000000 are moved up by
// 1000000 to keep loaded cameras apart from the live ones.
bool readBinaryMap(Map &map, std::istream &stream, const std::string &sourceName);

// Opens the file and reads it. A missing file, a folder, a file that ends early
// and malformed content are fatal, each naming the file and what is wrong.
void loadMap(Map &map, const std::string &path);

} // namespace slam

#endif
