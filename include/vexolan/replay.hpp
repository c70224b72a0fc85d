#ifndef VEXOLAN_REPLAY_HPP
#define VEXOLAN_REPLAY_HPP

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexolan/export.hpp"
#include "vexolan/frame.hpp"
#include "vexolan/output.hpp"
#include "vexolan/vio.hpp"

namespace vexolan {

// Plays a recorded session folder (data.jsonl, videos or image folders,
// calibration.json, vio_config.yaml) back into an engine it builds itself, and
// hands the engine's outputs to the caller's callbacks. No window is opened.
class VEXOLAN_API Replay {
public:
    // Receives every output on the engine's output thread.
    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    // Receives every output with the camera frames it was computed from.
    using ExtendedOutputCallback =
        std::function<void(std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>;

    // Configures and creates a replay. Copies share one settings record.
    class VEXOLAN_API Builder {
    public:
        // The settings record behind a builder.
        struct Data {
            virtual ~Data() = default;
        };

        explicit Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

        // False forbids decoding videos through ffmpeg; image folders still replay.
        Builder setFfmpeg(bool ffmpeg);
        // Reads the folder's configuration and calibration and builds the engine.
        // Throws std::runtime_error for a folder that cannot be replayed and the
        // configuration errors of the parameter parser.
        std::unique_ptr<Replay> build();

        // Shared by every copy of the builder.
        std::shared_ptr<Data> data;
    };

    // A builder for the folder whose engine is configured by `vioBuilder`.
    static Builder builder(const std::string &folder, Vio::Builder vioBuilder);

    // Stops and joins the replay thread, and destroys the engine if it still exists.
    virtual ~Replay() = default;

    // Replays on a thread of its own until the data ends or close is called; an
    // error that ends it is printed then, and thrown by close.
    virtual void startReplay() = 0;
    // Replays on the calling thread until the data ends or close is called. An
    // error that ended the replay is thrown again here.
    virtual void runReplay() = 0;
    // Reads, filters and queues one record; false once the replay has ended. An
    // error that ended the replay is thrown again by the call that ends it.
    virtual bool replayOneLine() = 0;
    // 1 real time, 2 twice as fast, 0.5 half speed, 0 or less as fast as possible.
    virtual void setPlaybackSpeed(double speed) = 0;
    // Reads, paces and reports every record without feeding the engine.
    virtual void setDryRun(bool dryRun) = 0;
    // Throws std::logic_error once the replay has ended.
    virtual void setOutputCallback(OutputCallback callback) = 0;
    // Throws std::logic_error once the replay has ended.
    virtual void setExtendedOutputCallback(ExtendedOutputCallback callback) = 0;
    // Waits for every queued record, stops the replay and joins its thread.
    // Called from a callback of this replay it only asks the replay to stop.
    // An error that ended the replay on its own thread (startReplay) is thrown
    // again here, once.
    virtual void close() = 0;
};

} // namespace vexolan

#endif
