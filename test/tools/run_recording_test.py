"""Tests of tools/run_recording.py over stand-in main programs: a faithful one
that answers every frame with its ground-truth pose, and broken ones."""

import json
import stat

import pytest

import run_recording as rr

FRAMES = 30


def write_recording(folder, ground_truth=True):
    """A 3-second recording: IMU and ground truth (when asked) at 100 Hz, a frame at 10 Hz."""
    folder.mkdir()
    lines = ['{"version":"1.0.0"}']
    for k in range(300):
        t = k / 100
        lines.append(json.dumps({"sensor": {"type": "gyroscope", "values": [0, 0, 0]}, "time": t},
                                sort_keys=True, separators=(",", ":")))
        position = {"x": 0.5 * t, "y": 0.1 * t * t, "z": 0.2 * (t % 1)}
        orientation = {"w": 1.0, "x": 0.0, "y": 0.0, "z": 0.0}
        if ground_truth:
            lines.append(json.dumps({"groundTruth": {"orientation": orientation, "position": position}, "time": t},
                                    sort_keys=True, separators=(",", ":")))
        if k % 10 == 0:
            lines.append(json.dumps({"frames": [{"cameraInd": 0}], "number": k // 10, "time": t},
                                    sort_keys=True, separators=(",", ":")))
    (folder / "data.jsonl").write_text("\n".join(lines) + "\n")
    return str(folder)


# The stand-in reads the recording named by -i and writes, for every frame line,
# the ground-truth pose of that time (the origin without one) to the file named by
# -o; BEHAVIOUR changes that.
STAND_IN = r'''#!/usr/bin/python3
import json, os, signal, sys, time
arguments = dict(a.lstrip("-").split("=", 1) for a in sys.argv[1:])
truth, outputs = {}, []
for line in open(os.path.join(arguments["i"], "data.jsonl")):
    record = json.loads(line)
    if "groundTruth" in record:
        truth[record["time"]] = record["groundTruth"]
    elif "frames" in record:
        origin = {"position": {"x": 0, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}
        outputs.append(dict(truth.get(record["time"], origin), time=record["time"], status="TRACKING"))
behaviour = "BEHAVIOUR"
with open(arguments["o"], "w") as file:
    for n, output in enumerate(outputs):
        if behaviour != "faithful" and n == 10:
            file.flush()
            if behaviour == "fail":
                sys.stderr.write("Vexolan ERROR: Malformed JSON line: {\n")
                sys.exit(1)
            if behaviour == "crash":
                os.kill(os.getpid(), signal.SIGSEGV)
            if behaviour == "hang":
                time.sleep(60)
        file.write(json.dumps(output) + "\n")
'''


def stand_in(folder, behaviour):
    path = folder / f"vexolan-{behaviour}"
    path.write_text(STAND_IN.replace("BEHAVIOUR", behaviour))
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def test_faithful_run_is_summarised_with_zero_error(tmp_path, capsys):
    recording = write_recording(tmp_path / "recording")
    info = rr.recording_info(recording)
    assert len(info.frame_times) == FRAMES
    assert info.duration == pytest.approx(2.99)

    outputs = str(tmp_path / "outputs.jsonl")
    status = rr.main(["--vexolan", stand_in(tmp_path, "faithful"), "--output", outputs, recording,
                      "--", "-useStereo=false"])
    assert status == 0
    summary = capsys.readouterr().out.strip().splitlines()[-1]
    assert summary.startswith(f"Summary: {FRAMES} frames replayed in ")
    assert f"real time), {FRAMES} poses from 0.00 s; " in summary
    assert "ATE 0.0000 m" in summary
    assert "RPE 1 m: 0.0000 m, 0.000 deg" in summary
    assert "RPE 10 m: none" in summary
    with open(outputs) as file:
        assert len(file.readlines()) == FRAMES


def test_a_recording_without_ground_truth_is_summarised_without_errors(tmp_path, capsys):
    recording = write_recording(tmp_path / "recording", ground_truth=False)
    assert not rr.recording_info(recording).ground_truth
    status = rr.main(["--vexolan", stand_in(tmp_path, "faithful"), recording])
    assert status == 0
    summary = capsys.readouterr().out.strip().splitlines()[-1]
    assert summary.startswith(f"Summary: {FRAMES} frames replayed in ")
    assert summary.endswith(f"real time), {FRAMES} poses from 0.00 s; no ground truth to evaluate against")


@pytest.mark.parametrize("behaviour, ending", [
    ("fail", "exit status 1"),
    ("crash", "signal SIGSEGV"),
])
def test_failed_runs_are_reported_as_failures(tmp_path, capsys, behaviour, ending):
    recording = write_recording(tmp_path / "recording")
    program = stand_in(tmp_path, behaviour)
    result = rr.replay(program, recording, str(tmp_path / "outputs.jsonl"))
    assert result.output_count == 10
    assert rr.describe_status(result.status) == ending

    status = rr.main(["--vexolan", program, recording])
    captured = capsys.readouterr()
    assert status == 1
    assert "Summary" not in captured.out
    assert f"failed ({ending}) after 10 outputs" in captured.err
    if behaviour == "fail":
        # The program's own message reaches the user.
        assert "Vexolan ERROR: Malformed JSON line: {" in captured.err


def test_a_hanging_program_is_killed_at_the_timeout(tmp_path):
    recording = write_recording(tmp_path / "recording")
    with pytest.raises(rr.RunError, match="did not end within 2 s"):
        rr.replay(stand_in(tmp_path, "hang"), recording, str(tmp_path / "outputs.jsonl"), timeout=2)
