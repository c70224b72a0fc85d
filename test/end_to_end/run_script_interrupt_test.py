"""A stop request that reaches the run script (tools/run_recording.py, what
`bash scripts/run.sh` ends in) during a mapping run ends the main program whole:
the script passes the request on, waits, shows the program's lines with its
"Interrupted" one, prints no summary, and exits as the signal would end a
process (130, 143). A terminal's Ctrl-C reaches the script and the program
together; a kill or a wrapping script may reach only the script."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from run_results import check_map_loads, frame_lines, line_count, replayed_frames, take_default_signals

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "run_recording.py")
# Generous: the run only has to reach its first outputs, however busy the machine.
FIRST_OUTPUTS_TIMEOUT_SECONDS = 300
OUTPUTS_BEFORE_THE_SIGNAL = 40


@pytest.fixture(scope="module")
def recording(generate):
    # Long enough that a signal sent after the first outputs always comes midway.
    return generate("run-script-interrupt-30s", "--duration=30")


def interrupt_script_midway(vexolan, recording, run_folder, outputs, map_path, number, to_group):
    """Runs the script on a mapping run in a process group of its own, as a
    terminal runs a command, sends `number` to the group (or to the script
    alone) once the outputs have begun, and returns the finished process with
    what it printed."""
    process = subprocess.Popen([sys.executable, SCRIPT, f"--vexolan={vexolan}", f"--output={outputs}", recording,
                                "--", "-useSlam=true", f"-mapSavePath={map_path}"],
                               cwd=run_folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=take_default_signals,
                               start_new_session=True)
    try:
        deadline = time.monotonic() + FIRST_OUTPUTS_TIMEOUT_SECONDS
        while line_count(outputs) < OUTPUTS_BEFORE_THE_SIGNAL:
            assert process.poll() is None, f"the run ended before its outputs: {process.communicate()}"
            assert time.monotonic() < deadline, "no outputs came"
            time.sleep(0.01)
        if to_group:
            os.killpg(process.pid, number)
        else:
            process.send_signal(number)
        out, errors = process.communicate(timeout=600)
    finally:
        # What is left of a run that the test gave up on, the program included.
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return process, out, errors


@pytest.mark.parametrize("number, to_group", [
    (signal.SIGINT, True),
    (signal.SIGTERM, True),
    (signal.SIGINT, False),
], ids=["INT-group", "TERM-group", "INT-script"])
def test_an_interrupted_run_script_leaves_a_map_that_loads(vexolan, recording, run_folder, tmp_path, number,
                                                           to_group):
    outputs = str(tmp_path / "outputs.jsonl")
    map_path = str(tmp_path / "room.bin")
    process, out, errors = interrupt_script_midway(vexolan, recording, run_folder, outputs, map_path, number,
                                                   to_group)

    assert process.returncode == 128 + number, errors
    assert "Vexolan ERROR" not in errors, errors
    assert f"Interrupted by {number.name}: the rest of the recording was not replayed." in errors, errors
    assert f"run_recording: interrupted by {number.name} after " in errors, errors
    assert "Summary" not in out, out
    with open(outputs, encoding="utf-8") as file:
        text = file.read()
    assert text.endswith("\n")
    assert len([json.loads(line) for line in text.splitlines()]) >= OUTPUTS_BEFORE_THE_SIGNAL
    assert replayed_frames(errors) < frame_lines(recording)
    check_map_loads(vexolan, recording, run_folder, map_path)
