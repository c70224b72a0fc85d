#!/usr/bin/env python3
"""Writes the parameter record, its appliers and the key reference from parameter_definitions.py.

Usage: generate_parameters.py OUTPUT_DIR DOCS_PATH

OUTPUT_DIR receives codegen/*.hpp and codegen/*.inc; DOCS_PATH the Markdown reference.
Keys, preset names and enumeration values reach the C++ code only as salted SHA-256
digests, so the engine binary holds no list of its configuration keys.
"""

import hashlib
import math
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parameter_definitions as definitions  # noqa: E402

# Must equal the salt of parameterDigest in util/parameter_parser.cpp.
DIGEST_SALT = "Rt4pQwLs8NdYv2HjF"

GROUPS = [("odometry", "OdometryParameters", definitions.ODOMETRY),
          ("tracker", "TrackerParameters", definitions.TRACKER),
          ("slam", "SlamParameters", definitions.SLAM)]

CPP_TYPES = {"bool": "bool", "int32": "int", "uint32": "unsigned int", "float": "float",
             "double": "double", "string": "std::string", "vector<double>": "std::vector<double>",
             "vector<int32>": "std::vector<int>", "vector<string>": "std::vector<std::string>",
             "enum": "int"}

# Counts the record must have; the generator refuses definitions that drift from them.
EXPECTED_FIELDS = {"odometry": 194, "tracker": 130, "slam": 190}
EXPECTED_TYPE_COUNTS = {
    "tracker": {"bool": 40, "int32": 30, "uint32": 1, "float": 26, "double": 25, "string": 2,
                "vector<double>": 1, "vector<int32>": 1, "enum": 4},
    "slam": {"bool": 60, "float": 67, "uint32": 41, "int32": 11, "double": 3, "string": 6, "enum": 2},
}
EXPECTED_DEPRECATED = 9
EXPECTED_PRESETS = 25
EXPECTED_DEVICE_PRESETS = 4
EXPECTED_OPTIONS = 53
EXPECTED_OPTION_ALIASES = 18
EXPECTED_OPTION_KEY_TYPES = {"bool": 43, "string": 12, "enum": 4, "int32": 5, "double": 3, "float": 2,
                             "vector<int32>": 2}


def fail(message):
    sys.exit("generate_parameters.py: " + message)


def digest(name):
    return hashlib.sha256((DIGEST_SALT + name).encode("utf-8")).digest()


def digest_literal(name):
    return "{{" + ", ".join("0x%02x" % b for b in digest(name)) + "}}"


def cpp_string(text):
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return '"' + escaped + '"'


def number_literal(text, suffix):
    float(text)  # refuses malformed numbers
    if not any(c in text for c in ".eE"):
        text += ".0"
    return text + suffix


def split_list(text):
    return [] if text == "" else text.split(",")


def cpp_value(entry, text):
    """The C++ literal of a value given as command-line text, in the entry's type."""
    kind = entry["type"]
    if kind == "bool":
        if text not in ("true", "false"):
            fail("%s: bad boolean %r" % (entry["name"], text))
        return text
    if kind == "int32":
        return str(int(text))
    if kind == "uint32":
        value = int(text)
        if value < 0:
            fail("%s: negative unsigned %r" % (entry["name"], text))
        return "%du" % value
    if kind == "float":
        return number_literal(text, "f")
    if kind == "double":
        return number_literal(text, "")
    if kind == "string":
        return cpp_string(text)
    if kind == "vector<double>":
        return "{" + ", ".join(number_literal(v, "") for v in split_list(text)) + "}"
    if kind == "vector<int32>":
        return "{" + ", ".join(str(int(v)) for v in split_list(text)) + "}"
    if kind == "vector<string>":
        return "{" + ", ".join(cpp_string(v) for v in split_list(text)) + "}"
    if kind == "enum":
        if text not in entry["values"]:
            fail("%s: %r is no value name" % (entry["name"], text))
        return str(entry["values"].index(text))
    fail("%s: unknown type %s" % (entry["name"], kind))


def with_sentence(text, sentence):
    """Appends a sentence to a description that may lack its closing full stop."""
    text = text.rstrip()
    if not text.endswith("."):
        text += "."
    return text + " " + sentence


def with_values(text, values, shown):
    """Appends the value names of an enumeration to its description."""
    if not values:
        return text
    return with_sentence(text, "Values: " + ", ".join(shown(i, v) for i, v in enumerate(values)) + ".")


