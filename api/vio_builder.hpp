#ifndef VEXOLAN_API_VIO_BUILDER_HPP
#define VEXOLAN_API_VIO_BUILDER_HPP

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "api/output_processor.hpp"
#include "odometry/control.hpp"
#include "util/parameters.hpp"

namespace api {

// Makes the odometry's back-end factory for a new engine, given the engine's
// own parameter record and output processor, which outlive every back end.
using BackEndFactoryMaker =
    std::function<odometry::Control::BackEndFactory(const odometry::Parameters &, OutputProcessor &)>;

// The settings behind a builder; throws std::logic_error for a builder over other data.
BuilderData &builderData(const vexolan::Vio::Builder &builder);

// Builds an engine from the builder's settings, as vexolan::Vio::Builder::build
// does, with the odometry's back ends made by backEnds: the configuration text
// (or the preset record) is applied, the calibration parsed, the per-camera
// scale factors settled and the engine created. Features that the engine does
// not have (mapping) are refused with a fatal error. With a
// recording folder the calibration and configuration texts are written into it.
std::unique_ptr<InternalAPI> buildVio(vexolan::Vio::Builder &builder, const BackEndFactoryMaker &backEnds);

// The engine's own back ends: filter sessions, each rebuilt from its
// predecessor's context. The record and the output processor are the engine's.
odometry::Control::BackEndFactory filterSessionBackEnds(const odometry::Parameters &parameters,
    OutputProcessor &outputProcessor);

// Refuses, with std::invalid_argument naming the key and what is wrong, the
// settings that would otherwise stop a run midway, be lost at shut-down or be
// ignored in silence: SLAM outputs and the mesh without `useSlam`, output
// paths whose folder is missing or not writable, no map-point update allowed
// while SLAM results correct the filter, and, for an input known in advance,
// a mesh without point clouds or mesh textures without colour pictures, and
// two of the map's, key frames' and mesh's files that lead to one file
// (checkDistinctOutputs).
// buildVio applies it to every engine that runs the odometry.
void checkSettings(const odometry::Parameters &parameters, const std::optional<BuilderData::KnownInput> &input);

// Throws std::invalid_argument "<name>: cannot write <path>: <reason>" when no
// file could be written at `path` when the run ends: it names a folder, it is
// not writable, or its folder is missing (unless `createsFolders`, when the
// folder only needs to be creatable), not a folder or not writable. A link is
// checked where it leads (util::resolvedTarget), the folder the file is made
// in, and the reason then names that file; links that go round in a loop, and
// a path or file name longer than the system takes, are refused as well, as is
// a descriptor name that checkSavedDescriptor refuses.
void checkOutputFile(const std::string &name, const std::string &path, bool createsFolders);

// Throws std::invalid_argument "<name>: cannot write <path>: <reason>" when the
// path names a descriptor of the process (util::namedDescriptor) that the save
// could not be opened through: one it was not given, one open only for reading
// (the read end of a pipe), a socket (util::givenDescriptorProblem). Asked
// before the replay compares outputs with its inputs, since a descriptor it was
// not given may by then be one of the replay's own files.
void checkSavedDescriptor(const std::string &name, const std::string &path);

// The same for an existing folder that files are written into.
void checkOutputFolder(const std::string &name, const std::string &folder);

// Throws std::invalid_argument "<name>: cannot write <path>: <reason>" unless
// the file can be opened for writing: an existing file must take writes (it is
// tried without being changed), a new one needs a folder that takes new files,
// the folder a dangling link leads to for one made through a link. Links and
// lengths are refused as by checkOutputFile.
void checkWritableFile(const std::string &name, const std::string &path);

// Throws std::invalid_argument "<name>: cannot record into <folder>: <reason>"
// unless the folder exists or can be made, and takes new files.
void checkRecordingFolder(const std::string &name, const std::string &folder);

// Throws std::invalid_argument "<name>: cannot record into <folder>: ..."
// naming each file of an earlier recording there that a recording with these
// parameters, writing these side files, could not replace
// (recorder::unreplaceableFiles). Asked before anything is removed or written.
void checkRecordingFiles(const std::string &name, const std::string &folder, const odometry::Parameters &parameters,
    const std::vector<std::string> &sideFiles);

// The engine as vexolan::Vio::Builder::build makes it, over filter sessions.
std::unique_ptr<InternalAPI> buildVio(vexolan::Vio::Builder &builder);

} // namespace api

#endif
