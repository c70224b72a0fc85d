"""The filter on its own thread (-vioThreadMain) must give the very outputs of
the inline run: the frames of a recording with fast motion and a camera time
shift, which the filter estimates and feeds back while frames keep arriving,
are processed with the same time shifts however far the thread lags behind."""

import filecmp
import json
import os

import run_recording

# Seconds by which the frames' clock runs ahead of the IMU's.
FRAME_TIME_SHIFT = 0.015


def shift_frame_times(recording, shift):
    """Adds `shift` to the time of every frame line of the recording."""
    path = os.path.join(recording, "data.jsonl")
    with open(path, encoding="utf-8") as file:
        lines = file.read().splitlines()
    with open(path, "w", encoding="utf-8") as file:
        for line in lines:
            if '"frames"' in line:
                record = json.loads(line)
                record["time"] += shift
                line = json.dumps(record, sort_keys=True, separators=(",", ":"))
            file.write(line + "\n")


def test_threaded_runs_repeat_the_inline_outputs(generate, vexolan, run_folder, tmp_path):
    recording = generate("time-shift", "--duration=8")
    shift_frame_times(recording, FRAME_TIME_SHIFT)
    runs = {}
    for name, arguments in [("inline", []), ("threaded", ["-vioThreadMain"]), ("threaded again", ["-vioThreadMain"])]:
        outputs = str(tmp_path / (name.replace(" ", "-") + ".jsonl"))
        result = run_recording.replay(vexolan, recording, outputs, arguments, cwd=run_folder, timeout=600)
        assert result.status == 0, f"{name}: {run_recording.describe_status(result.status)}\n{result.stderr}"
        assert result.output_count > 100, f"{name}: {result.output_count} outputs"
        runs[name] = outputs
    for name in ("threaded", "threaded again"):
        assert filecmp.cmp(runs["inline"], runs[name], shallow=False), f"the {name} run differs from the inline run"
