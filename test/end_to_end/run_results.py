"""What the end-to-end tests read off a run of the main program: the frames of a
recording and of a run's summary, the lines written so far, and whether a map it
saved loads; how they start a run that is to receive signals, and which
processes of a run's stand-ins are left."""

import contextlib
import os
import re
import signal
import subprocess
import time

import pytest

# Set in the sanitizer build, where every run is several times slower. The suites
# still run the program on each path there, where memory faults show, but leave
# the comparisons of accuracy that repeat long runs over several seeds to the
# plain build.
SANITIZED = os.environ.get("VEXOLAN_SANITIZED") == "1"
accuracy_only = pytest.mark.skipif(SANITIZED, reason="accuracy is compared in the plain build")

def frame_lines(recording):
    """The frames lines of the recording's data.jsonl."""
    with open(os.path.join(recording, "data.jsonl"), encoding="utf-8") as file:
        return sum(1 for line in file if '"frames"' in line)


def replayed_frames(errors):
    """The frames the run's summary says it replayed."""
    found = re.search(r"^Replayed \d+ lines, (\d+) frames in ", errors, re.MULTILINE)
    assert found, errors
    return int(found.group(1))


def check_map_loads(vexolan, recording, run_folder, map_path):
    """A localising replay of a few frames accepts the map."""
    result = subprocess.run([vexolan, f"-i={recording}", "-useSlam=true", "-fixedMap=true",
                             f"-mapLoadPath={map_path}", "-frames=30"], cwd=run_folder, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert "Vexolan ERROR" not in result.stderr, result.stderr


def line_count(path):
    """The whole lines in the file so far; 0 before it is made."""
    try:
        with open(path, "rb") as file:
            return file.read().count(b"\n")
    except FileNotFoundError:
        return 0


def take_default_signals():
    """For a child's preexec_fn: a test runner started in the background (or
    under nohup) may hand SIGINT or SIGHUP over ignored, and the program and the
    run script keep what they inherit ignored."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(number, signal.SIG_DFL)


# Generous: a run only has to reach a point, however busy the machine.
REACH_TIMEOUT_SECONDS = 300


def wait_for(condition, what, process):
    """Waits until the condition holds while the process runs."""
    deadline = time.monotonic() + REACH_TIMEOUT_SECONDS
    while not condition():
        assert process.poll() is None, f"the run ended before {what}"
        assert time.monotonic() < deadline, f"no {what} came"
        time.sleep(0.01)


@contextlib.contextmanager
def ended_at_last(process):
    """Kills the process if it still runs when the block is left."""
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def signal_set(pid, field):
    """The set of signals `field` of /proc/<pid>/status holds (SigCgt: caught,
    SigIgn: ignored, ShdPnd: pending), as a mask."""
    with open(f"/proc/{pid}/status", encoding="ascii") as file:
        for line in file:
            if line.startswith(f"{field}:"):
                return int(line.split()[1], 16)
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def marked_processes(calls):
    """The ids of the live processes that carry a stand-in's calls folder in
    their environment as STAND_IN_CALLS (a zombie's environment reads empty)."""
    mark = f"STAND_IN_CALLS={calls}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as file:
                if mark in file.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found
