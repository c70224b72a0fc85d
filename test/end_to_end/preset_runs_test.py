"""Every preset of the key reference, with SLAM on and a map to save, either
runs to the end and saves its map or is refused before the run with one
"Vexolan ERROR:" line and exit status 1; none stops a run part-way. Which
presets are refused is what the preset table of docs/parameters.md says.

Refusals are checked with and without stereo depth on a short recording
without key frames. The presets that run do so once, with stereo depth, on a
recording that makes a few key frames with point clouds, so that each builds
the SLAM pipeline, its map optimiser, ORB pyramid and ICP chain: that keeps
the table cheap enough for the sanitizer build. The full matrix, every preset
with and without stereo depth on a six-second recording, is run by hand."""

import os
import subprocess
import sys

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "codegen"))
import parameter_definitions as definitions  # noqa: E402

PRESETS = {preset["name"]: preset["description"] for preset in definitions.PRESETS + definitions.DEVICE_PRESETS}
SLAM = ["-useSlam=true", "-mapSavePath=map.bin"]
STEREO_DEPTH = ["-slamStereoDepth=true", "-undistortImages=true"]
ALTERNATIVE_OPTIMIZER = ("useAlternativeOptimizer: the alternative map optimiser is not available; set "
                         "useAlternativeOptimizer: false (the presets alt-optimizer-600 and alt-optimizer-800 set it "
                         "true)")
# preset: its error line with SLAM on and a map to save.
REFUSED = {
    "april-tags": "Invalid aprilTagSize: -1.000000",
    "recorded-freak": "Map files hold 32-byte descriptors only: with `mapSavePath` set no FREAK descriptors "
                      "(`computeFreakDescriptors`, `recordedFreakDescriptors`)",
    "light-tracking": "cameraTrailLength: 8 is out of range with SLAM on; it takes a whole number above delayFrames "
                      "(8) + waitForResultsFrames (4) + 1 = 13",
    "next-gen": "The next-generation back end is not available: set `useNextGenBackEnd: false`",
    "alt-optimizer-600": ALTERNATIVE_OPTIMIZER,
    "alt-optimizer-800": ALTERNATIVE_OPTIMIZER,
}
RUNNING = [name for name in PRESETS if name not in REFUSED]


@pytest.fixture(scope="module")
def short_recording(generate):
    return generate("presets-1s", "--duration=1")


@pytest.fixture(scope="module")
def key_frame_recording(generate):
    # From the first second on the rig moves: a few key frames, each with a stereo depth cloud.
    return generate("presets-3s", "--duration=3", "--still-seconds=0")


def run(vexolan, recording, preset, arguments, folder):
    """Runs the preset in a folder of its own (beside an empty "data", so that no
    options file is read); returns the result and the folder."""
    (folder / "data").mkdir()
    work = folder / "run"
    work.mkdir()
    command = [vexolan, f"-i={recording}", "-o=outputs.jsonl", f"-parameterSets={preset}", *SLAM, *arguments]
    result = subprocess.run(command, cwd=str(work), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=600)
    return result, work


def error_lines(result):
    return [line for line in result.stderr.splitlines() if line.startswith("Vexolan ERROR:")]


def test_the_preset_table_says_which_presets_are_refused():
    for name, description in PRESETS.items():
        assert ("refused before the run" in description) == (name in REFUSED), f"{name}: {description}"


@pytest.mark.parametrize("stereo_depth", [False, True], ids=["plain", "stereo-depth"])
@pytest.mark.parametrize("preset", list(REFUSED))
def test_a_refused_preset_is_refused_before_the_run(preset, stereo_depth, vexolan, short_recording, tmp_path):
    result, work = run(vexolan, short_recording, preset, STEREO_DEPTH if stereo_depth else [], tmp_path)
    assert error_lines(result) == ["Vexolan ERROR: " + REFUSED[preset]], result.stderr
    assert result.returncode == 1, result.stderr
    assert not (work / "outputs.jsonl").exists() and not (work / "map.bin").exists()


@pytest.mark.parametrize("preset", RUNNING)
def test_a_preset_runs_to_the_end_and_saves_its_map(preset, vexolan, key_frame_recording, tmp_path):
    result, work = run(vexolan, key_frame_recording, preset, STEREO_DEPTH, tmp_path)
    assert result.returncode == 0, result.stderr
    assert not error_lines(result), result.stderr
    assert (work / "outputs.jsonl").read_text().strip(), "no output line"
    assert (work / "map.bin").stat().st_size > 0
