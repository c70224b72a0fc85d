/*
 * Adapts Python callables to the engine's native callback types. Each builder first wraps the
 * callable with guardCallback, then returns a lambda that converts the native arguments and passes
 * them to the wrapped callable. Conversion therefore happens on the calling thread before the
 * callable needs the GIL, and an exception raised in Python is handled inside the wrapper.
 */
#include "wrappers/oak/python/output_callbacks.hpp"

#include <utility>

#include "api/output_copy.hpp"
#include "wrappers/oak/python/conversions.hpp"
#include "wrappers/oak/python/gil.hpp"

namespace binding {

namespace {

std::shared_ptr<vexolan::VioOutput> outputForPython(const std::shared_ptr<const vexolan::VioOutput> &output) {
    return shareWithPython(api::unpooledCopy(output));
}

} // namespace

vexolan::Replay::OutputCallback forwardOutputs(PythonOutputCallback callback) {
    PythonOutputCallback guarded = guardCallback(std::move(callback), "output callback");
    // Tested before wrapping: a lambda around an empty function would itself count as a callback,
    // and the first output delivered to it would throw std::bad_function_call.
    if (!guarded) return {};
    return [guarded = std::move(guarded)](std::shared_ptr<const vexolan::VioOutput> output) {
        guarded(outputForPython(output));
    };
}

vexolan::Replay::ExtendedOutputCallback forwardExtendedOutputs(PythonExtendedOutputCallback callback) {
    PythonExtendedOutputCallback guarded = guardCallback(std::move(callback), "extended output callback");
    if (!guarded) return {};
    return [guarded = std::move(guarded)](std::shared_ptr<const vexolan::VioOutput> output,
               const std::vector<std::shared_ptr<const vexolan::Frame>> &frames) {
        std::vector<std::shared_ptr<vexolan::Frame>> list;
        list.reserve(frames.size());
        for (const std::shared_ptr<const vexolan::Frame> &frame : frames) list.push_back(shareWithPython(frame));
        guarded(outputForPython(output), std::move(list));
    };
}

MapperCallback forwardMapperOutputs(PythonMapperCallback callback) {
    PythonMapperCallback guarded = guardCallback(std::move(callback), "mapper callback");
    if (!guarded) return {};
    return [guarded = std::move(guarded)](std::shared_ptr<const vexolan::mapping::MapperOutput> output) {
        guarded(shareWithPython(output));
    };
}

} // namespace binding
