/*
 * Collects configuration from command-line arguments, JSON and YAML in one store, and converts a
 * value to a C++ type only when it is read. Arguments and JSON members end up as text, YAML
 * entries stay as nodes, and a lookup tries the text first, so text overrides YAML whatever the
 * loading order. Storing a key also records its salted SHA-256 digest; reads by digest find the
 * plain key there and carry on as reads by name. A successful lookup in get marks its key as read,
 * so checkAllUsed has to run after the appliers are done.
 */
#include "util/parameter_parser.hpp"

#include <cstdio>
#include <cstring>
#include <istream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

namespace {

// Fixed for the life of the format: changing it invalidates every applier's digests.
constexpr char SALT[] = "Rt4pQwLs8NdYv2HjF";
// sizeof also counts the terminating zero byte, which must not be hashed.
constexpr std::size_t SALT_LENGTH = sizeof(SALT) - 1;
static_assert(SALT_LENGTH == 17, "the configuration salt is 17 characters");

// Uses the first eight digest bytes, least significant first, as the bucket hash: bytes 01 02
// followed by zeros give 0x0201. SHA-256 output is already evenly spread, so no more mixing is
// needed, and the map still compares all 32 bytes.
struct DigestHash {
    std::size_t operator()(const ParameterDigest &digest) const {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | digest[i];
        return static_cast<std::size_t>(value);
    }
};

// The type's name in the refusals get throws. The primary template has no definition, so reading a
// type without a word here does not compile.
template <class T> struct TypeWord;
template <> struct TypeWord<int> { static constexpr const char *word = "integer"; };
template <> struct TypeWord<unsigned int> { static constexpr const char *word = "unsigned"; };
template <> struct TypeWord<float> { static constexpr const char *word = "float"; };
template <> struct TypeWord<double> { static constexpr const char *word = "double"; };
template <> struct TypeWord<std::string> { static constexpr const char *word = "string"; };
template <> struct TypeWord<bool> { static constexpr const char *word = "boolean"; };

// Element words of the vector types differ from the single-value words for int.
template <class T> struct ElementWord;
template <> struct ElementWord<int> { static constexpr const char *word = "int"; };
template <> struct ElementWord<double> { static constexpr const char *word = "double"; };
template <> struct ElementWord<std::string> { static constexpr const char *word = "string"; };

// The standard number conversions throw std::invalid_argument or std::out_of_range. Both derive
// from std::logic_error, which get catches to add the key and the value.
template <class T> T convertText(const std::string &text);
template <> int convertText<int>(const std::string &text) { return std::stoi(text); }
// Read as a signed int first, so "-1" is accepted and wraps to the largest unsigned value.
template <> unsigned int convertText<unsigned int>(const std::string &text) {
    return static_cast<unsigned int>(std::stoi(text));
}
template <> float convertText<float>(const std::string &text) { return std::stof(text); }
template <> double convertText<double>(const std::string &text) { return std::stod(text); }
template <> std::string convertText<std::string>(const std::string &text) { return text; }
// Empty text is true because addArguments stores a bare "-flag" with an empty value. Other
// spellings, such as "1" or "TRUE", are refused.
template <> bool convertText<bool>(const std::string &text) {
    if (text.empty() || text == "true") return true;
    if (text == "false") return false;
    throw std::invalid_argument("invalid bool value " + text);
}

// A YAML value as a refusal quotes it: a scalar's text, "null", or the value
// written out in flow style for a list or a map.
std::string yamlText(const YAML::Node &node) {
    if (node.IsScalar()) return node.Scalar();
    if (node.IsNull()) return "null";
    YAML::Emitter out;
    out << YAML::Flow << node;
    return out.c_str();
}

// " (line L, column C)", counted from 1, of the value that did not convert:
// the element of a list, or the value itself. An empty value has no place of
// its own (the library gives the next token's), so none is given.
std::string yamlPlace(const YAML::Node &node, const YAML::Exception &error) {
    if (error.mark.is_null() || node.IsNull()) return "";
    return " (line " + std::to_string(error.mark.line + 1) + ", column " + std::to_string(error.mark.column + 1) +
           ")";
}

// Lets get choose at compile time between splitting text into elements and converting it whole.
template <class T> struct IsVector : std::false_type {};
template <class E> struct IsVector<std::vector<E>> : std::true_type {
    using Element = E;
};

} // namespace

// Hashes the salt and then the bytes of the name, without a separator or terminator. The result
// has to equal the digests the appliers hold, so any change to the message stops keys from being
// recognised.
ParameterDigest parameterDigest(const std::string &name) {
    std::string message(SALT, SALT_LENGTH);
    message += name;
    ParameterDigest digest{};
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    return digest;
}

// Compares exact spelling, letter case included; a caller that wants to ignore case must normalise
// the text first.
bool digestMatches(const ParameterDigest &digest, const std::string &text) {
    return parameterDigest(text) == digest;
}

