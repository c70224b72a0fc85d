"""A reader that closes the main program's pipe ends neither the program nor its
run midway: the program ignores SIGPIPE. A reader of -o that goes away (as in
`-o=- | head -n 3`) stops the run as the first Ctrl-C does: the rest of the
recording is not read, the map is saved whole, the summary says why, and the
exit status is 141, as a shell reports for a writer a closed pipe ended. A
closed standard error costs only the messages."""

import fcntl
import json
import os
import subprocess
import termios
import time

import pytest

from run_results import check_map_loads, ended_at_last, frame_lines, replayed_frames

# Generous: the run only has to fill a pipe, however busy the machine.
PIPE_FILLED_TIMEOUT_SECONDS = 300
# Writes of up to this many bytes go into a pipe whole or wait.
PIPE_BUF = 4096


@pytest.fixture(scope="module")
def long_recording(generate):
    # Its outputs fill a pipe many times over, so the reader goes away midway.
    return generate("closed-reader-30s", "--duration=30")


@pytest.fixture(scope="module")
def short_recording(generate):
    return generate("closed-reader-2s", "--duration=2")




def bytes_waiting(descriptor):
    return int.from_bytes(fcntl.ioctl(descriptor, termios.FIONREAD, b"\0\0\0\0"), "little")


def test_a_reader_of_the_outputs_that_goes_away_ends_the_run_whole_with_status_141(vexolan, long_recording,
                                                                                  run_folder, tmp_path):
    map_path = str(tmp_path / "room.bin")
    reading_end, writing_end = os.pipe()
    process = subprocess.Popen([vexolan, f"-i={long_recording}", "-o=-", "-useSlam=true", f"-mapSavePath={map_path}"],
                               cwd=run_folder, stdin=subprocess.DEVNULL, stdout=writing_end, stderr=subprocess.PIPE,
                               text=True)
    os.close(writing_end)
    with ended_at_last(process):
        try:
            # The reader comes once the pipe is nearly full: by then the map holds key frames.
            capacity = fcntl.fcntl(reading_end, fcntl.F_GETPIPE_SZ)
            deadline = time.monotonic() + PIPE_FILLED_TIMEOUT_SECONDS
            while bytes_waiting(reading_end) < capacity - PIPE_BUF:
                assert process.poll() is None, "the run ended before it filled the pipe"
                assert time.monotonic() < deadline, "the pipe was not filled"
                time.sleep(0.05)
            head = subprocess.run(["head", "-n", "3"], stdin=reading_end, capture_output=True, text=True,
                                  timeout=600)
        finally:
            os.close(reading_end)
        _, errors = process.communicate(timeout=600)

    assert head.returncode == 0, head.stderr
    assert all("position" in json.loads(line) for line in head.stdout.splitlines())
    assert len(head.stdout.splitlines()) == 3
    assert process.returncode == 141, errors
    assert "Vexolan ERROR" not in errors, errors
    assert errors.endswith("Interrupted by a broken pipe (the reader of -o stopped reading): the rest of the "
                           "recording was not replayed.\n"), errors
    assert replayed_frames(errors) < frame_lines(long_recording)
    check_map_loads(vexolan, long_recording, run_folder, map_path)


def test_a_closed_standard_error_leaves_the_run_and_its_outputs_whole(vexolan, short_recording, run_folder,
                                                                      tmp_path):
    whole = tmp_path / "whole.jsonl"
    reference = subprocess.run([vexolan, f"-i={short_recording}", f"-o={whole}"], cwd=run_folder,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert reference.returncode == 0, reference.stderr

    outputs = tmp_path / "outputs.jsonl"
    process = subprocess.Popen([vexolan, f"-i={short_recording}", f"-o={outputs}"], cwd=run_folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # Nobody reads the messages: the summary goes into a closed pipe.
    process.stderr.close()
    with ended_at_last(process):
        assert process.wait(timeout=600) == 0
    assert outputs.read_text() == whole.read_text()
