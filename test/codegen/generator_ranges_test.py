"""The range notation of codegen/parameter_definitions.py as the generator reads
it: what a range says in words, the values it takes, the notations it refuses,
and the refusal of a default or a preset value outside its key's range."""

import copy
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "codegen"))
import generate_parameters as generator  # noqa: E402
import parameter_definitions as definitions  # noqa: E402


def entry(kind, range_text, name="key"):
    return {"name": name, "type": kind, "range": range_text}


DESCRIPTIONS = [
    ("int32", "[2, 1000]", "a whole number from 2 to 1000"),
    ("int32", "(0, inf)", "a whole number of at least 1"),
    ("int32", "(-inf, 0)", "a whole number of at most -1"),
    ("int32", "-1 or [1, 64]", "-1 or a whole number from 1 to 64"),
    ("uint32", None, "a whole number from 0 to 2147483647"),
    ("uint32", "[1, 100000]", "a whole number from 1 to 100000"),
    ("double", "(0, inf)", "a number above 0"),
    ("double", "[0, inf)", "a number of at least 0"),
    ("double", "(-inf, 10000]", "a number of at most 10000"),
    ("float", "[0, 1]", "a number from 0 to 1"),
    ("double", "(0, 1]", "a number above 0 and at most 1"),
    ("double", "0 or [0.5, 2)", "0 or a number of at least 0.5 and below 2"),
    ("string", "FAST or GFTT", "FAST or GFTT"),
    ("vector<int32>", "[1, 64]", "a list whose values are each a whole number from 1 to 64"),
]


@pytest.mark.parametrize("kind,range_text,words", DESCRIPTIONS)
def test_a_range_in_words(kind, range_text, words):
    key = entry(kind, range_text)
    assert generator.describe_range(key, generator.value_range(key)) == words


# (type, range, value as command-line text, taken)
VALUES = [
    ("int32", "[2, 1000]", "2", True),
    ("int32", "[2, 1000]", "1000", True),
    ("int32", "[2, 1000]", "1", False),
    ("int32", "(0, 10)", "10", False),
    ("int32", "-1 or [1, 64]", "0", False),
    ("int32", "-1 or [1, 64]", "-1", True),
    # Compared as the float field holds it: the float nearest 0.1 is taken.
    ("float", "[0, 0.1]", "0.1", True),
    ("double", "(0, inf)", "0", False),
    ("double", "(0, inf)", "1e300", True),
    ("string", "FAST or GFTT", "GFTT", True),
    ("string", "FAST or GFTT", "fast", False),
    ("vector<int32>", "[1, 64]", "1,64", True),
    ("vector<int32>", "[1, 64]", "1,65", False),
]


@pytest.mark.parametrize("kind,range_text,value,taken", VALUES)
def test_the_values_a_range_takes(kind, range_text, value, taken):
    key = entry(kind, range_text)
    assert generator.in_range(key, generator.value_range(key), value) == taken


BAD_NOTATIONS = [
    ("int32", "[5, 2]"),
    ("double", "[0, inf]"),
    ("int32", "[0, 3000000000]"),
    ("uint32", "[-1, 5]"),
    ("double", "abc"),
    ("double", "(1, 1)"),
    ("bool", "[0, 1]"),
    ("enum", "A or B"),
    ("string", "A or A"),
]


@pytest.mark.parametrize("kind,range_text", BAD_NOTATIONS)
def test_a_bad_notation_stops_the_generator(kind, range_text):
    with pytest.raises(SystemExit):
        generator.value_range(entry(kind, range_text))


def test_the_definitions_pass_their_own_checks():
    generator.check_definitions()


def field_named(name):
    for group in (definitions.ODOMETRY, definitions.TRACKER, definitions.SLAM):
        for row in group:
            if row["kind"] == "field" and row["name"] == name:
                return row
    raise KeyError(name)


def test_a_preset_value_outside_its_range_stops_the_generator(monkeypatch):
    presets = copy.deepcopy(definitions.PRESETS)
    presets[0]["assignments"].append(("cameraTrailLength", "1"))
    monkeypatch.setattr(definitions, "PRESETS", presets)
    with pytest.raises(SystemExit) as stopped:
        generator.check_definitions()
    assert "cameraTrailLength: the value of preset %s '1' lies outside its range" % presets[0]["name"] in str(
        stopped.value)


def test_a_default_outside_its_range_stops_the_generator(monkeypatch):
    monkeypatch.setitem(field_named("featureDetector"), "default", "ORB")
    with pytest.raises(SystemExit) as stopped:
        generator.check_definitions()
    assert "featureDetector: default 'ORB' lies outside its range (FAST or GFTT)" in str(stopped.value)
