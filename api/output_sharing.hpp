#ifndef VEXOLAN_API_OUTPUT_SHARING_HPP
#define VEXOLAN_API_OUTPUT_SHARING_HPP

#include <string>
#include <utility>
#include <vector>

#include "util/parameters.hpp"

namespace api {

// The files that SLAM writes when it ends, each with its key: the files of
// mapSavePath (slam::mapSaveFiles), keyFrameOutputPath and, with the mesh on,
// meshOutputPath, and with meshTextures also the mesh's material library
// beside it (its texture pages, as many as the mesh comes to have, are
// checkDistinctOutputs' own). None without useSlam, which writes none of them.
std::vector<std::pair<std::string, std::string>> slamOutputFiles(const odometry::SlamParameters &slam);

// Throws std::invalid_argument "<key>: cannot write <path>: <other key> writes
// that file too[, as <other path>]" for the first two outputs (key, path) that
// lead to one file, by any name: an existing file is known by its device and
// inode (so hard links and descriptor names count), a new one by the place the
// links, ".." and the folders' links lead to. With a recording folder, an
// output that the recording would write too (recorder::writesFile, or its
// data.jsonl by any name) is refused as "... the recording into <folder> writes
// that file too". A textured mesh (the parameters' meshTextures) writes its
// pages as "<base>_<digits>.png" beside its OBJ, how many only known at the
// end: an output that leads to such a name there, and a page there already
// whose links lead to another output's file, are refused as "... meshOutputPath
// writes that file too". A character device such as /dev/null takes any number
// of outputs; a pipe, a FIFO or a plain file would mix or lose what they write.
void checkDistinctOutputs(const std::vector<std::pair<std::string, std::string>> &outputs,
    const std::string &recordingFolder, const odometry::Parameters &parameters);

} // namespace api

#endif
