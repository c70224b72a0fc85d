#ifndef VEXOLAN_API_GNSS_VIO_OUTPUT_HPP
#define VEXOLAN_API_GNSS_VIO_OUTPUT_HPP

#include <memory>

#include "api/output_record.hpp"
#include "vexolan/output.hpp"

namespace odometry {
struct EnuVioOutput;
}
namespace util {
struct GnssConverter;
}

namespace api {

// The GNSS-aligned part of an output record: gnssPose is the output point's pose
// in the converter's local east-north-up frame, enu the odometry's state in that
// frame (its velocity is the IMU's). The record's pose time and camera lists are
// copied, so the result stays usable after the record is released or reused.
std::unique_ptr<vexolan::GnssVioOutput> buildGnssVioOutput(const InternalAPI::Output &record,
    const vexolan::Pose &gnssPose, const odometry::EnuVioOutput &enu, const util::GnssConverter &converter);

} // namespace api

#endif
