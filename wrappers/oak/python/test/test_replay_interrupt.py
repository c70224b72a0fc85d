import json
import os
import signal
import subprocess
import sys
import time

import pytest

import vexolan

# Replays a mapping run until its output callback has written OUTPUTS_BEFORE_SIGNAL
# lines, and there waits until SIGINT has arrived. The output queue holds a single
# output, so the replay cannot reach the end of the recording meanwhile: the
# interrupt always comes midway, whatever the speed of the machine. Prints what it
# saw as one JSON line.
CHILD = r"""
import gc, json, os, select, signal, sys
import vexolan

# A runner started in the background may hand SIGINT over ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
folder, map_path, lines_path, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
# Python's own signal handler writes to this pipe as SIGINT arrives, on whatever thread.
arrived, wakeup = os.pipe()
os.set_blocking(wakeup, False)
signal.set_wakeup_fd(wakeup)

replay = vexolan.Replay(folder, configuration={"useSlam": True, "mapSavePath": map_path, "outputQueueSize": 1})
replay.setPlaybackSpeed(-1.0)
state = {"raised": False, "late": 0, "calls": 0, "written": 0}

def callback(output):
    state["calls"] += 1
    if state["raised"]:
        state["late"] += 1
    lines.write("%r\n" % output.pose.time)
    lines.flush()
    state["written"] += 1
    if state["written"] == count:
        select.select([arrived], [], [], 120)

replay.setOutputCallback(callback)
report = {}
try:
    with open(lines_path, "w") as lines:
        replay.runReplay()
    report["outcome"] = "returned"
except KeyboardInterrupt:
    report["outcome"] = "KeyboardInterrupt"
state["raised"] = True
report["mapAfterRaise"] = os.path.exists(map_path)
calls = state["calls"]
report["secondRun"] = repr(replay.runReplay())
report["secondRunCalls"] = state["calls"] - calls
replay.close()
del replay
gc.collect()
report["late"] = state["late"]
print(json.dumps(report))
"""

OUTPUTS_BEFORE_SIGNAL = 10


def line_count(path):
    try:
        with open(path) as lines:
            return len(lines.read().splitlines())
    except FileNotFoundError:
        return 0


@pytest.fixture(scope="module")
def interrupted_run(recording, tmp_path_factory):
    """The report, standard error and map of a child's mapping replay stopped by SIGINT midway."""
    folder = tmp_path_factory.mktemp("interrupted")
    map_path = folder / "map.bin"
    lines_path = folder / "outputs.txt"
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, recording, str(map_path), str(lines_path), str(OUTPUTS_BEFORE_SIGNAL)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 300
        while line_count(lines_path) < OUTPUTS_BEFORE_SIGNAL:
            assert child.poll() is None, "the child ended before its outputs: %s" % child.stderr.read()
            assert time.monotonic() < deadline, "no outputs from the child"
            time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        output, errors = child.communicate(timeout=300)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, errors
    return json.loads(output.strip().splitlines()[-1]), errors, map_path


class TestCtrlCInAMappingReplay:
    def test_keyboard_interrupt_comes_after_the_map_is_written(self, interrupted_run):
        report, _, map_path = interrupted_run
        assert report["outcome"] == "KeyboardInterrupt"
        assert report["mapAfterRaise"] is True
        assert map_path.stat().st_size > 0

    def test_no_callback_runs_after_the_exception(self, interrupted_run):
        report, errors, _ = interrupted_run
        assert report["late"] == 0
        assert "Exception ignored" not in errors, errors

    def test_a_second_run_returns_at_once(self, interrupted_run):
        report, _, _ = interrupted_run
        assert report["secondRun"] == "None"
        assert report["secondRunCalls"] == 0

    def test_the_map_loads_for_localisation(self, interrupted_run, recording):
        _, _, map_path = interrupted_run
        replay = vexolan.Replay(recording, configuration={
            "useSlam": True, "fixedMap": True, "mapLoadPath": str(map_path)})
        replay.setPlaybackSpeed(-1.0)
        times = []
        replay.setOutputCallback(lambda output: times.append(output.pose.time))
        replay.runReplay()
        replay.close()
        assert times


def test_a_map_that_cannot_be_written_fails_the_run(recording, tmp_path, capfd):
    folder = tmp_path / "maps"
    folder.mkdir()
    map_path = folder / "map.bin"
    replay = vexolan.Replay(recording, configuration={"useSlam": True, "mapSavePath": str(map_path)})
    replay.setPlaybackSpeed(-1.0)
    # The folder was there when the settings were checked, and is gone when the map is saved.
    folder.rmdir()
    with pytest.raises(RuntimeError, match="could not write .*map.bin"):
        replay.runReplay()
    replay.close()
    assert "Vexolan ERROR: Could not write %s" % map_path in capfd.readouterr().err
