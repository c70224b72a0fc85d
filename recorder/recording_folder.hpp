#ifndef VEXOLAN_RECORDER_RECORDING_FOLDER_HPP
#define VEXOLAN_RECORDER_RECORDING_FOLDER_HPP

#include <string>
#include <vector>

#include "util/parameters.hpp"

namespace recorder {

// What a path relative to a recording folder is to a recording.
enum class RecordingFile {
    // Any other name: the recorder never touches it.
    NONE,
    // "data.jsonl", "calibration.json", "configuration.json", "vio_config.yaml".
    LINES_OR_SIDE_FILE,
    // "data.<extension>", "data2.<extension>", ... for the extensions the replay
    // reads (mov, avi, mp4, mkv), the configured one, and raw "bin" with "bin.json".
    VIDEO_STREAM,
    // "freak<N>/<eight or more digits>.bin".
    DESCRIPTOR_FILE,
    // "frames<N>/<eight or more digits>.png", the picture sequences the replay
    // reads where a camera has no video.
    PICTURE_FILE,
};

RecordingFile recordingFileKind(const std::string &relativePath, const std::string &videoExtension);

// Removes from the folder the video streams, descriptor files and picture
// sequences of an earlier recording, so that a recording made into it replays
// as itself: the replay prefers mov, avi and mp4 to mkv and falls back to
// picture folders, and would read what an earlier recording left ahead of what
// this one writes. Only names of the kinds above go, only in the folder and in
// its own "freak<N>" and "frames<N>" folders (never through a link to a
// folder), which are removed once empty. Returns the relative paths removed,
// sorted; a file that cannot be removed is warned about and stays.
std::vector<std::string> removeEarlierRecording(const std::string &folder, const odometry::Parameters &parameters);

// The files of an earlier recording in the folder that a recording into it
// could not replace, each as "<path> (<reason>)", in folder order; empty when
// there are none or the folder does not exist yet. Asked before anything is
// written or removed, so that a recording that would fail midway, or mix its
// files with an earlier one's, is refused whole. Each file the recording
// writes over ("data.jsonl" and the named side files) or removes (video
// streams, descriptor and picture files) must open for writing, which is tried
// without changing it: a read-only file (unless the caller is privileged), an
// immutable one, or a folder standing in a file's place fails. A link that
// would be removed is not followed. A descriptor or picture folder must take
// new files and removals, and "freak<N>" must be a folder.
std::vector<std::string> unreplaceableFiles(const std::string &folder, const odometry::Parameters &parameters,
    const std::vector<std::string> &sideFiles);

} // namespace recorder

#endif