def comment(text):
    return "    // " + " ".join(text.split()) + "\n"


# ---------------------------------------------------------------- ranges

# Limits of the integer types as the applier checks them. An unsigned key takes
# no more than a signed one: the parser reads unsigned text as a signed number,
# so "-1" arrives as 4294967295 and must be refused, not taken as a huge count.
INTEGER_LIMITS = {"int32": (-2147483648, 2147483647), "uint32": (0, 2147483647)}
DEFAULT_RANGES = {"uint32": "[0, 2147483647]"}


def element_kind(kind):
    return {"vector<double>": "double", "vector<int32>": "int32", "vector<string>": "string"}.get(kind, kind)


def parse_bound(entry, text):
    if text in ("inf", "-inf"):
        return float(text)
    try:
        value = float(text)
    except ValueError:
        fail("%s: bad bound %r in range %r" % (entry["name"], text, entry["range"]))
    if not math.isfinite(value):
        fail("%s: bad bound %r" % (entry["name"], text))
    return value


def value_range(entry):
    """The entry's range: ("names", [name, ...]) for a string key with a fixed set
    of names, ("intervals", [(low, high, low_open, high_open), ...]) for a number
    key (integer intervals with closed, finite ends), or None."""
    kind = element_kind(entry["type"])
    text = entry.get("range")
    if kind in ("bool", "enum"):
        if text is not None:
            fail("%s: a %s key takes no range" % (entry["name"], kind))
        return None
    if kind == "string":
        if text is None:
            return None
        names = [n.strip() for n in text.split(" or ")]
        if any(not n or " " in n for n in names) or len(set(names)) != len(names):
            fail("%s: bad names %r" % (entry["name"], text))
        return ("names", names)
    if text is None:
        text = DEFAULT_RANGES.get(kind)
        if text is None:
            return None
    parts = []
    for alternative in text.split(" or "):
        alternative = alternative.strip()
        match = re.fullmatch(r"([\[(])\s*([^,\s]+)\s*,\s*([^,\s]+)\s*([\])])", alternative)
        if match:
            low, high = parse_bound(entry, match.group(2)), parse_bound(entry, match.group(3))
            low_open, high_open = match.group(1) == "(", match.group(4) == ")"
            if (math.isinf(low) and not low_open) or (math.isinf(high) and not high_open):
                fail("%s: an infinite end of %r must be open" % (entry["name"], alternative))
        else:
            low = high = parse_bound(entry, alternative)
            low_open = high_open = False
        if kind in INTEGER_LIMITS:
            smallest, largest = INTEGER_LIMITS[kind]
            low = smallest if math.isinf(low) else int(low) + (1 if low_open else 0)
            high = largest if math.isinf(high) else int(high) - (1 if high_open else 0)
            if low < smallest or high > largest:
                fail("%s: range %r goes beyond what the applier takes for %s" % (entry["name"], text, kind))
            low_open = high_open = False
        if low > high or (low == high and (low_open or high_open)):
            fail("%s: empty interval %r" % (entry["name"], alternative))
        parts.append((low, high, low_open, high_open))
    return ("intervals", parts)


def number_text(value):
    if isinstance(value, int):
        return str(value)
    return ("%.12g" % value)


def joined(pieces, word="or"):
    if len(pieces) == 1:
        return pieces[0]
    return ", ".join(pieces[:-1]) + " " + word + " " + pieces[-1]


def describe_interval(kind, part):
    low, high, low_open, high_open = part
    if kind in INTEGER_LIMITS:
        smallest, largest = INTEGER_LIMITS[kind]
        if low == high:
            return str(low)
        if low == smallest and high == largest and kind == "int32":
            return "any whole number"
        if low == smallest and kind == "int32":
            return "a whole number of at most %d" % high
        if high == largest and kind == "int32":
            return "a whole number of at least %d" % low
        return "a whole number from %d to %d" % (low, high)
    if low == high:
        return number_text(low)
    below = None if math.isinf(high) else ("below " if high_open else "at most ") + number_text(high)
    above = None if math.isinf(low) else ("above " if low_open else "at least ") + number_text(low)
    if above is None and below is None:
        return "any number"
    if above is None:
        return "a number " + ("of " if not high_open else "") + below
    if below is None:
        return "a number " + ("of " if not low_open else "") + above
    if not low_open and not high_open:
        return "a number from %s to %s" % (number_text(low), number_text(high))
    return "a number %s%s and %s" % ("" if low_open else "of ", above, below)


