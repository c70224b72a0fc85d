#ifndef VEXOLAN_TEST_UTIL_PARAMETER_VALUES_HPP
#define VEXOLAN_TEST_UTIL_PARAMETER_VALUES_HPP

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/parameter_field_table.hpp"

// Reads the values of the generated field tables independently of the parser:
// a field is compared with command-line text through the standard conversions.
namespace parameter_values {

using parameter_table::Kind;

inline std::vector<std::string> splitList(const std::string &text) {
    std::vector<std::string> pieces;
    std::stringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, ',')) pieces.push_back(piece);
    return pieces;
}

inline std::string upper(std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

inline std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// True when the field at the address holds the value that the text gives.
inline bool holds(Kind kind, const std::vector<std::string> &values, const void *address, const std::string &text) {
    switch (kind) {
    case Kind::Bool: return *static_cast<const bool *>(address) == (text == "true");
    case Kind::Int: return *static_cast<const int *>(address) == std::stoi(text);
    case Kind::Unsigned: return *static_cast<const unsigned *>(address) == static_cast<unsigned>(std::stoul(text));
    case Kind::Float: return *static_cast<const float *>(address) == std::stof(text);
    case Kind::Double: return *static_cast<const double *>(address) == std::stod(text);
    case Kind::String: return *static_cast<const std::string *>(address) == text;
    case Kind::Doubles: {
        std::vector<double> expected;
        for (const std::string &piece : splitList(text)) expected.push_back(std::stod(piece));
        return *static_cast<const std::vector<double> *>(address) == expected;
    }
    case Kind::Ints: {
        std::vector<int> expected;
        for (const std::string &piece : splitList(text)) expected.push_back(std::stoi(piece));
        return *static_cast<const std::vector<int> *>(address) == expected;
    }
    case Kind::Strings: return *static_cast<const std::vector<std::string> *>(address) == splitList(text);
    case Kind::Enum: {
        auto it = std::find(values.begin(), values.end(), upper(text));
        return it != values.end() && *static_cast<const int *>(address) == it - values.begin();
    }
    }
    return false;
}

// Command-line text of a value that differs from the default text.
inline std::string otherValue(Kind kind, const std::vector<std::string> &values, const std::string &defaultText) {
    switch (kind) {
    case Kind::Bool: return defaultText == "true" ? "false" : "true";
    case Kind::Int:
    case Kind::Unsigned: return std::to_string(std::stoi(defaultText) + 7);
    case Kind::Float:
    case Kind::Double: return std::stod(defaultText) == 123.25 ? "-2.5" : "123.25";
    case Kind::String: return defaultText + "changed";
    case Kind::Doubles: return "1.5,-2.25";
    case Kind::Ints: return "3,-4";
    case Kind::Strings: return "a,b c";
    case Kind::Enum: {
        auto code = std::find(values.begin(), values.end(), defaultText) - values.begin();
        // Lower case: value names match whatever their case.
        return lower(values[(code + 1) % values.size()]);
    }
    }
    return defaultText;
}

// True when the number that the text gives lies in one of the ranges, compared
// in the field's own type as the applier compares it; true without ranges.
inline bool inRanges(Kind kind, const std::vector<parameter_readers::ValueRange> &ranges, const std::string &text) {
    if (ranges.empty()) return true;
    const double value = kind == Kind::Float ? static_cast<double>(std::stof(text)) : std::stod(text);
    for (const parameter_readers::ValueRange &range : ranges) {
        double low = range.low;
        double high = range.high;
        if (kind == Kind::Float) {
            low = static_cast<float>(low);
            high = static_cast<float>(high);
        }
        if ((range.lowOpen ? value > low : value >= low) && (range.highOpen ? value < high : value <= high)) {
            return true;
        }
    }
    return false;
}

// Command-line text of a value that differs from the default and that the key
// takes: otherValue when it lies in the key's range, else another of its names,
// a closed end of a range or a point inside one.
template <class Row> std::string otherTakenValue(const Row &row) {
    const std::string defaultText = row.defaultText;
    for (const std::string &name : row.names) {
        if (name != defaultText) return name;
    }
    const std::string text = otherValue(row.kind, row.values, defaultText);
    if (inRanges(row.kind, row.ranges, text)) return text;
    const bool whole = row.kind == Kind::Int || row.kind == Kind::Unsigned;
    const auto shown = [whole](double value) {
        if (whole) return std::to_string(static_cast<long long>(value));
        std::ostringstream out;
        out << value;
        return out.str();
    };
    for (const parameter_readers::ValueRange &range : row.ranges) {
        for (const std::string &candidate : {range.lowOpen ? std::string() : shown(range.low),
                 range.highOpen ? std::string() : shown(range.high)}) {
            if (!candidate.empty() && std::stod(candidate) != std::stod(defaultText)) return candidate;
        }
        if (!whole && std::isfinite(range.low) && std::isfinite(range.high)) {
            const std::string middle = shown((range.low + range.high) / 2);
            if (std::stod(middle) != std::stod(defaultText)) return middle;
        }
    }
    return text;
}

} // namespace parameter_values

#endif
