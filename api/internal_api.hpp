#ifndef VEXOLAN_API_INTERNAL_API_HPP
#define VEXOLAN_API_INTERNAL_API_HPP

namespace api {

// The engine's internal interface beside the public one.
class InternalAPI {
public:
    // The pooled record behind every delivered vexolan::VioOutput (api/output_record.hpp).
    struct Output;
};

} // namespace api

#endif
