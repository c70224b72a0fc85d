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
# interrupt always comes midway, whatever the speed of the machine. Once the run
# has ended it makes the file `caught` and sleeps for the given seconds, where a
# later Ctrl-C may interrupt it. Prints what it saw as one JSON line, with the
# KeyboardInterrupts counted wherever they were raised.
CHILD = r"""
import gc, json, os, select, signal, sys, time
import vexolan

# A runner started in the background may hand SIGINT over ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
folder, map_path, lines_path, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
caught_path, sleep_seconds = sys.argv[5], float(sys.argv[6])
# Python's own signal handler writes to this pipe as SIGINT arrives, on whatever thread.
arrived, wakeup = os.pipe()
os.set_blocking(wakeup, False)
signal.set_wakeup_fd(wakeup)

replay = vexolan.Replay(folder, configuration={"useSlam": True, "mapSavePath": map_path, "outputQueueSize": 1})
replay.setPlaybackSpeed(-1.0)
state = {"raised": False, "late": 0, "calls": 0, "written": 0}
lines = open(lines_path, "w")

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
report = {"interrupts": 0}

def replay_and_end():
    try:
        replay.runReplay()
        report["outcome"] = "returned"
    except KeyboardInterrupt:
        report["interrupts"] += 1
        report["outcome"] = "KeyboardInterrupt"
    state["raised"] = True
    report["mapAfterRaise"] = os.path.exists(map_path)
    calls = state["calls"]
    report["secondRun"] = repr(replay.runReplay())
    report["secondRunCalls"] = state["calls"] - calls
    replay.close()
    try:
        open(caught_path, "w").close()
        time.sleep(sleep_seconds)
    except KeyboardInterrupt:
        report["interrupts"] += 1

try:
    replay_and_end()
except KeyboardInterrupt:
    # Raised where the script expects none.
    report["interrupts"] += 1
lines.close()
del replay
gc.collect()
report["late"] = state["late"]
print(json.dumps(report))
"""

OUTPUTS_BEFORE_SIGNAL = 10
# Generous: the child only waits this long when a Ctrl-C it should see never comes.
CHILD_LIMIT_SECONDS = 300


def line_count(path):
    try:
        with open(path) as lines:
            return len(lines.read().splitlines())
    except FileNotFoundError:
        return 0


def wait_for(child, ready, what):
    deadline = time.monotonic() + CHILD_LIMIT_SECONDS
    while not ready():
        assert child.poll() is None, "the child ended before %s: %s" % (what, child.stderr.read())
        assert time.monotonic() < deadline, "the child never reached %s" % what
        time.sleep(0.05)


# How the user's Ctrl-C comes: the first SIGINT midway, then a second one or none,
# and how many KeyboardInterrupts the child must see.
CTRL_C_CASES = {
    "one SIGINT": (None, 1),
    # A terminal and a script that passes the request on: the same Ctrl-C.
    "a second SIGINT 50 ms later": ("soon", 1),
    # The first KeyboardInterrupt has been handled: a second Ctrl-C.
    "a second SIGINT once the first was caught": ("once caught", 2),
}


@pytest.fixture(scope="module", params=list(CTRL_C_CASES), ids=list(CTRL_C_CASES))
def interrupted_run(request, recording, tmp_path_factory):
    """The report, standard error and map of a child's mapping replay stopped by Ctrl-C midway, and the
    number of KeyboardInterrupts expected."""
    second, interrupts = CTRL_C_CASES[request.param]
    folder = tmp_path_factory.mktemp("interrupted")
    map_path = folder / "map.bin"
    lines_path = folder / "outputs.txt"
    caught_path = folder / "caught"
    sleep_seconds = CHILD_LIMIT_SECONDS if second == "once caught" else 0
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, recording, str(map_path), str(lines_path), str(OUTPUTS_BEFORE_SIGNAL),
         str(caught_path), str(sleep_seconds)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(child, lambda: line_count(lines_path) >= OUTPUTS_BEFORE_SIGNAL, "its outputs")
        child.send_signal(signal.SIGINT)
        if second == "soon":
            time.sleep(0.05)
            child.send_signal(signal.SIGINT)
        elif second == "once caught":
            wait_for(child, caught_path.exists, "the end of the interrupted run")
            child.send_signal(signal.SIGINT)
        output, errors = child.communicate(timeout=CHILD_LIMIT_SECONDS * 2)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, errors
    return json.loads(output.strip().splitlines()[-1]), errors, map_path, interrupts


class TestCtrlCInAMappingReplay:
    def test_each_ctrl_c_raises_one_keyboard_interrupt(self, interrupted_run):
        report, errors, _, interrupts = interrupted_run
        assert report["interrupts"] == interrupts, errors

    def test_keyboard_interrupt_comes_after_the_map_is_written(self, interrupted_run):
        report, _, map_path, _ = interrupted_run
        assert report["outcome"] == "KeyboardInterrupt"
        assert report["mapAfterRaise"] is True
        assert map_path.stat().st_size > 0

    def test_no_callback_runs_after_the_exception(self, interrupted_run):
        report, errors, _, _ = interrupted_run
        assert report["late"] == 0
        assert "Exception ignored" not in errors, errors

    def test_a_second_run_returns_at_once(self, interrupted_run):
        report, _, _, _ = interrupted_run
        assert report["secondRun"] == "None"
        assert report["secondRunCalls"] == 0

    def test_the_map_loads_for_localisation(self, interrupted_run, recording):
        _, _, map_path, _ = interrupted_run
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


def test_a_ctrl_c_ends_a_wait_for_the_reader_of_the_map(recording, tmp_path):
    # A map saved into a FIFO that nobody reads: the Ctrl-C that ends the run
    # also ends that wait, a few seconds on, instead of leaving Python stuck.
    map_path = tmp_path / "map.fifo"
    os.mkfifo(map_path)
    lines_path = tmp_path / "outputs.txt"
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, recording, str(map_path), str(lines_path), str(OUTPUTS_BEFORE_SIGNAL),
         str(tmp_path / "caught"), "0"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(child, lambda: line_count(lines_path) >= OUTPUTS_BEFORE_SIGNAL, "its outputs")
        child.send_signal(signal.SIGINT)
        output, errors = child.communicate(timeout=CHILD_LIMIT_SECONDS)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, errors
    report = json.loads(output.strip().splitlines()[-1])
    assert (report["outcome"], report["interrupts"]) == ("KeyboardInterrupt", 1), errors
    assert "Could not write %s: the run was asked to stop" % map_path in errors
