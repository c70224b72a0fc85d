#ifndef VEXOLAN_REPLAY_INTERNAL_REPLAY_HPP
#define VEXOLAN_REPLAY_INTERNAL_REPLAY_HPP

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/command_line_parameters.hpp"
#include "api/internal_api.hpp"
#include "api/vio_builder.hpp"
#include "odometry/input_data.hpp"
#include "vexolan/replay.hpp"

// Makes the replay's engine from the Vio builder whose settings the replay has
// filled in: the configured parameter record, the calibration JSON and the
// per-camera scales and widths of the replayed images.
using ReplayVioFactory = std::function<std::unique_ptr<api::InternalAPI>(vexolan::Vio::Builder &vioBuilder)>;

// The settings behind every vexolan::Replay::Builder. The fields after `ffmpeg`
// have no public setter: an embedding program (the main program, a test) sets them.
struct ReplayBuilderData : vexolan::Replay::Builder::Data {
    ReplayBuilderData(const std::string &dataFolder, vexolan::Vio::Builder vioBuilder)
        : dataFolder(dataFolder), vioBuilder(std::move(vioBuilder)) {}

    // The recording folder.
    std::string dataFolder;
    // A configuration file read in place of the folder's vio_config.yaml; empty: none.
    std::string customParametersPath;
    // The engine's settings; the replay adds its parameter record, calibration and image scales.
    vexolan::Vio::Builder vioBuilder;
    // Videos may be decoded through ffmpeg.
    bool ffmpeg = true;
    // A record to configure instead of a fresh one.
    std::shared_ptr<CommandLineParameters> parameters;
    // Command-line arguments applied after every configuration text (argv[0] is skipped).
    int argc = 0;
    char **argv = nullptr;
    // Thins the videos to this frame rate before the configuration applies; 0 or less: not set.
    double targetFps = -1.0;
    // Per-camera maximum image widths before the configuration applies; empty: not set.
    std::vector<int> maxFrameWidths;
    // Output files of the embedding program (option name, path), refused with
    // the engine's own output files when writing one would overwrite a file the
    // replay reads.
    std::vector<std::pair<std::string, std::string>> outputFiles;
    // Makes the engine: the engine's own by default; an empty factory makes
    // build throw std::logic_error.
    ReplayVioFactory vioFactory = [](vexolan::Vio::Builder &builder) { return api::buildVio(builder); };
};

// The replay as the engine's own programs see it.
class InternalReplay : public vexolan::Replay {
public:
    // Records for which the filter returns false are skipped; runs on the replaying thread.
    virtual void setInputFilter(std::function<bool(const odometry::InputData &)> filter) = 0;
    // Called on the queue worker for every record, with its pacing delay in seconds.
    virtual void setInputCallback(std::function<void(const odometry::InputData &, double)> callback) = 0;
    // Forwarded to the engine; throws std::logic_error once the replay has ended.
    virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
    // The record configured while building, shared with the engine.
    virtual CommandLineParameters &getParameters() = 0;
    // The engine; null once the replay has ended.
    virtual api::InternalAPI *getVio() = 0;
    // The engine's visualisation of the kind; "POSE" also gets the recording's
    // reference trails (ground truth, device poses, GNSS). After the replay has
    // ended it throws std::logic_error.
    virtual std::shared_ptr<vexolan::Visualization> createVisualization(const std::string &kind) = 0;
    // Replaces what the engine's visualisations draw.
    virtual void setDebugData(const api::DisplaySettings &settings) = 0;
    // The replay has ended and its engine is gone.
    virtual bool isFinished() const = 0;
    // Switches a simulated outage on or off, from any thread: kind 0 removes GNSS
    // fixes and external poses, kind 1 darkens the camera images. The first call of
    // a kind puts its filter on top of the input chain. True when the outage is now
    // in effect; any other kind does nothing and returns false.
    virtual bool toggleInputFilter(int kind) = 0;
    // The table of the timers (the engine's process-wide ones and the replay's
    // own) when timing statistics are on; empty otherwise or before any value.
    virtual std::string timingTable() const = 0;
};

// The replay of the settings; throws std::runtime_error "no dataFolder" without a
// folder and the errors of building otherwise.
std::unique_ptr<InternalReplay> buildInternalReplay(ReplayBuilderData &data);

#endif
