#ifndef VEXOLAN_REPLAY_INPUT_PROTECTION_HPP
#define VEXOLAN_REPLAY_INPUT_PROTECTION_HPP

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/parameters.hpp"

// The files a replay reads, known by identity (device and inode), so that an
// output reaching one of them through another name (a "..", a symbolic link, a
// hard link) is recognised: every file in the recording folder and in its
// subfolders (videos, picture sequences, descriptor files), and the
// configuration, calibration and map files wherever they were found.
class ReplayInputFiles {
public:
    explicit ReplayInputFiles(const std::string &dataFolder);

    // Adds one file read from outside the folder; an empty or missing path adds nothing.
    void add(const std::string &path);

    // The input file that writing `path` would overwrite, or empty: an existing
    // file is overwritten through every name it has, a missing one is made new.
    std::string overwrittenBy(const std::string &path) const;

    // Throws std::invalid_argument naming both folders when a recorder with these
    // parameters, recording into `folder`, would overwrite one of the files.
    void checkRecordingFolder(const std::string &folder, const odometry::Parameters &parameters) const;

    // Throws std::invalid_argument naming the option, the path and the input
    // file when writing the output file would overwrite that input file.
    void checkOutputFile(const std::string &option, const std::string &path) const;

private:
    std::string dataFolder;
    std::map<std::pair<unsigned long long, unsigned long long>, std::string> files;
};

#endif
