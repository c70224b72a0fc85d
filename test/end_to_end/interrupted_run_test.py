"""The first SIGINT or SIGTERM stops the main program's reading of the
recording, and the run ends as at the end of the recording: the map and the
key frames are saved, the outputs written are whole lines, the summary says that
the run was interrupted, and the exit status is that of a process the signal
ended (130 or 143). Signals that come within a second of the first are the same
request, as GNU timeout and scripts that signal a process and then its group
send them; only a later one ends the program at once."""

import json
import os
import signal
import subprocess
import time

import pytest

from run_results import check_map_loads, frame_lines, replayed_frames

# Generous: the run only has to reach its first outputs, however busy the machine.
FIRST_OUTPUTS_TIMEOUT_SECONDS = 300
OUTPUTS_BEFORE_THE_SIGNAL = 40
STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143}


@pytest.fixture(scope="module")
def recording(generate):
    # Long enough that a signal sent after the first outputs always comes midway.
    return generate("interrupted-run-30s", "--duration=30")


def line_count(path):
    try:
        with open(path, "rb") as file:
            return file.read().count(b"\n")
    except FileNotFoundError:
        return 0


def take_default_signals():
    """A test runner started in the background may ignore SIGINT, and the
    program keeps what it inherits ignored."""
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)


def wait_for(condition, what, process):
    deadline = time.monotonic() + FIRST_OUTPUTS_TIMEOUT_SECONDS
    while not condition():
        assert process.poll() is None, f"the run ended before {what}"
        assert time.monotonic() < deadline, f"no {what} came"
        time.sleep(0.01)


