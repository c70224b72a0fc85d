#ifndef VEXOLAN_REPLAY_REPLAY_CONFIGURATION_HPP
#define VEXOLAN_REPLAY_REPLAY_CONFIGURATION_HPP

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "api/builder_data.hpp"
#include "api/command_line_parameters.hpp"
#include "replay/internal_replay.hpp"

// The settings record of the replay's Vio builder; throws std::logic_error when
// the builder carries none.
api::BuilderData &vioBuilderData(ReplayBuilderData &data);

// The replay's parameter record, configured from, lowest first: the defaults (or
// the record handed in), the builder's target frame rate and maximum widths, the
// folder's vio_config.yaml (or the custom file, or its parent folder's) followed
// by the Vio builder's YAML as one document, vioThread and dropOldestOutputs
// forced off, the Vio builder's JSON, the command-line arguments, and the log
// level. The Vio builder's YAML is replaced by the text applied and its preset
// record is set. A replayVideoFilter, mapSavePath, keyFrameOutputPath or
// meshOutputPath given only by the recording's own file is ignored with a
// warning: a recording is outside input, an ffmpeg filter can read and write
// files and the paths name files to overwrite. Throws std::runtime_error for a missing custom file
// and the parser's exceptions for configuration errors.
std::shared_ptr<CommandLineParameters> configureReplayParameters(ReplayBuilderData &data);

// The configuration file the replay applies: the custom file when set (throws
// std::runtime_error when it is missing), else the folder's or its parent
// folder's vio_config.yaml, else empty.
std::string replayConfigurationPath(const ReplayBuilderData &data);

// The calibration file: the one named by the calibrationPath option (throws
// std::runtime_error when it is missing), else the folder's or its parent
// folder's calibration.json, else empty.
std::string replayCalibrationPath(const ReplayBuilderData &data, const CommandLineOptions &options);

// The calibration text: the Vio builder's when set, else the file named by the
// calibrationPath option, else the folder's (or its parent folder's)
// calibration.json. Stores it in the Vio builder and returns it parsed. Throws
// std::runtime_error when there is none, the named file is missing, the text
// is not JSON or it lists no camera.
nlohmann::json loadReplayCalibration(ReplayBuilderData &data, const CommandLineOptions &options);

#endif
