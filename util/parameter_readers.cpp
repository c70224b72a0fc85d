#include "util/parameter_readers.hpp"

#include <stdexcept>

#include "util/system.hpp"

namespace parameter_readers {
namespace {

template <class T> void read(ParameterParser &parser, const ParameterDigest &key, T &field) {
    if (parser.hasDigest(key)) field = parser.getDigest<T>(key);
}

} // namespace

void readValue(ParameterParser &parser, const ParameterDigest &key, bool &field) { read(parser, key, field); }
void readValue(ParameterParser &parser, const ParameterDigest &key, int &field) { read(parser, key, field); }
void readValue(ParameterParser &parser, const ParameterDigest &key, unsigned int &field) {
    read(parser, key, field);
}
void readValue(ParameterParser &parser, const ParameterDigest &key, float &field) { read(parser, key, field); }
void readValue(ParameterParser &parser, const ParameterDigest &key, double &field) { read(parser, key, field); }
void readValue(ParameterParser &parser, const ParameterDigest &key, std::string &field) {
    read(parser, key, field);
}
void readValue(ParameterParser &parser, const ParameterDigest &key, std::vector<int> &field) {
    read(parser, key, field);
}
void readValue(ParameterParser &parser, const ParameterDigest &key, std::vector<double> &field) {
    read(parser, key, field);
}
void readValue(ParameterParser &parser, const ParameterDigest &key, std::vector<std::string> &field) {
    read(parser, key, field);
}

void readEnum(ParameterParser &parser, const ParameterDigest &key, const ParameterDigest *valueNames,
              int valueCount, int &field) {
    if (!parser.hasDigest(key)) return;
    const std::string value = util::toUpper(parser.getDigest<std::string>(key));
    for (int code = 0; code < valueCount; ++code) {
        if (digestMatches(valueNames[code], value)) {
            field = code;
            return;
        }
    }
    throw std::invalid_argument("Unknown parameter for " + *parser.keyForDigest(key) + ": " + value);
}

} // namespace parameter_readers
