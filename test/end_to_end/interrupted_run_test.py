"""The first SIGINT, SIGTERM or SIGHUP (a closed terminal) stops the main
program's reading of the recording, and the run ends as at the end of the
recording: the map and the key frames are saved, the outputs written are whole
lines, the summary says that the run was interrupted, and the exit status is
that of a process the signal ended (130, 143 or 129). Signals that come within
a second of the first are the same request, as GNU timeout and scripts that
signal a process and then its group send them; only a later one ends the
program at once, as SIGQUIT does: a save in progress then leaves no partial
file, and one line says so."""

import json
import os
import resource
import shutil
import signal
import subprocess
import time

import pytest

from run_results import check_map_loads, frame_lines, line_count, replayed_frames, signal_set, take_default_signals, wait_for
from settings_refusal_test import CLOUDS, colour_copy

OUTPUTS_BEFORE_THE_SIGNAL = 40
STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}


@pytest.fixture(scope="module")
def recording(generate):
    # Long enough that a signal sent after the first outputs always comes midway.
    return generate("interrupted-run-30s", "--duration=30")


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


def test_sighup_of_a_closed_terminal_ends_a_mapping_run_that_saves_a_map_that_loads(vexolan, recording, run_folder,
                                                                                  tmp_path):
    check_interrupted_mapping_run(vexolan, recording, run_folder, tmp_path, signal_process(signal.SIGHUP),
                                  signal.SIGHUP)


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


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=["TERM", "INT", "HUP"])
def test_a_signal_sent_to_the_process_and_then_to_its_group_is_one_request(number, vexolan, recording, run_folder,
                                                                           tmp_path):
    check_interrupted_mapping_run(vexolan, recording, run_folder, tmp_path, signal_process_then_group(number),
                                  number)


def send_a_second_request(process, number):
    """Sends the signal, and once the program handles it, the same signal again
    two seconds later. Meanwhile the program is stopped (SIGSTOP), so that it
    neither ends the run nor gives up what it waits on (which it does a few
    seconds after a request to stop) before the second signal comes; the
    monotonic clock, which tells the program how far apart the two are, runs on."""
    process.send_signal(number)
    wait_for(lambda: signal_taken(process.pid, number), "handling of the first signal", process)
    process.send_signal(signal.SIGSTOP)
    # What the rule is about: a signal more than a second after the first.
    time.sleep(2)
    assert process.poll() is None
    process.send_signal(number)
    process.send_signal(signal.SIGCONT)


def ended_at_once_line(number, second):
    return (f"Ended at once by {'a second ' if second else ''}{number.name}: the run was not finished, and the "
            "partial files of its saves were removed.")


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=["TERM", "INT", "HUP"])
def test_a_second_signal_a_while_after_the_first_ends_the_program_at_once(number, vexolan, recording, run_folder,
                                                                          tmp_path):
    # Nobody opens the pipe for reading, so the run cannot write -o and does not end by itself
    # until a few seconds after the first signal.
    outputs = tmp_path / "unread.fifo"
    os.mkfifo(outputs)
    process = subprocess.Popen([vexolan, f"-i={recording}", f"-o={outputs}"], cwd=run_folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               preexec_fn=take_default_signals, start_new_session=True)
    try:
        wait_for(lambda: signal_set(process.pid, "SigCgt") & (1 << (number - 1)), "signal handler", process)
        send_a_second_request(process, number)
        _, errors = process.communicate(timeout=600)
    finally:
        end_group(process)
    assert process.returncode == -number, errors
    assert errors.splitlines()[-1:] == [ended_at_once_line(number, True)], errors


# (the first request and its second, another signal that ends the program at once)
TOGETHER = [(signal.SIGTERM, signal.SIGUSR1), (signal.SIGINT, signal.SIGQUIT), (signal.SIGHUP, signal.SIGUSR2)]


