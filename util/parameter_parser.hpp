#ifndef VEXOLAN_UTIL_PARAMETER_PARSER_HPP
#define VEXOLAN_UTIL_PARAMETER_PARSER_HPP

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

// SHA-256 of the configuration salt followed by a name. Appliers recognise keys,
// preset names and enumeration values by these digests, never by plain names.
using ParameterDigest = std::array<std::uint8_t, 32>;

ParameterDigest parameterDigest(const std::string &name);
bool digestMatches(const ParameterDigest &digest, const std::string &text);

// The text as a double-quoted YAML scalar that reads back as exactly that text:
// quotes, backslashes and control characters escaped, so that no "#", ": ",
// leading quote or "~" in it is read as YAML syntax.
std::string quotedYamlScalar(const std::string &text);

// The key/value store every configuration source passes through. Keys given
// but never read by an applier make checkAllUsed throw, so that a misspelt key
// is never silently ignored.
class ParameterParser {
public:
    ParameterParser();
    ~ParameterParser();
    ParameterParser(const ParameterParser &) = delete;
    ParameterParser &operator=(const ParameterParser &) = delete;

    void set(const std::string &key, const std::string &value);
    // Arguments of the form -key=value (any number of leading minus signs);
    // argv[0] is the program name and is skipped.
    void addArguments(int argc, char **argv);
    // One JSON object whose member values are all strings.
    void addJson(std::istream &stream);
    // The top-level entries of the first YAML document; later entries replace earlier ones.
    void addYaml(std::istream &stream);
    // As addYaml, for a document read from the file at path: a text that does
    // not parse, or whose top level is a list, throws std::runtime_error
    // "<path>: <the YAML library's message>", so the reader knows which file.
    void addYamlFrom(std::istream &stream, const std::string &path);

    bool has(const std::string &key) const;
    bool hasDigest(const ParameterDigest &digest) const;
    // The recorded key name, valid while the parser lives, or null.
    const std::string *keyForDigest(const ParameterDigest &digest) const;

    // Typed reads for int, unsigned int, float, double, std::string, bool and
    // std::vector of int, double and std::string. The key counts as read.
    template <class T> T get(const std::string &key);
    template <class T> T getDigest(const ParameterDigest &digest);

    // Reports a given deprecated key once on standard error and marks it read.
    void warnDeprecated(const std::string &key, const std::string &note);

    virtual void checkAllUsed();

private:
    struct Store;
    std::unique_ptr<Store> store;
};

#endif
