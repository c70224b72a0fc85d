/*
 * Wraps a folder and a Vio builder in one settings record, which setFfmpeg() changes in place and
 * build() passes on to buildInternalReplay().
 */
#include <stdexcept>

#include "replay/internal_replay.hpp"

namespace vexolan {

Replay::Builder Replay::builder(const std::string &folder, Vio::Builder vioBuilder) {
    return Builder(std::make_shared<ReplayBuilderData>(folder, std::move(vioBuilder)));
}

Replay::Builder Replay::Builder::setFfmpeg(bool ffmpeg) {
    // The cast gives null for an empty pointer as well as for another data type; both throw.
    auto *settings = dynamic_cast<ReplayBuilderData *>(data.get());
    if (!settings) throw std::logic_error("Replay builder without settings");
    settings->ffmpeg = ffmpeg;
    return *this;
}

std::unique_ptr<Replay> Replay::Builder::build() {
    auto *settings = dynamic_cast<ReplayBuilderData *>(data.get());
    if (!settings) throw std::logic_error("Replay builder without settings");
    return buildInternalReplay(*settings);
}

} // namespace vexolan