@pytest.mark.parametrize("number,other", TOGETHER, ids=[f"{a.name}+{b.name}" for a, b in TOGETHER])
def test_signals_that_end_the_program_at_the_same_moment_are_said_once(number, other, vexolan, recording, run_folder,
                                                                       tmp_path):
    outputs = tmp_path / "unread.fifo"
    os.mkfifo(outputs)

    def without_core_dump():
        take_default_signals()
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    process = subprocess.Popen([vexolan, f"-i={recording}", f"-o={outputs}"], cwd=run_folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               preexec_fn=without_core_dump, start_new_session=True)
    try:
        wait_for(lambda: signal_set(process.pid, "SigCgt") & (1 << (number - 1)), "signal handler", process)
        process.send_signal(number)
        wait_for(lambda: signal_taken(process.pid, number), "handling of the first signal", process)
        process.send_signal(signal.SIGSTOP)
        time.sleep(2)
        # Both wait while the program is stopped, and are taken together as it goes on.
        process.send_signal(number)
        process.send_signal(other)
        process.send_signal(signal.SIGCONT)
        _, errors = process.communicate(timeout=600)
    finally:
        end_group(process)
    lines = [line for line in errors.splitlines() if line.startswith("Ended at once")]
    assert lines in ([ended_at_once_line(number, True)], [ended_at_once_line(other, False)]), errors
    assert process.returncode == (-number if "second" in lines[0] else -other), errors


def test_a_sighup_that_was_ignored_at_the_start_stays_ignored(vexolan, recording, run_folder, tmp_path):
    # As nohup starts a program: the run goes on after a closed terminal.
    def ignore_sighup():
        take_default_signals()
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    outputs = str(tmp_path / "outputs.jsonl")
    process = subprocess.Popen([vexolan, f"-i={recording}", f"-o={outputs}"], cwd=run_folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               preexec_fn=ignore_sighup, start_new_session=True)
    try:
        wait_for(lambda: line_count(outputs) > 0, "outputs", process)
        assert signal_set(process.pid, "SigIgn") & (1 << (signal.SIGHUP - 1))
        process.send_signal(signal.SIGHUP)
        # An ignored signal is dropped as it is sent; a SIGTERM after it is then the first request.
        process.send_signal(signal.SIGTERM)
        _, errors = process.communicate(timeout=600)
    finally:
        end_group(process)
    assert process.returncode == 143, errors
    assert "Interrupted by SIGTERM: the rest of the recording was not replayed." in errors, errors