def describe_range(entry, described):
    """What the key takes, in words, as messages and the reference give it."""
    kind, items = described
    if kind == "names":
        return joined(items)
    element = element_kind(entry["type"])
    text = joined([describe_interval(element, part) for part in items])
    if entry["type"].startswith("vector<"):
        return "a list whose values are each " + text
    return text


def as_float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def in_range(entry, described, text):
    """Whether a value given as command-line text lies in the range."""
    kind, items = described
    element = element_kind(entry["type"])
    values = split_list(text) if entry["type"].startswith("vector<") else [text]
    for value in values:
        if kind == "names":
            if value not in items:
                return False
            continue
        number = int(value) if element in INTEGER_LIMITS else float(value)
        if element == "float":
            number = as_float32(number)
        inside = False
        for low, high, low_open, high_open in items:
            if element == "float":
                low, high = as_float32(low), as_float32(high)
            if (number > low if low_open else number >= low) and (number < high if high_open else number <= high):
                inside = True
        if not inside:
            return False
    return True


def check_in_range(entry, text, what):
    described = value_range(entry)
    if described is not None and not in_range(entry, described, text):
        fail("%s: %s %r lies outside its range (%s)" % (entry["name"], what, text, describe_range(entry, described)))


# ---------------------------------------------------------------- checks

def check_definitions():
    seen = set()
    deprecated_count = 0
    for group, _, entries in GROUPS:
        fields = [e for e in entries if e["kind"] == "field"]
        if len(fields) != EXPECTED_FIELDS[group]:
            fail("group %s has %d fields, expected %d" % (group, len(fields), EXPECTED_FIELDS[group]))
        counts = {}
        for e in fields:
            counts[e["type"]] = counts.get(e["type"], 0) + 1
            if e["type"] not in CPP_TYPES:
                fail("%s: unknown type %s" % (e["name"], e["type"]))
            if (e["type"] == "enum") != bool(e["values"]):
                fail("%s: value names belong to enumerations only" % e["name"])
            if any(v != v.upper() for v in e["values"]) or len(set(e["values"])) != len(e["values"]):
                fail("%s: value names must be distinct and upper case" % e["name"])
            cpp_value(e, e["default"])
            check_in_range(e, e["default"], "default")
        if group in EXPECTED_TYPE_COUNTS and counts != EXPECTED_TYPE_COUNTS[group]:
            fail("group %s has types %s" % (group, counts))
        for e in entries:
            deprecated_count += e["kind"] == "deprecated"
            for key in [e["name"]] + e.get("aliases", []):
                if key in seen:
                    fail("key %s given twice" % key)
                seen.add(key)
    if deprecated_count != EXPECTED_DEPRECATED:
        fail("%d deprecated keys, expected %d" % (deprecated_count, EXPECTED_DEPRECATED))
    if len(definitions.PRESETS) != EXPECTED_PRESETS:
        fail("%d presets, expected %d" % (len(definitions.PRESETS), EXPECTED_PRESETS))
    if len(definitions.DEVICE_PRESETS) != EXPECTED_DEVICE_PRESETS:
        fail("%d device presets" % len(definitions.DEVICE_PRESETS))
    fields = field_index()
    for p in all_presets():
        for name, value in p["assignments"]:
            if name not in fields:
                fail("preset %s sets unknown field %s" % (p["name"], name))
            cpp_value(fields[name][1], value)
            check_in_range(fields[name][1], value, "the value of preset %s" % p["name"])
    options = definitions.OPTIONS
    if len(options) != EXPECTED_OPTIONS:
        fail("%d options, expected %d" % (len(options), EXPECTED_OPTIONS))
    if sum(1 for o in options if o["alias"]) != EXPECTED_OPTION_ALIASES:
        fail("option aliases miscounted")
    key_types = {}
    option_keys = set()
    for o in options:
        for key in option_key_names(o):
            if key in option_keys:
                fail("option key %s given twice" % key)
            option_keys.add(key)
            key_types[o["type"]] = key_types.get(o["type"], 0) + 1
        cpp_value(o, option_default_text(o))
        check_in_range(o, option_default_text(o), "default")
    if key_types != EXPECTED_OPTION_KEY_TYPES:
        fail("option key types %s" % key_types)


