/*
 * Answers two board questions from the free-form text entries of internalParameters.
 */
#include "wrappers/oak/src/configuration.hpp"

namespace vexolan::daiPlugin {

namespace {

bool isTrue(const std::map<std::string, std::string> &parameters, const std::string &key) {
    // A missing key counts as false, as do "TRUE" and "1"; find leaves the map unchanged.
    const auto found = parameters.find(key);
    return found != parameters.end() && (found->second == "true" || found->second == "True");
}

} // namespace

bool Configuration::isRae() const { return isTrue(internalParameters, "isRae"); }

bool Configuration::useRaeBackCameras() const { return isTrue(internalParameters, "useRaeBackCameras"); }

} // namespace vexolan::daiPlugin