std::string quotedYamlScalar(const std::string &text) {
    std::string quoted = "\"";
    for (const char byte : text) {
        // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative
        // and be escaped as a control character.
        const auto code = static_cast<unsigned char>(byte);
        switch (byte) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default:
            if (code < 0x20 || code == 0x7f) {
                // Holds a backslash, an x, two hex digits and the terminating zero, five bytes in
                // all. YAML reads exactly two digits after the x, so a digit that follows in the
                // text stays separate.
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x", code);
                quoted += escape;
            } else {
                // Bytes of multi-byte UTF-8 characters pass as they are.
                quoted += byte;
            }
        }
    }
    return quoted + "\"";
}

struct ParameterParser::Store {
    std::map<std::string, YAML::Node> yamlValues;
    // From digest back to plain key, shared by text and YAML keys.
    std::unordered_map<ParameterDigest, std::string, DigestHash> digestIndex;
    std::map<std::string, std::string> textValues;
    // Keys that get found or warnDeprecated reported; has adds nothing here.
    std::set<std::string> keysRead;
    // Once set, it stays set for the life of the parser.
    bool duplicatesAllowed = false;

    void recordDigest(const std::string &key) { digestIndex[parameterDigest(key)] = key; }

    // A key written without a value is a null node, which is still defined and so counts as given.
    // The pointer refers into the map, so it must not outlive the entry.
    const YAML::Node *yamlValue(const std::string &key) const {
        auto it = yamlValues.find(key);
        if (it == yamlValues.end() || !it->second.IsDefined()) return nullptr;
        return &it->second;
    }
};

ParameterParser::ParameterParser() : store(std::make_unique<Store>()) {}
// Defaulted here because std::unique_ptr needs the complete Store type to destroy it.
ParameterParser::~ParameterParser() = default;

// The switch for duplicates is acted on at once and not stored, so it must precede the repeats:
// "-allowDuplicateParameters -a=1 -a=2" leaves a at 2, while with the switch last the second -a
// throws.
void ParameterParser::set(const std::string &key, const std::string &value) {
    if (key == "allowDuplicateParameters" && (value.empty() || value == "true")) {
        store->duplicatesAllowed = true;
        return;
    }
    if (!store->duplicatesAllowed && store->textValues.count(key)) {
        throw std::invalid_argument("Got parameter `-" + key + "` multiple times.");
    }
    store->textValues[key] = value;
    store->recordDigest(key);
}

void ParameterParser::addArguments(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t dashes = argument.find_first_not_of('-');
        // Refuses an argument without a leading minus sign, and one that is empty or nothing but
        // minus signs.
        if (dashes == 0 || dashes == std::string::npos) {
            throw std::runtime_error("invalid parameter " + argument);
        }
        const std::string rest = argument.substr(dashes);
        // Only the first equals sign splits, so "--filter=a=b" stores "a=b" under filter.
        const std::size_t equals = rest.find('=');
        if (equals == std::string::npos) {
            set(rest, "");
        } else {
            set(rest.substr(0, equals), rest.substr(equals + 1));
        }
    }
}

void ParameterParser::addJson(std::istream &stream) {
    nlohmann::json object;
    try {
        stream >> object;
    } catch (const nlohmann::json::exception &e) {
        throw std::invalid_argument(std::string("invalid JSON parameters: ") + e.what());
    }
    if (!object.is_object()) {
        throw std::invalid_argument("invalid JSON parameters: expected an object of strings");
    }
    // Refuse the whole object before storing anything, so a bad member leaves no partial input.
    for (const auto &member : object.items()) {
        if (!member.value().is_string()) {
            throw std::invalid_argument(
                "invalid JSON parameters: the value of " + member.key() + " is not a string");
        }
    }
    // Members pass through set, so a key already given as an argument is refused unless duplicates
    // are allowed.
    for (const auto &member : object.items()) {
        set(member.key(), member.value().get<std::string>());
    }
}

void ParameterParser::addYaml(std::istream &stream) {
    const YAML::Node document = YAML::Load(stream);
    // An empty document, or one holding a single scalar, adds nothing and is not an error.
    if (document.IsNull() || document.IsScalar()) return;
    // Iterating a non-empty sequence as a map throws YAML::InvalidNode, which is the
    // refusal callers see for a document whose top level is not a map.
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string key = it->first.as<std::string>();
        // A node shares ownership of its document's memory, so it stays usable after the local
        // document is gone.
        store->yamlValues[key] = it->second;
        store->recordDigest(key);
    }
}

