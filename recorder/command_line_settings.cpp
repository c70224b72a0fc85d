#include "recorder/command_line_settings.hpp"

#include <exception>
#include <map>
#include <sstream>
#include <vector>

#include "util/parameter_parser.hpp"
#include "util/parameters.hpp"

namespace recorder {
namespace {

// Whether the YAML entry sets an engine key, and sets it without error.
bool engineTakes(const std::string &yamlEntry) {
    try {
        ParameterParser parser;
        std::istringstream stream(yamlEntry);
        parser.addYaml(stream);
        odometry::Parameters scratch;
        scratch.parse(parser);
        parser.checkAllUsed();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// The YAML entry that the engine reads as it reads "-key=value": the typed
// reads of a key given as an argument and given in YAML differ only for lists
// (comma-separated text against a sequence) and for a bare switch.
std::string yamlEntry(const std::string &key, const std::string &value) {
    const std::string name = quotedYamlScalar(key) + ": ";
    const std::string scalar = name + quotedYamlScalar(value) + "\n";
    if (engineTakes(scalar)) return scalar;
    std::string sequence = name + "[";
    std::istringstream pieces(value);
    std::string piece;
    for (bool first = true; std::getline(pieces, piece, ','); first = false) {
        sequence += (first ? "" : ", ") + quotedYamlScalar(piece);
    }
    sequence += "]\n";
    if (engineTakes(sequence)) return sequence;
    const std::string on = name + "true\n";
    if (value.empty() && engineTakes(on)) return on;
    return "";
}

} // namespace

std::string engineSettingsYaml(int argc, char **argv) {
    // The arguments as the engine saw them: the last of a repeated key wins.
    std::map<std::string, std::string> arguments;
    std::vector<std::string> order;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t dashes = argument.find_first_not_of('-');
        if (dashes == 0 || dashes == std::string::npos) continue;
        const std::string rest = argument.substr(dashes);
        const std::size_t equals = rest.find('=');
        const std::string key = rest.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : rest.substr(equals + 1);
        if (key == "allowDuplicateParameters") continue;
        if (!arguments.count(key)) order.push_back(key);
        arguments[key] = value;
    }
    std::string yaml;
    for (const std::string &key : order) yaml += yamlEntry(key, arguments[key]);
    return yaml;
}

} // namespace recorder
