#ifndef VEXOLAN_REPLAY_INPUT_PROTECTION_HPP
#define VEXOLAN_REPLAY_INPUT_PROTECTION_HPP

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/parameters.hpp"

// The files a replay reads, known by identity (device and inode), so that an
// output reaching one of them through another name (a "..", a symbolic link, a
// hard link) is recognised. Only what the replay opens counts: data.jsonl, the
// configuration, calibration and map files, the cameras' videos, pictures and
// descriptor files, and the lidar files its lines name. Anything else beside
// the recording (the outputs of an earlier run) may be written.
class ReplayInputFiles {
public:
    explicit ReplayInputFiles(std::string dataFolder);

    // One file the replay reads; an empty or missing path adds nothing.
    void add(const std::string &path);

    // A picture folder's numbered files, "00000000.png" on up to the first
    // missing one, which is where its reader stops.
    void addPictureFolder(const std::string &folder);

    // Every file directly inside a folder whose files the replay reads by frame
    // count (descriptor folders); a missing folder adds nothing.
    void addFolderFiles(const std::string &folder);

    // The files that the lines of data.jsonl name and the replay opens: lidar
    // scans, and with `descriptorFiles` the frames' descriptor files. The file is
    // read only when an output that already exists has to be checked.
    void addFilesNamedIn(const std::string &dataPath, bool descriptorFiles);

    // The input file that writing `path` would overwrite, or empty: an existing
    // file is overwritten through every name it has, a missing one is made new.
    std::string overwrittenBy(const std::string &path);

    // Throws std::invalid_argument naming both folders when a recorder with these
    // parameters, recording into `folder`, would overwrite one of the files.
    void checkRecordingFolder(const std::string &folder, const odometry::Parameters &parameters);

    // Throws std::invalid_argument naming the option, the path and the input
    // file when writing the output file would overwrite that input file.
    void checkOutputFile(const std::string &option, const std::string &path);

private:
    // Adds what is known only by looking: the picture sequences and the named files.
    void resolve();

    std::string dataFolder;
    std::map<std::pair<unsigned long long, unsigned long long>, std::string> files;
    // Looked at by resolve().
    std::vector<std::string> pictureFolders;
    std::vector<std::pair<std::string, bool>> dataFiles;
};

#endif