void ParameterParser::addYamlFrom(std::istream &stream, const std::string &path) {
    try {
        addYaml(stream);
    } catch (const YAML::Exception &error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

// Only tests for the key; one that is tested but never read is still reported by checkAllUsed.
bool ParameterParser::has(const std::string &key) const {
    return store->textValues.count(key) || store->yamlValue(key) != nullptr;
}

// Rehashing an unordered_map does not move its elements and nothing here erases them, so the
// pointer survives later additions.
const std::string *ParameterParser::keyForDigest(const ParameterDigest &digest) const {
    auto it = store->digestIndex.find(digest);
    return it == store->digestIndex.end() ? nullptr : &it->second;
}

bool ParameterParser::hasDigest(const ParameterDigest &digest) const {
    const std::string *key = keyForDigest(digest);
    return key != nullptr && has(*key);
}

// Takes the text value if there is one and otherwise the YAML node. The key counts as read before
// its conversion is tried.
template <class T> T ParameterParser::get(const std::string &key) {
    auto text = store->textValues.find(key);
    if (text != store->textValues.end()) {
        store->keysRead.insert(key);
        const std::string &value = text->second;
        try {
            // Splits at commas: "1,2,3" gives three elements, empty text gives an empty list, and
            // a trailing comma adds no element. An empty piece in the middle is kept for strings
            // but refused for numbers.
            if constexpr (IsVector<T>::value) {
                using Element = typename IsVector<T>::Element;
                T result;
                std::istringstream pieces(value);
                std::string piece;
                while (std::getline(pieces, piece, ',')) result.push_back(convertText<Element>(piece));
                return result;
            } else {
                return convertText<T>(value);
            }
        } catch (const std::logic_error &) {
            if constexpr (IsVector<T>::value) {
                throw std::invalid_argument(std::string("invalid ") +
                                            ElementWord<typename IsVector<T>::Element>::word +
                                            " value for std::vector<" + key + ">: " + value);
            } else {
                throw std::invalid_argument(
                    std::string("invalid ") + TypeWord<T>::word + " value for " + key + ": " + value);
            }
        }
    }

    const YAML::Node *node = store->yamlValue(key);
    if (node == nullptr) throw std::runtime_error("key " + key + " not found");
    store->keysRead.insert(key);
    // The YAML library's own conversion error says only where the value is, so
    // the refusal names the key and the value as text values do.
    if constexpr (IsVector<T>::value) {
        try {
            return node->as<T>();
        } catch (const YAML::BadConversion &error) {
            // A list or map gets the message about its contents. A bare scalar, such as 5 where
            // [5] is needed, or a null gets the hint about brackets.
            if (node->IsSequence() || node->IsMap()) {
                throw std::invalid_argument(std::string("invalid ") +
                                            ElementWord<typename IsVector<T>::Element>::word +
                                            " value in the list for " + key + ": " + yamlText(*node) +
                                            yamlPlace(*node, error));
            }
            throw std::invalid_argument(
                "Failed to parse node `" + yamlText(*node) + "` as vector. Are square brackets missing?");
        }
    } else {
        try {
            return node->as<T>();
        } catch (const YAML::BadConversion &error) {
            throw std::invalid_argument(std::string("invalid ") + TypeWord<T>::word + " value for " + key + ": " +
                                        yamlText(*node) + yamlPlace(*node, error));
        }
    }
}

// Throws for a digest no source has recorded, so callers with optional keys ask hasDigest first.
template <class T> T ParameterParser::getDigest(const ParameterDigest &digest) {
    const std::string *key = keyForDigest(digest);
    if (key == nullptr) throw std::runtime_error("unknown parameter digest");
    return get<T>(*key);
}

void ParameterParser::warnDeprecated(const std::string &key, const std::string &note) {
    if (!has(key)) return;
    std::fprintf(stderr, "Vexolan WARN: the '%s' parameter is deprecated%s%s\n", key.c_str(),
                 note.empty() ? "" : ": ", note.c_str());
    // Without this mark checkAllUsed would refuse the key that was only meant to draw a warning.
    store->keysRead.insert(key);
}

void ParameterParser::checkAllUsed() {
    // A set lists the names in sorted order, and only once when a key is unread in both maps.
    // Since reads are recorded by name, a YAML entry overridden by text counts as read along with
    // it.
    std::set<std::string> unread;
    for (const auto &entry : store->textValues) {
        if (!store->keysRead.count(entry.first)) unread.insert(entry.first);
    }
    for (const auto &entry : store->yamlValues) {
        if (entry.second.IsDefined() && !store->keysRead.count(entry.first)) unread.insert(entry.first);
    }
    if (unread.empty()) return;
    std::string message = "invalid parameter(s):";
    for (const std::string &key : unread) message += " " + key;
    throw std::runtime_error(message);
}

// The templates are defined in this source file, so other files can link only against the types
// instantiated below. A new type also needs a convertText specialisation and a word for refusals;
// a new vector needs them for its element.
#define VEXOLAN_INSTANTIATE_PARAMETER_READ(T)                                                   \
    template T ParameterParser::get<T>(const std::string &);                                    \
    template T ParameterParser::getDigest<T>(const ParameterDigest &);

VEXOLAN_INSTANTIATE_PARAMETER_READ(int)
VEXOLAN_INSTANTIATE_PARAMETER_READ(unsigned int)
VEXOLAN_INSTANTIATE_PARAMETER_READ(float)
VEXOLAN_INSTANTIATE_PARAMETER_READ(double)
VEXOLAN_INSTANTIATE_PARAMETER_READ(std::string)
VEXOLAN_INSTANTIATE_PARAMETER_READ(bool)
VEXOLAN_INSTANTIATE_PARAMETER_READ(std::vector<int>)
VEXOLAN_INSTANTIATE_PARAMETER_READ(std::vector<double>)
VEXOLAN_INSTANTIATE_PARAMETER_READ(std::vector<std::string>)
