#ifndef VEXOLAN_UTIL_PARAMETER_READERS_HPP
#define VEXOLAN_UTIL_PARAMETER_READERS_HPP

#include <limits>
#include <string>
#include <vector>

#include "util/parameter_parser.hpp"

// Typed reads shared by the generated appliers: each copies the value of a key,
// named by its digest, into a field when the parser holds the key, and leaves
// the field alone otherwise. Plain overloads keep the generated code free of
// template instantiations.
namespace parameter_readers {

void readValue(ParameterParser &parser, const ParameterDigest &key, bool &field);
void readValue(ParameterParser &parser, const ParameterDigest &key, int &field);
void readValue(ParameterParser &parser, const ParameterDigest &key, unsigned int &field);
void readValue(ParameterParser &parser, const ParameterDigest &key, float &field);
void readValue(ParameterParser &parser, const ParameterDigest &key, double &field);
void readValue(ParameterParser &parser, const ParameterDigest &key, std::string &field);
void readValue(ParameterParser &parser, const ParameterDigest &key, std::vector<int> &field);
void readValue(ParameterParser &parser, const ParameterDigest &key, std::vector<double> &field);
void readValue(ParameterParser &parser, const ParameterDigest &key, std::vector<std::string> &field);

// One interval of the values a key takes; a single value has equal, closed ends.
// Integer keys have closed, finite ends.
struct ValueRange {
    double low;
    double high;
    bool lowOpen;
    bool highOpen;
};

// The open end of an interval that is bounded on one side only.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// As readValue, then refuses a value (or, for a list, an element) that lies in
// none of the intervals with std::invalid_argument
// "<key>: <value> is out of range; it takes <takes>", the value as it was given.
void readInRange(ParameterParser &parser, const ParameterDigest &key, int &field, const ValueRange *ranges,
                 int rangeCount, const char *takes);
void readInRange(ParameterParser &parser, const ParameterDigest &key, unsigned int &field, const ValueRange *ranges,
                 int rangeCount, const char *takes);
void readInRange(ParameterParser &parser, const ParameterDigest &key, float &field, const ValueRange *ranges,
                 int rangeCount, const char *takes);
void readInRange(ParameterParser &parser, const ParameterDigest &key, double &field, const ValueRange *ranges,
                 int rangeCount, const char *takes);
void readInRange(ParameterParser &parser, const ParameterDigest &key, std::vector<int> &field,
                 const ValueRange *ranges, int rangeCount, const char *takes);
void readInRange(ParameterParser &parser, const ParameterDigest &key, std::vector<double> &field,
                 const ValueRange *ranges, int rangeCount, const char *takes);

// As readValue for a string key with a fixed set of names (compared exactly);
// refuses any other text with std::invalid_argument
// "<key>: <value> is not one of its names; it takes <takes>".
void readName(ParameterParser &parser, const ParameterDigest &key, std::string &field, const ParameterDigest *names,
              int nameCount, const char *takes);

// Reads the key as text, upper-cases it and stores the code of the first value
// name whose digest matches; throws std::invalid_argument
// "Unknown parameter for <key>: <VALUE>" when none does.
void readEnum(ParameterParser &parser, const ParameterDigest &key, const ParameterDigest *valueNames,
              int valueCount, int &field);

} // namespace parameter_readers

#endif