@pytest.fixture(scope="module")
def colour_recording(generate, tmp_path_factory):
    """A short colour recording, whose mesh has texture pages."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg makes the colour videos")
    return colour_copy(generate("ended-at-once-4s", "--duration=4"), str(tmp_path_factory.mktemp("colour") / "rec"))


def quit_at_once(process):
    process.send_signal(signal.SIGQUIT)


def a_second_sigterm(process):
    send_a_second_request(process, signal.SIGTERM)


# name: (how the program is ended, the signal that ends it, whether it is a second request)
ENDED_AT_ONCE = {
    "SIGQUIT": (quit_at_once, signal.SIGQUIT, False),
    "second SIGTERM": (a_second_sigterm, signal.SIGTERM, True),
}


@pytest.mark.parametrize("name", ENDED_AT_ONCE)
def test_a_signal_that_ends_the_program_during_a_save_leaves_no_partial_file(name, vexolan, colour_recording,
                                                                             run_folder, tmp_path):
    end, number, second = ENDED_AT_ONCE[name]
    mesh = tmp_path / "mesh"
    mesh.mkdir()
    # The mesh's files are saved together: the material's partial file is made,
    # then the save waits for a reader of its first texture page, which never
    # comes. Which pages hold texture depends on the run: each can be a FIFO.
    pages = sorted(f"room_{i}.png" for i in range(16))
    for page in pages:
        os.mkfifo(mesh / page)

    def without_core_dump():
        take_default_signals()
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    process = subprocess.Popen([vexolan, f"-i={colour_recording}", f"-o={tmp_path / 'outputs.jsonl'}", *CLOUDS,
                                "-meshTextures=true", f"-meshOutputPath={mesh / 'room.obj'}", "-c=false"],
                               cwd=run_folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, preexec_fn=without_core_dump,
                               start_new_session=True)
    try:
        wait_for(lambda: len(os.listdir(mesh)) > len(pages), "save in progress", process)
        end(process)
        _, errors = process.communicate(timeout=600)
    finally:
        end_group(process)
    assert process.returncode == -number, errors
    assert sorted(os.listdir(mesh)) == pages
    assert errors.splitlines()[-1:] == [ended_at_once_line(number, second)], errors


@pytest.fixture(scope="module")
def mapping_recording(generate):
    # Long enough that its map takes several writes.
    return generate("interrupted-save-8s", "--duration=8")


SAVE_WRITE_MILLISECONDS = 400


def save_into_held_file(vexolan, recording, run_folder, tmp_path, stop, slow_line_milliseconds=0):
    """Runs a mapping replay whose map is saved through /dev/fd/N into a file
    that the test holds open, with the writes into that file slowed down; calls
    stop(process) once the save has written part of the map. Returns the
    finished process, its standard error and what the file holds then. With
    slow_line_milliseconds, the program's own writes into its standard error
    take that long, and a signal that ends the program at once reaches a thread
    other than the save's, which goes on meanwhile."""
    slow_writes = os.environ.get("VEXOLAN_SLOW_WRITES")
    if not slow_writes:
        pytest.skip("the writes cannot be slowed in this build")

    def without_core_dump():
        take_default_signals()
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    earlier = b"an earlier map"
    with open(tmp_path / "held.bin", "wb+") as held:
        held.write(earlier)
        held.flush()
        descriptor = held.fileno()
        info = os.fstat(descriptor)
        environment = dict(os.environ, LD_PRELOAD=slow_writes, VEXOLAN_SLOW_WRITES_FILE=f"{info.st_dev}:{info.st_ino}",
                           VEXOLAN_SLOW_WRITES_MILLISECONDS=str(SAVE_WRITE_MILLISECONDS),
                           VEXOLAN_SLOW_WRITES_ERRORS_MILLISECONDS=str(slow_line_milliseconds),
                           VEXOLAN_SLOW_WRITES_SIGNALS_ELSEWHERE="1" if slow_line_milliseconds else "0")
        process = subprocess.Popen([vexolan, f"-i={recording}", "-useSlam=true", f"-mapSavePath=/dev/fd/{descriptor}"],
                                   cwd=run_folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True, env=environment, pass_fds=(descriptor,),
                                   preexec_fn=without_core_dump, start_new_session=True)
        try:
            # The save emptied the earlier content, and its first part has come.
            wait_for(lambda: os.fstat(descriptor).st_size > len(earlier), "the save's first write", process)
            stop(process)
            _, errors = process.communicate(timeout=600)
        finally:
            end_group(process)
        held.seek(0)
        return process, errors, held.read()


# The program's line, on a slow terminal or pipe, takes several of the save's
# slowed writes: the save's thread goes on meanwhile.
SLOW_LINE_MILLISECONDS = 4 * SAVE_WRITE_MILLISECONDS

# name: (the signal that ends the program, how long the write of its line takes in ms)
ENDED_DURING_A_HELD_SAVE = {
    "SIGUSR1": (signal.SIGUSR1, 0),
    "SIGUSR1 with a slow line": (signal.SIGUSR1, SLOW_LINE_MILLISECONDS),
    "SIGQUIT with a slow line": (signal.SIGQUIT, SLOW_LINE_MILLISECONDS),
}


@pytest.mark.parametrize("name", ENDED_DURING_A_HELD_SAVE)
def test_a_signal_that_ends_the_program_during_a_save_into_a_descriptor_leaves_the_file_empty(
        name, vexolan, mapping_recording, run_folder, tmp_path):
    number, line_milliseconds = ENDED_DURING_A_HELD_SAVE[name]
    process, errors, content = save_into_held_file(vexolan, mapping_recording, run_folder, tmp_path,
                                                   lambda process: process.send_signal(number), line_milliseconds)
    assert process.returncode == -number, errors
    assert errors.splitlines()[-1:] == [ended_at_once_line(number, False)], errors
    assert content == b"", len(content)


def test_a_slowed_save_into_a_descriptor_that_nothing_ends_fills_the_file(vexolan, mapping_recording, run_folder,
                                                                          tmp_path):
    process, errors, content = save_into_held_file(vexolan, mapping_recording, run_folder, tmp_path,
                                                   lambda process: None)
    assert process.returncode == 0, errors
    # More than one write's worth, so that the case above ends the save midway.
    assert len(content) > 1 << 16, len(content)
    saved = tmp_path / "saved.bin"
    saved.write_bytes(content)
    check_map_loads(vexolan, mapping_recording, run_folder, str(saved))
