#ifndef VEXOLAN_API_OUTPUT_COPY_HPP
#define VEXOLAN_API_OUTPUT_COPY_HPP

#include <memory>

#include "api/output_record.hpp"
#include "vexolan/output.hpp"

namespace api {

// A GNSS-aligned output whose camera poses read the record it belongs to. A copy
// of that record needs a GNSS output that reads the copy instead.
class RecordBoundGnssOutput : public vexolan::GnssVioOutput {
public:
    // The same GNSS output, reading `record` (which holds it) in place of its own record.
    virtual std::shared_ptr<const vexolan::GnssVioOutput> copyFor(
        const std::shared_ptr<const InternalAPI::Output> &record) const = 0;
};

// A copy of a delivered output that no pool owns, for callers that keep outputs
// for as long as they like: the pool of 100 records would otherwise run out.
// The copy leaves out the visualisation record and the SLAM result, which only
// the engine's own displays read. Its GNSS output reads the copy; one that
// cannot (not a RecordBoundGnssOutput) keeps the original record held, so that
// the record it reads is never reused under it. An output that is not an engine
// record is returned as it is.
std::shared_ptr<const vexolan::VioOutput> unpooledCopy(const std::shared_ptr<const vexolan::VioOutput> &output);

} // namespace api

#endif