def all_presets():
    return definitions.PRESETS + definitions.DEVICE_PRESETS


def field_index():
    index = {}
    for group, _, entries in GROUPS:
        for e in entries:
            if e["kind"] == "field":
                index[e["name"]] = (group, e)
    return index


def option_key_names(option):
    return [option["name"]] + ([option["alias"]] if option["alias"] else [])


def option_default_text(option):
    """The help table's default text as a command-line value ("{-1}" is the list -1)."""
    text = option["default"]
    if option["type"] == "vector<int32>":
        return text.strip("{}")
    return text


# ---------------------------------------------------------------- C++ record

class RangeTables:
    """The range checks of one applier: each key with a range is read by a call
    that also checks the value, against the intervals or name digests that the
    tables hold."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.intervals = []
        self.names = []

    def read_call(self, entry, key, target):
        described = value_range(entry)
        if described is None:
            return "    readValue(parser, %s, %s);\n" % (key, target)
        takes = cpp_string(describe_range(entry, described))
        kind, items = described
        if kind == "names":
            offset = len(self.names)
            self.names += items
            return "    readName(parser, %s, %s, k%sNames + %d, %d,\n             %s);\n" % (
                key, target, self.prefix, offset, len(items), takes)
        offset = len(self.intervals)
        self.intervals += items
        return "    readInRange(parser, %s, %s, k%sRanges + %d, %d,\n                %s);\n" % (
            key, target, self.prefix, offset, len(items), takes)

    def declarations(self):
        out = []
        if self.intervals:
            out.append("// Intervals of the values that keys take: low, high, whether each end is open.\n")
            out.append("const parameter_readers::ValueRange k%sRanges[%d] = {\n" % (self.prefix, len(self.intervals)))
            out += ["    %s,\n" % interval_literal(part) for part in self.intervals]
            out.append("};\n\n")
        if self.names:
            out.append("// Names that string keys with a fixed set of names take.\n")
            out.append("const ParameterDigest k%sNames[%d] = {\n" % (self.prefix, len(self.names)))
            out += ["    %s,\n" % digest_literal(n) for n in self.names]
            out.append("};\n\n")
        return out


def bound_literal(value):
    if isinstance(value, float) and math.isinf(value):
        return ("-" if value < 0 else "") + "parameter_readers::kUnbounded"
    return repr(value) if isinstance(value, float) else str(value)


def interval_literal(part):
    """A parameter_readers::ValueRange initializer of one interval."""
    low, high, low_open, high_open = part
    return "{%s, %s, %s, %s}" % (bound_literal(low), bound_literal(high), str(low_open).lower(),
                                 str(high_open).lower())


def write_groups(path):
    out = ["// Generated by codegen/generate_parameters.py from codegen/parameter_definitions.py. Do not edit.\n",
           "#ifndef VEXOLAN_CODEGEN_PARAMETER_GROUPS_HPP\n#define VEXOLAN_CODEGEN_PARAMETER_GROUPS_HPP\n\n",
           "#include <string>\n#include <vector>\n\nnamespace odometry {\n"]
    summaries = {"odometry": "Filter, visual update, synchronisation, outputs, replay, recording and auto-exposure settings.",
                 "tracker": "Image, detector, optical-flow, RANSAC and descriptor settings.",
                 "slam": "SLAM, loop-closure, ICP, AprilTag and mesh settings."}
    for group, struct, entries in GROUPS:
        out.append("\n// %s Keys are the field names.\nstruct %s {\n" % (summaries[group], struct))
        for e in entries:
            if e["kind"] != "field":
                continue
            text = with_values(e["meaning"], e["values"], lambda i, v: "%s=%d" % (v, i))
            out.append(comment(text))
            out.append("    %s %s = %s;\n" % (CPP_TYPES[e["type"]], e["name"], cpp_value(e, e["default"])))
        out.append("};\n")
    out.append("\n} // namespace odometry\n\n#endif\n")
    write(path, "".join(out))


def write_applier(path):
    keys = []  # (key, group variable, entry, is alias)
    out = ["// Generated by codegen/generate_parameters.py from codegen/parameter_definitions.py. Do not edit.\n",
           "// Included once, by util/parameters.cpp.\n\nnamespace {\n\n"]
    body = []
    enum_offsets = {}
    enum_names = []
    ranges = RangeTables("Key")
    for group, _, entries in GROUPS:
        for e in entries:
            if e["kind"] == "deprecated":
                body.append('    parser.warnDeprecated(%s, "");\n' % cpp_string(e["name"]))
                continue
            if e["values"]:
                enum_offsets[e["name"]] = len(enum_names)
                enum_names += e["values"]
            for key in e["aliases"] + [e["name"]]:
                index = len(keys)
                keys.append(key)
                target = "p.%s.%s" % (group, e["name"])
                if e["type"] == "enum":
                    body.append("    readEnum(parser, kKeyDigests[%d], kEnumValueDigests + %d, %d, %s);\n"
                                % (index, enum_offsets[e["name"]], len(e["values"]), target))
                else:
                    body.append(ranges.read_call(e, "kKeyDigests[%d]" % index, target))
    out.append("// Keys in the order the applier reads them, device-plugin aliases before their field's own key.\n")
    out.append("const ParameterDigest kKeyDigests[%d] = {\n" % len(keys))
    out += ["    %s, // %d\n" % (digest_literal(k), i) for i, k in enumerate(keys)]
    out.append("};\n\n// Upper-case value names of the enumeration fields, each field's names in code order.\n")
    out.append("const ParameterDigest kEnumValueDigests[%d] = {\n" % len(enum_names))
    out += ["    %s,\n" % digest_literal(v) for v in enum_names]
    out.append("};\n\n")
    out += ranges.declarations()

    presets = all_presets()
    fields = field_index()
    out.append("constexpr int kPresetCount = %d;\n\n" % len(presets))
    out.append("// Preset names in lookup order.\nconst ParameterDigest kPresetDigests[kPresetCount] = {\n")
    out += ["    %s,\n" % digest_literal(p["name"]) for p in presets]
    out.append("};\n\nvoid applyPreset(int index, odometry::Parameters &p) {\n    switch (index) {\n")
    for i, p in enumerate(presets):
        out.append("    case %d:\n" % i)
        for name, value in p["assignments"]:
            group, entry = fields[name]
            out.append("        p.%s.%s = %s;\n" % (group, name, cpp_value(entry, value)))
        out.append("        break;\n")
    out.append("    default:\n        break;\n    }\n}\n\n")
    out.append("// Every key of the three groups in declaration order, with the deprecated keys at their places.\n")
    out.append("void applyKeys(ParameterParser &parser, odometry::Parameters &p) {\n")
    out += body
    out.append("}\n\n} // namespace\n")
    write(path, "".join(out))


def write_options_record(path):
    out = ["// Generated by codegen/generate_parameters.py from codegen/parameter_definitions.py. Do not edit.\n",
           "#ifndef VEXOLAN_CODEGEN_COMMAND_LINE_OPTIONS_RECORD_HPP\n#define VEXOLAN_CODEGEN_COMMAND_LINE_OPTIONS_RECORD_HPP\n\n",
           "#include <string>\n#include <vector>\n\nclass ParameterParser;\n\n",
           "// Options of the main program: input and output paths, display and visualisation switches.\n",
           "struct CommandLineOptions {\n"]
    for o in definitions.OPTIONS:
        text = o["help"] or "Option of the hosting application."
        if o["alias"]:
            text += " (alias -%s)" % o["alias"]
        text = with_values(text, o["values"], lambda i, v: "%s=%d" % (v, i))
        out.append(comment(text))
        out.append("    %s %s = %s;\n" % (CPP_TYPES[o["type"]], o["name"], cpp_value(o, option_default_text(o))))
    out.append("\n    // Copies the option keys (names and aliases) that the parser holds into the fields.\n")
    out.append("    void parse(ParameterParser &parser);\n};\n\n#endif\n")
    write(path, "".join(out))


def write_options_applier(path):
    out = ["// Generated by codegen/generate_parameters.py from codegen/parameter_definitions.py. Do not edit.\n",
           "// Included once, by util/command_line_options.cpp.\n\nnamespace {\n\n"]
    keys, body, enum_names = [], [], []
    ranges = RangeTables("Option")
    for o in definitions.OPTIONS:
        offset = len(enum_names)
        enum_names += o["values"]
        for key in option_key_names(o):
            index = len(keys)
            keys.append(key)
            if o["type"] == "enum":
                body.append("    readEnum(parser, kOptionDigests[%d], kOptionValueDigests + %d, %d, o.%s);\n"
                            % (index, offset, len(o["values"]), o["name"]))
            else:
                body.append(ranges.read_call(o, "kOptionDigests[%d]" % index, "o." + o["name"]))
    out.append("// Each option's name, then its alias, in the order of the help table.\n")
    out.append("const ParameterDigest kOptionDigests[%d] = {\n" % len(keys))
    out += ["    %s,\n" % digest_literal(k) for k in keys]
    out.append("};\n\nconst ParameterDigest kOptionValueDigests[%d] = {\n" % len(enum_names))
    out += ["    %s,\n" % digest_literal(v) for v in enum_names]
    out.append("};\n\n")
    out += ranges.declarations()
    out.append("void applyOptionKeys(ParameterParser &parser, CommandLineOptions &o) {\n")
    out += body
    out.append("}\n\n} // namespace\n\n")
    out.append("// Name, alias, default text and help of every option, for the command-line help.\n")
    out.append("const std::vector<MainArgument> mainArguments = {\n")
    for o in definitions.OPTIONS:
        out.append("    {%s, %s, %s, %s},\n" % tuple(cpp_string(o[k]) for k in ("name", "alias", "default", "help")))
    out.append("};\n")
    write(path, "".join(out))


# ---------------------------------------------------------------- test table

def range_initializers(entry):
    """The ranges, names and wording of a field table row."""
    described = value_range(entry)
    if described is None:
        return '{}, {}, ""'
    kind, items = described
    takes = cpp_string(describe_range(entry, described))
    if kind == "names":
        return "{}, {%s}, %s" % (", ".join(cpp_string(n) for n in items), takes)
    ranges = ", ".join(interval_literal(part) for part in items)
    return "{%s}, {}, %s" % (ranges, takes)


def write_field_table(path):
    """Plain names for the tests only; nothing of the engine includes this file."""
    kinds = {"bool": "Bool", "int32": "Int", "uint32": "Unsigned", "float": "Float", "double": "Double",
             "string": "String", "vector<double>": "Doubles", "vector<int32>": "Ints",
             "vector<string>": "Strings", "enum": "Enum"}
    out = ["// Generated by codegen/generate_parameters.py from codegen/parameter_definitions.py. Do not edit.\n",
           "// Test-only description of the generated records.\n",
           "#ifndef VEXOLAN_CODEGEN_PARAMETER_FIELD_TABLE_HPP\n#define VEXOLAN_CODEGEN_PARAMETER_FIELD_TABLE_HPP\n\n",
           "#include <string>\n#include <utility>\n#include <vector>\n\n",
           '#include "util/command_line_options.hpp"\n',
           '#include "util/parameter_readers.hpp"\n',
           '#include "util/parameters.hpp"\n\nnamespace parameter_table {\n\n',
           "enum class Kind { %s };\n\n" % ", ".join(dict.fromkeys(kinds.values())),
           "struct Field {\n    const char *group;\n    const char *key;\n    Kind kind;\n",
           "    // Default as command-line text; enumerations by value name.\n    const char *defaultText;\n",
           "    std::vector<std::string> values;\n    std::vector<std::string> aliases;\n",
           "    void *(*address)(odometry::Parameters &);\n",
           "    // The values the key takes (intervals, or names of a string key) and\n",
           "    // how messages word them; all empty for a key that takes what its type holds.\n",
           "    std::vector<parameter_readers::ValueRange> ranges;\n    std::vector<std::string> names;\n",
           "    const char *takes;\n};\n\n",
           "inline const std::vector<Field> &fields() {\n    static const std::vector<Field> table = {\n"]
    for group, _, entries in GROUPS:
        for e in entries:
            if e["kind"] != "field":
                continue
            out.append('        {"%s", "%s", Kind::%s, %s, {%s}, {%s},\n         [](odometry::Parameters &p) -> void * { return &p.%s.%s; },\n         %s},\n'
                       % (group, e["name"], kinds[e["type"]], cpp_string(e["default"]),
                          ", ".join(cpp_string(v) for v in e["values"]),
                          ", ".join(cpp_string(v) for v in e["aliases"]), group, e["name"], range_initializers(e)))
    out.append("    };\n    return table;\n}\n\n")
    deprecated = [e["name"] for _, _, entries in GROUPS for e in entries if e["kind"] == "deprecated"]
    out.append("inline const std::vector<std::string> &deprecatedKeys() {\n    static const std::vector<std::string> keys = {\n")
    out += ["        %s,\n" % cpp_string(d) for d in deprecated]
    out.append("    };\n    return keys;\n}\n\n")
    out.append("struct Preset {\n    std::string name;\n    std::vector<std::pair<std::string, std::string>> assignments;\n};\n\n")
    out.append("inline const std::vector<Preset> &presets() {\n    static const std::vector<Preset> table = {\n")
    for p in all_presets():
        pairs = ", ".join("{%s, %s}" % (cpp_string(n), cpp_string(v)) for n, v in p["assignments"])
        out.append("        {%s, {%s}},\n" % (cpp_string(p["name"]), pairs))
    out.append("    };\n    return table;\n}\n\n")
    out.append("struct Option {\n    const char *name;\n    const char *alias;\n    Kind kind;\n    const char *defaultText;\n")
    out.append("    std::vector<std::string> values;\n    void *(*address)(CommandLineOptions &);\n")
    out.append("    std::vector<parameter_readers::ValueRange> ranges;\n    std::vector<std::string> names;\n")
    out.append("    const char *takes;\n};\n\n")
    out.append("inline const std::vector<Option> &options() {\n    static const std::vector<Option> table = {\n")
    for o in definitions.OPTIONS:
        out.append('        {"%s", "%s", Kind::%s, %s, {%s},\n         [](CommandLineOptions &o) -> void * { return &o.%s; },\n         %s},\n'
                   % (o["name"], o["alias"], kinds[o["type"]], cpp_string(option_default_text(o)),
                      ", ".join(cpp_string(v) for v in o["values"]), o["name"], range_initializers(o)))
    out.append("    };\n    return table;\n}\n\n} // namespace parameter_table\n\n#endif\n")
    write(path, "".join(out))


# ---------------------------------------------------------------- reference

def md(text):
    return " ".join(text.split()).replace("|", "\\|")


def shown_type(kind):
    """Type names for Markdown, where angle brackets would read as HTML."""
    return {"vector<double>": "list of double", "vector<int32>": "list of int32",
            "vector<string>": "list of string", "enum": "enumeration"}.get(kind, kind)


def shown_default(entry):
    text = entry["default"]
    if entry["type"].startswith("vector<"):
        return "[" + text + "]"
    if entry["type"] == "string":
        return '"%s"' % text if text else "(empty)"
    return text


def shown_range(entry):
    """The reference's "takes" column: the range in words, blank without one."""
    described = value_range(entry)
    return describe_range(entry, described) if described is not None else ""


