#ifndef VEXOLAN_UTIL_PARAMETER_READERS_HPP
#define VEXOLAN_UTIL_PARAMETER_READERS_HPP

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

// Reads the key as text, upper-cases it and stores the code of the first value
// name whose digest matches; throws std::invalid_argument
// "Unknown parameter for <key>: <VALUE>" when none does.
void readEnum(ParameterParser &parser, const ParameterDigest &key, const ParameterDigest *valueNames,
              int valueCount, int &field);

} // namespace parameter_readers

#endif
