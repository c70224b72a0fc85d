#ifndef VEXOLAN_API_VIO_BUILDER_HPP
#define VEXOLAN_API_VIO_BUILDER_HPP

#include <functional>
#include <memory>

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "api/output_processor.hpp"
#include "odometry/control.hpp"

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

// The engine as vexolan::Vio::Builder::build makes it, over filter sessions.
std::unique_ptr<InternalAPI> buildVio(vexolan::Vio::Builder &builder);

} // namespace api

#endif