def write_docs(path):
    out = ["# Configuration keys\n\n",
           "<!-- Generated by codegen/generate_parameters.py from codegen/parameter_definitions.py. Do not edit. -->\n\n",
           "Every setting of the engine is a field of the parameter record `odometry::Parameters` "
           "(`util/parameters.hpp`), in one of three groups: `odometry`, `tracker` and `slam`. "
           "A key is the field's name without its group: `-maxSuccessfulVisualUpdates=10` on the command line, "
           "`maxSuccessfulVisualUpdates: 10` in a configuration YAML, or `{\"maxSuccessfulVisualUpdates\": \"10\"}` "
           "in a configuration JSON object of strings. A key that no field takes is an error "
           "(\"invalid parameter(s): ...\").\n\n",
           "Presets are listed under `parameterSets` (`parameterSets: [light-tracking, low-texture]`, or "
           "`-parameterSets=light-tracking,low-texture`). They are applied first, in list order, so a later preset "
           "overrides an earlier one and every key given beside them overrides both. `none` selects nothing.\n\n",
           "Enumerations are given by value name in any letter case; booleans as `true`/`false` "
           "(YAML also accepts its own spellings). A list takes the form of its source, and an empty list "
           "empties the field. In YAML it is a sequence (`parameterSets: [light-tracking, low-texture]`, or one "
           "`- item` per line): in `vio_config.yaml`, a `-parametersPath` file, the configuration YAML of "
           "`vexolan::Vio::Builder`, and the configuration dict of the Python `Replay`, which is written as "
           "YAML, so a list there is a Python list or tuple (`{\"parameterSets\": [\"april-tags\"]}`). On the "
           "command line and in a configuration JSON object of strings (the configuration JSON of "
           "`vexolan::Vio::Builder`) it is comma-separated text without brackets "
           "(`-parameterSets=light-tracking,low-texture`, `{\"parameterSets\": \"april-tags\"}`). Where YAML "
           "wants a sequence, a single word or comma-separated text is refused, a Python string as well: "
           "`parameterSets: light-tracking` in `vio_config.yaml` gives \"Failed to parse node `light-tracking` "
           "as vector. Are square brackets missing?\", and so does `{\"parameterSets\": \"april-tags\"}` given "
           "to the Python `Replay`.\n\n",
           "The column \"takes\" gives the values a key takes, whatever the source; any other value is refused "
           "before the engine starts (\"cameraTrailLength: 1 is out of range; it takes a whole number from 2 "
           "to 1000\"), with exit status 1 from the main program and an exception from Python. A value the "
           "column allows may still be refused together with another key's value, as the meaning says.\n\n",
           "Contents: [odometry](#odometry-group), [tracker](#tracker-group), [slam](#slam-group), "
           "[deprecated keys](#deprecated-keys), [presets](#presets), [main-program options](#main-program-options).\n"]
    deprecated_rows = []
    for group, struct, entries in GROUPS:
        count = sum(1 for e in entries if e["kind"] == "field")
        out.append("\n## %s group\n\n`odometry::%s`, %d keys, in the order in which they are applied.\n\n"
                   % (group, struct, count))
        out.append("| key | type | default | takes | meaning |\n|---|---|---|---|---|\n")
        previous = None
        for e in entries:
            if e["kind"] == "deprecated":
                deprecated_rows.append((e["name"], group, previous))
                previous = e["name"]
                continue
            previous = e["name"]
            text = with_values(e["meaning"], e["values"], lambda i, v: "`%s`" % v)
            if e["aliases"]:
                text = with_sentence(text, "Also set by the key %s, which the device plugin writes; when both "
                                     "are given, `%s` wins." % (", ".join("`%s`" % a for a in e["aliases"]), e["name"]))
            out.append("| `%s` | %s | %s | %s | %s |\n" % (e["name"], shown_type(e["type"]), md(shown_default(e)),
                                                        md(shown_range(e)), md(text)))
    out.append("\n## Deprecated keys\n\nThese keys set nothing; when given they print "
               "`Vexolan WARN: the '<key>' parameter is deprecated` and are accepted.\n\n"
               "| key | group | read after |\n|---|---|---|\n")
    out += ["| `%s` | %s | `%s` |\n" % row for row in deprecated_rows]
    out.append("\n## Presets\n\nIn the order in which a name is looked up. Each row lists the assignments in the "
               "order they are made.\n\n| preset | sets |\n|---|---|\n")
    for p in all_presets():
        sets = "; ".join("`%s` = %s" % (n, v) for n, v in p["assignments"])
        text = (p["description"] + " " if p["description"] else "") + "Sets " + sets + "."
        out.append("| `%s` | %s |\n" % (p["name"], md(text)))
    out.append("\n## Main-program options\n\nOptions of the `vexolan` program, given like keys "
               "(`-logLevel=2` or `-v=2`); `-h` or `-help` prints this table. When an option is given by both "
               "its name and its alias, the alias, read second, wins. They may also be set in "
               "`../data/cmd.json` (relative to the working directory) as a JSON object of strings.\n\n"
               "| option | alias | type | default | takes | help |\n|---|---|---|---|---|---|\n")
    for o in definitions.OPTIONS:
        help_text = with_values(o["help"], o["values"], lambda i, v: "`%s`" % v)
        out.append("| `%s` | %s | %s | %s | %s | %s |\n" % (
            o["name"], "`%s`" % o["alias"] if o["alias"] else "", shown_type(o["type"]), md(o["default"]),
            md(shown_range(o)), md(help_text)))
    write(path, "".join(out))


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged files keep their time stamps, so nothing recompiles
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 3:
        fail("usage: generate_parameters.py OUTPUT_DIR DOCS_PATH")
    output, docs = sys.argv[1], sys.argv[2]
    check_definitions()
    write_groups(os.path.join(output, "codegen", "parameter_groups.hpp"))
    write_applier(os.path.join(output, "codegen", "parameter_applier.inc"))
    write_options_record(os.path.join(output, "codegen", "command_line_options_record.hpp"))
    write_options_applier(os.path.join(output, "codegen", "command_line_options_applier.inc"))
    write_field_table(os.path.join(output, "codegen", "parameter_field_table.hpp"))
    write_docs(docs)


if __name__ == "__main__":
    main()
