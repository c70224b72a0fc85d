/*
 * Copies configuration values out of a ParameterParser into an applier's fields, with keys named
 * by digest. A key that was not given leaves its field alone, so whatever the field held before
 * serves as the default. The public overloads for plain and range-checked reads forward to a few
 * internal templates, while names and enumeration values are matched here by digest. Checks run on
 * a local copy before the field is written, so a refused value never reaches it. Refusals look up
 * the plain key through the digest, so the message shows the name the user wrote.
 */
#include "util/parameter_readers.hpp"

#include <sstream>
#include <stdexcept>

#include "util/system.hpp"

namespace parameter_readers {
namespace {

// The test comes first because getDigest throws for a key that was not given.
template <class T> void read(ParameterParser &parser, const ParameterDigest &key, T &field) {
    if (parser.hasDigest(key)) field = parser.getDigest<T>(key);
}

// Compared in the field's own type, so that a float bound such as 0.1 admits
// the float that the text 0.1 reads as. A NaN lies in no interval.
template <class T> bool inside(T value, const ValueRange &range) {
    // As a float, 0.1 is about 0.1000000015, so against the double 0.1 it would fail an upper
    // bound of 0.1; casting the bound makes the two equal. For integer types the bounds must be
    // finite and fit the type, since converting infinity to an integer is undefined.
    const T low = static_cast<T>(range.low);
    const T high = static_cast<T>(range.high);
    // An open end excludes the bound itself: with low 0 closed and high 1 open, 0 passes and 1
    // does not.
    const bool aboveLow = range.lowOpen ? value > low : value >= low;
    const bool belowHigh = range.highOpen ? value < high : value <= high;
    return aboveLow && belowHigh;
}

// The intervals form a union, so one match is enough; with a count of 0 every value is refused.
template <class T> bool insideAny(T value, const ValueRange *ranges, int rangeCount) {
    for (int i = 0; i < rangeCount; ++i) {
        if (inside(value, ranges[i])) return true;
    }
    return false;
}

[[noreturn]] void refuse(const std::string &key, const std::string &value, const char *takes) {
    throw std::invalid_argument(key + ": " + value + " is out of range; it takes " + takes);
}

// A list is read from the parser as a whole, so the refused element has to be written out again
// from its converted value.
template <class T> std::string elementText(T value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Reads the key in its own type for the check, and a second time as text only when it must be
// quoted in a refusal.
template <class T>
void readChecked(ParameterParser &parser, const ParameterDigest &key, T &field, const ValueRange *ranges,
                 int rangeCount, const char *takes) {
    if (!parser.hasDigest(key)) return;
    const T value = parser.getDigest<T>(key);
    // The value as it was given: an unsigned key's "-1" is quoted as -1, not
    // as the 4294967295 it reads as.
    if (!insideAny(value, ranges, rangeCount)) {
        refuse(*parser.keyForDigest(key), parser.getDigest<std::string>(key), takes);
    }
    field = value;
}

// One element outside the intervals refuses the whole list, and the field keeps its old contents.
// An empty list has nothing to check and replaces the field.
template <class T>
void readCheckedList(ParameterParser &parser, const ParameterDigest &key, std::vector<T> &field,
                     const ValueRange *ranges, int rangeCount, const char *takes) {
    if (!parser.hasDigest(key)) return;
    std::vector<T> values = parser.getDigest<std::vector<T>>(key);
    for (const T value : values) {
        if (!insideAny(value, ranges, rangeCount)) refuse(*parser.keyForDigest(key), elementText(value), takes);
    }
    field = std::move(values);
}

} // namespace

// Each overload needs its type among the instantiations at the end of parameter_parser.cpp; adding
// one here alone does not link.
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

void readInRange(ParameterParser &parser, const ParameterDigest &key, int &field, const ValueRange *ranges,
                 int rangeCount, const char *takes) {
    readChecked(parser, key, field, ranges, rangeCount, takes);
}
void readInRange(ParameterParser &parser, const ParameterDigest &key, unsigned int &field, const ValueRange *ranges,
                 int rangeCount, const char *takes) {
    readChecked(parser, key, field, ranges, rangeCount, takes);
}
void readInRange(ParameterParser &parser, const ParameterDigest &key, float &field, const ValueRange *ranges,
                 int rangeCount, const char *takes) {
    readChecked(parser, key, field, ranges, rangeCount, takes);
}
void readInRange(ParameterParser &parser, const ParameterDigest &key, double &field, const ValueRange *ranges,
                 int rangeCount, const char *takes) {
    readChecked(parser, key, field, ranges, rangeCount, takes);
}
// The list forms apply the intervals to each element, not to the length of the list.
void readInRange(ParameterParser &parser, const ParameterDigest &key, std::vector<int> &field,
                 const ValueRange *ranges, int rangeCount, const char *takes) {
    readCheckedList(parser, key, field, ranges, rangeCount, takes);
}
void readInRange(ParameterParser &parser, const ParameterDigest &key, std::vector<double> &field,
                 const ValueRange *ranges, int rangeCount, const char *takes) {
    readCheckedList(parser, key, field, ranges, rangeCount, takes);
}

// The allowed names are known only as digests, so the value is hashed and compared with each in
// turn. That is why the refusal relies on the takes text to tell the user what is allowed.
void readName(ParameterParser &parser, const ParameterDigest &key, std::string &field, const ParameterDigest *names,
              int nameCount, const char *takes) {
    if (!parser.hasDigest(key)) return;
    std::string value = parser.getDigest<std::string>(key);
    for (int i = 0; i < nameCount; ++i) {
        if (digestMatches(names[i], value)) {
            field = std::move(value);
            return;
        }
    }
    throw std::invalid_argument(*parser.keyForDigest(key) + ": " + value + " is not one of its names; it takes " +
                                takes);
}

// The position in valueNames is the code stored, so a match on the third entry stores 2. The array
// must keep the order of the enumeration's values, as reordering it changes the codes without any
// error.
void readEnum(ParameterParser &parser, const ParameterDigest &key, const ParameterDigest *valueNames,
              int valueCount, int &field) {
    if (!parser.hasDigest(key)) return;
    // The user may write any letter case, but the digests in valueNames must come from upper-case
    // names or they can never match.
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
