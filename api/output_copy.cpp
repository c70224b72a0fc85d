/*
 * Detaches a delivered record from its pool by copying it and giving the copy a suitable GNSS
 * output.
 */
#include "api/output_copy.hpp"

namespace api {

std::shared_ptr<const vexolan::VioOutput> unpooledCopy(const std::shared_ptr<const vexolan::VioOutput> &output) {
    const auto *record = dynamic_cast<const InternalAPI::Output *>(output.get());
    // A null output also leaves here, since the cast of null is null.
    if (!record) return output;
    auto copy = std::make_shared<InternalAPI::Output>(*record);
    copy->frameVisualization.reset();
    copy->slamResult.reset();
    // Until replaced here, the copy's GNSS pointer is the original's.
    if (record->globalPose) {
        if (const auto *bound = dynamic_cast<const RecordBoundGnssOutput *>(record->globalPose.get())) {
            copy->globalPose = bound->copyFor(copy);
        } else {
            // Shares ownership of the original record while pointing at its GNSS output.
            copy->globalPose = std::shared_ptr<const vexolan::GnssVioOutput>(output, record->globalPose.get());
        }
    }
    return copy;
}

} // namespace api