def end_group(process):
    """Kills what is left of a run that the test gave up on, the program behind
    a launcher included."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def signal_process(number):
    return lambda process: process.send_signal(number)


def signal_group(number):
    return lambda process: os.killpg(process.pid, number)


def interrupt_midway(vexolan, recording, run_folder, outputs, stop, *arguments, launcher=()):
    """Runs the replay (through the launcher's words, when given) in a process
    group of its own, calls stop(process) once the outputs have begun, and
    returns the finished process with its standard error."""
    process = subprocess.Popen([*launcher, vexolan, f"-i={recording}", f"-o={outputs}", *arguments],
                               cwd=run_folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, preexec_fn=take_default_signals,
                               start_new_session=True)
    try:
        wait_for(lambda: line_count(outputs) >= OUTPUTS_BEFORE_THE_SIGNAL, "outputs", process)
        stop(process)
        _, errors = process.communicate(timeout=600)
    finally:
        end_group(process)
    return process, errors


def check_outputs_whole(outputs):
    with open(outputs, encoding="utf-8") as file:
        text = file.read()
    assert text.endswith("\n")
    return [json.loads(line) for line in text.splitlines()]


def check_interrupted_mapping_run(vexolan, recording, run_folder, tmp_path, stop, number, launcher=()):
    """Interrupts a mapping run with `stop` and checks that it ended as the
    first `number` signal ends it: whole, with a map that loads."""
    outputs = str(tmp_path / "outputs.jsonl")
    map_path = str(tmp_path / "room.bin")
    process, errors = interrupt_midway(vexolan, recording, run_folder, outputs, stop, "-useSlam=true",
                                       f"-mapSavePath={map_path}", launcher=launcher)
    assert process.returncode == STATUS[number], errors
    assert "Vexolan ERROR" not in errors, errors
    assert f"Interrupted by {number.name}: the rest of the recording was not replayed." in errors, errors
    assert OUTPUTS_BEFORE_THE_SIGNAL <= len(check_outputs_whole(outputs))
    assert replayed_frames(errors) < frame_lines(recording)
    check_map_loads(vexolan, recording, run_folder, map_path)


def test_sigint_during_a_mapping_run_saves_a_map_that_loads(vexolan, recording, run_folder, tmp_path):
    outputs = str(tmp_path / "outputs.jsonl")
    map_path = str(tmp_path / "room.bin")
    key_frames = str(tmp_path / "key_frames.json")
    process, errors = interrupt_midway(vexolan, recording, run_folder, outputs, signal_process(signal.SIGINT),
                                       "-useSlam=true", f"-mapSavePath={map_path}",
                                       f"-keyFrameOutputPath={key_frames}")

    assert process.returncode == 130, errors
    assert "Vexolan ERROR" not in errors, errors
    assert "Interrupted by SIGINT: the rest of the recording was not replayed." in errors, errors
    assert OUTPUTS_BEFORE_THE_SIGNAL <= len(check_outputs_whole(outputs))
    assert replayed_frames(errors) < frame_lines(recording)
    assert os.path.getsize(key_frames) > 0
    check_map_loads(vexolan, recording, run_folder, map_path)


def test_sigterm_ends_the_run_with_status_143_and_whole_outputs(vexolan, recording, run_folder, tmp_path):
    outputs = str(tmp_path / "outputs.jsonl")
    process, errors = interrupt_midway(vexolan, recording, run_folder, outputs, signal_process(signal.SIGTERM))

    assert process.returncode == 143, errors
    assert "Interrupted by SIGTERM: the rest of the recording was not replayed." in errors, errors
    assert len(check_outputs_whole(outputs)) >= OUTPUTS_BEFORE_THE_SIGNAL
    assert replayed_frames(errors) < frame_lines(recording)


def test_ctrl_c_of_a_terminal_leaves_the_runs_recording_whole(vexolan, recording, run_folder, tmp_path):
    # A terminal sends Ctrl-C to the whole process group, the video encoders included.
    outputs = str(tmp_path / "outputs.jsonl")
    recorded = str(tmp_path / "recorded")
    process, errors = interrupt_midway(vexolan, recording, run_folder, outputs, signal_group(signal.SIGINT),
                                       f"-r={recorded}")

    assert process.returncode == 130, errors
    assert "video encoder" not in errors, errors
    result = subprocess.run([vexolan, f"-i={recorded}"], cwd=run_folder, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert "Vexolan WARN" not in result.stderr, result.stderr
    assert replayed_frames(result.stderr) == frame_lines(recorded) == replayed_frames(errors)


def expire_timeout(process):
    """SIGALRM is the alarm of timeout's own timer: timeout then does what it
    does when its time runs out (sends its signal to the program, then to its
    process group), at a point of the run that does not hang on the machine's
    speed."""
    process.send_signal(signal.SIGALRM)


@pytest.mark.parametrize("attempt", range(3))
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_gnu_timeout_ends_a_mapping_run_that_saves_a_map_that_loads(number, attempt, vexolan, recording,
                                                                    run_folder, tmp_path):
    # Without --preserve-status timeout would exit 124 whatever the program did.
    timeout = ["timeout", "--preserve-status", "-s", number.name[3:], "3600"]
    check_interrupted_mapping_run(vexolan, recording, run_folder, tmp_path, expire_timeout, number,
                                  launcher=timeout)


def signal_set(pid, field):
    """The set of signals `field` of /proc/<pid>/status holds, as a mask."""
    with open(f"/proc/{pid}/status", encoding="ascii") as file:
        for line in file:
            if line.startswith(f"{field}:"):
                return int(line.split()[1], 16)
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def signal_taken(pid, number):
    """Whether no signal `number` waits for the process any more: a thread has
    taken it and runs its handler."""
    return not signal_set(pid, "ShdPnd") & (1 << (number - 1))


def signal_process_then_group(number):
    """Sends the signal to the program, then to its process group, as timeout
    does. The second is sent once the first is being handled: while the first
    still waits, the two would merge into one."""
    def stop(process):
        process.send_signal(number)
        wait_for(lambda: signal_taken(process.pid, number), "handling of the first signal", process)
        os.killpg(process.pid, number)
    return stop


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_a_signal_sent_to_the_process_and_then_to_its_group_is_one_request(number, vexolan, recording, run_folder,
                                                                           tmp_path):
    check_interrupted_mapping_run(vexolan, recording, run_folder, tmp_path, signal_process_then_group(number),
                                  number)


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_a_second_signal_a_while_after_the_first_ends_the_program_at_once(number, vexolan, recording, run_folder,
                                                                          tmp_path):
    # Nobody opens the pipe for reading, so the run cannot write -o and never ends by itself.
    outputs = tmp_path / "unread.fifo"
    os.mkfifo(outputs)
    process = subprocess.Popen([vexolan, f"-i={recording}", f"-o={outputs}"], cwd=run_folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               preexec_fn=take_default_signals, start_new_session=True)
    try:
        wait_for(lambda: signal_set(process.pid, "SigCgt") & (1 << (number - 1)), "signal handler", process)
        process.send_signal(number)
        wait_for(lambda: signal_taken(process.pid, number), "handling of the first signal", process)
        # What the rule is about: a signal more than a second after the first.
        time.sleep(2)
        assert process.poll() is None, process.communicate()[1]
        process.send_signal(number)
        process.wait(timeout=600)
    finally:
        end_group(process)
    assert process.returncode == -number

