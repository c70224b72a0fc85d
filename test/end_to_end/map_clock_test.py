"""Localisation in a saved map, end to end, whatever the clocks of the two
sessions: a generated stereo recording is mapped, and so is a copy of it whose
clock runs 100 s later (as a device's uptime before a restart would). The
original recording, replayed in either map with `fixedMap`, must be placed from
the first key frames after the rig starts moving (none is made while it stands
still), at the place where its own mapping run put it and close to the truth."""

import json
import os
import shutil

import numpy as np
import pytest

import evaluate_trajectory
import run_recording

STILL_SECONDS = 1.0
CLOCK_SHIFT = 100.0
# Seconds after the motion starts by which the first pose must come: the first
# key frames of the motion are localised (the filter itself gives its first pose
# 0.6 s after the start, the localised runs theirs 1.6 s and 2 s after it), not
# only those that came five seconds, the minimum age of a loop candidate, after
# the map's key frames of the same time.
FIRST_POSE_DELAY = 3.0
# Metres between a localised output and the mapping run's output at its time
# (3.5 cm at most measured; a place recognised wrongly is decimetres off).
MAPPED_DISTANCE_BOUND = 0.1
# Metres of trajectory error (5.7 mm measured, as without the map).
ATE_BOUND = 0.02


def shifted(value):
    """The JSON value with every "time" in it moved by CLOCK_SHIFT."""
    if isinstance(value, dict):
        return {key: (item + CLOCK_SHIFT if key == "time" else shifted(item)) for key, item in value.items()}
    if isinstance(value, list):
        return [shifted(item) for item in value]
    return value


@pytest.fixture(scope="module")
def recordings(generate):
    original = generate("map-clock-9s", "--duration=9", f"--still-seconds={STILL_SECONDS}")
    later = os.path.join(os.path.dirname(os.path.dirname(original)), "later-clock")
    shutil.copytree(original, later)
    with open(os.path.join(original, "data.jsonl"), encoding="utf-8") as source, \
            open(os.path.join(later, "data.jsonl"), "w", encoding="utf-8") as target:
        for line in source:
            if line.strip():
                target.write(json.dumps(shifted(json.loads(line)), separators=(",", ":")) + "\n")
    return {"own": original, "later": later}


def replay(vexolan, recording, run_folder, outputs, settings):
    """The pose outputs of the run; it must end cleanly with at least one."""
    arguments = [f"-{key}={value}" for key, value in settings.items()]
    result = run_recording.replay(vexolan, recording, str(outputs), arguments, cwd=run_folder, timeout=600)
    assert result.status == 0, f"{run_recording.describe_status(result.status)}\n{result.stderr}"
    assert result.output_count > 0, f"no pose with {' '.join(arguments)}"
    return evaluate_trajectory.read_outputs(str(outputs))


@pytest.fixture(scope="module")
def maps(recordings, vexolan, run_folder, tmp_path_factory):
    """Each recording's map file and the outputs of the run that made it."""
    made = {}
    for name, recording in recordings.items():
        folder = tmp_path_factory.mktemp(f"map-{name}")
        path = str(folder / "map.bin")
        outputs = replay(vexolan, recording, run_folder, folder / "outputs.jsonl",
                         {"useSlam": "true", "mapSavePath": path})
        assert os.path.getsize(path) > 44, "the saved map holds nothing"
        made[name] = (path, outputs)
    return made


@pytest.mark.parametrize("map_name", ["later", "own"])
def test_the_recording_is_placed_in_a_map_from_the_start_of_its_motion(map_name, recordings, maps, vexolan,
                                                                       run_folder, tmp_path):
    recording = recordings["own"]
    path, mapped = maps[map_name]
    outputs = tmp_path / "localised.jsonl"
    localised = replay(vexolan, recording, run_folder, outputs,
                       {"useSlam": "true", "fixedMap": "true", "mapLoadPath": path})
    figures = evaluate_trajectory.evaluate(str(outputs), recording)
    report = evaluate_trajectory.format_report(figures)
    first = localised.times[0]
    print(f"map {map_name}: {len(localised)} outputs from {first:.2f} s\n{report}")

    start = run_recording.recording_info(recording).first_time
    assert first - (start + STILL_SECONDS) < FIRST_POSE_DELAY, f"the first pose comes at {first:.2f} s"
    assert figures["ate_rmse"] < ATE_BOUND, report

    # The mapping run's outputs, on this recording's clock.
    shift = CLOCK_SHIFT if map_name == "later" else 0.0
    index = np.searchsorted(mapped.times - shift, localised.times - 1e-6)
    assert np.all(index < len(mapped)), "outputs after the mapping run's last one"
    assert np.allclose(mapped.times[index] - shift, localised.times, atol=1e-6), "outputs at times the mapping run had none"
    distances = np.linalg.norm(mapped.positions[index] - localised.positions, axis=1)
    assert distances.max() < MAPPED_DISTANCE_BOUND, f"{distances.max():.4f} m from the mapping run's outputs"
