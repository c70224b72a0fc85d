"""A request to stop ends a run whatever the run waits on: a FIFO that nobody
opens for reading, given as -o, as the map or as the key-frame file, or a pipe
that nobody empties. Such a wait gives up a few seconds after the request, the
file is named in an error, and the run ends as failed (exit status 1), its
other files whole. Without a request, a FIFO waits for its reader."""

import fcntl
import json
import os
import signal
import subprocess

import pytest

from run_results import check_map_loads, line_count, signal_set, wait_for

# A hang guard, not a measure of speed: the run gives up its wait 3 s after the
# request, and then only has to finish what it had read.
ENDED_AFTER_THE_REQUEST_SECONDS = 60


@pytest.fixture(scope="module")
def recording(generate):
    # Long enough that a request sent after the first outputs comes while the map is made.
    return generate("unread-output-10s", "--duration=10")


def take_default_signals():
    """A test runner started in the background may ignore SIGINT, and the
    program keeps what it inherits ignored."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


def handles(pid, number):
    return signal_set(pid, "SigCgt") & (1 << (number - 1))


# name: (the run's arguments, with {fifo} the FIFO and {folder} the test's folder;
#        when the request to stop is sent, as a condition on the folder and the process;
#        how the error names the file that was not read)
CASES = {
    # The outputs wait for their first line's reader from the start.
    "-o": (["-o={fifo}"], lambda folder, process: handles(process.pid, signal.SIGTERM), "{fifo}"),
    # The map's save begins after the request, once the map holds key frames.
    "map": (["-o={folder}/outputs.jsonl", "-useSlam=true", "-mapSavePath={fifo}"],
            lambda folder, process: line_count(folder / "outputs.jsonl") >= 40, "{fifo}"),
    # The key frames, saved after the map, wait for their reader before the request.
    "key frames": (["-o={folder}/outputs.jsonl", "-useSlam=true", "-mapSavePath={folder}/m.bin",
                    "-keyFrameOutputPath={fifo}"],
                   lambda folder, process: os.path.exists(folder / "m.bin"), "{fifo}"),
}


@pytest.mark.parametrize("name", CASES)
def test_a_fifo_nobody_reads_ends_the_run_a_few_seconds_after_sigterm(name, vexolan, recording, run_folder,
                                                                     tmp_path):
    arguments, ready, named = CASES[name]
    fifo = tmp_path / "unread.fifo"
    os.mkfifo(fifo)
    words = [word.format(fifo=fifo, folder=tmp_path) for word in arguments]
    process = subprocess.Popen([vexolan, f"-i={recording}", *words], cwd=run_folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               preexec_fn=take_default_signals)
    try:
        wait_for(lambda: ready(tmp_path, process), "point to stop at", process)
        process.send_signal(signal.SIGTERM)
        _, errors = process.communicate(timeout=ENDED_AFTER_THE_REQUEST_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()

    assert process.returncode == 1, errors
    named = named.format(fifo=fifo)
    assert (f"Vexolan ERROR: Could not write {named}: the run was asked to stop, and nothing read it for 3 s.\n"
            in errors), errors
    assert errors.endswith(f"Vexolan ERROR: The run could not write {named}.\n"), errors
    assert os.path.exists(fifo) and not os.path.isfile(fifo)
    if name != "-o":
        with open(tmp_path / "outputs.jsonl", encoding="utf-8") as file:
            text = file.read()
        assert text.endswith("\n") and all("position" in json.loads(line) for line in text.splitlines())
    if name == "key frames":
        check_map_loads(vexolan, recording, run_folder, str(tmp_path / "m.bin"))


def output_thread_waits_for_room(pid):
    """Whether the thread that writes -o ("allOutput") sleeps in poll, where it
    waits for room in its pipe; None when the kernel does not tell where threads wait."""
    for thread in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{thread}/comm", encoding="ascii") as file:
                if file.read().strip() != "allOutput":
                    continue
            with open(f"/proc/{pid}/task/{thread}/wchan", encoding="ascii") as file:
                where = file.read().strip()
        except OSError:
            return None
        if where in ("", "0"):
            return None
        return "poll" in where
    return False


def test_a_pipe_nobody_empties_ends_the_run_after_sigterm_and_keeps_its_flags(vexolan, recording, run_folder):
    reading_end, writing_end = os.pipe()
    # The smallest pipe: the run's outputs fill it many times over.
    fcntl.fcntl(writing_end, fcntl.F_SETPIPE_SZ, 4096)
    process = subprocess.Popen([vexolan, f"-i={recording}", "-o=-"], cwd=run_folder, stdin=subprocess.DEVNULL,
                               stdout=writing_end, stderr=subprocess.PIPE, text=True,
                               preexec_fn=take_default_signals)
    try:
        # The request comes while a line waits for room that never comes.
        wait_for(lambda: output_thread_waits_for_room(process.pid) is not False, "wait for room", process)
        if not output_thread_waits_for_room(process.pid):
            pytest.skip("the kernel does not tell where a thread waits")
        process.send_signal(signal.SIGTERM)
        _, errors = process.communicate(timeout=ENDED_AFTER_THE_REQUEST_SECONDS)
        # The descriptor is shared with whoever gave it: it was not made non-blocking.
        flags = fcntl.fcntl(writing_end, fcntl.F_GETFL)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(reading_end)
        os.close(writing_end)

    assert process.returncode == 1, errors
    assert ("Vexolan ERROR: Could not write the standard output: the run was asked to stop, and nothing read it "
            "for 3 s.\n" in errors), errors
    assert not flags & os.O_NONBLOCK


def test_without_a_request_to_stop_a_fifo_waits_for_its_reader(vexolan, recording, run_folder, tmp_path):
    fifo = tmp_path / "outputs.fifo"
    os.mkfifo(fifo)
    process = subprocess.Popen([vexolan, f"-i={recording}", f"-o={fifo}"], cwd=run_folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # The reader comes once the run has begun to wait for it.
        wait_for(lambda: handles(process.pid, signal.SIGTERM), "signal handler", process)
        with open(fifo, encoding="utf-8") as reader:
            text = reader.read()
        _, errors = process.communicate(timeout=600)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, errors
    assert text.endswith("\n") and all("position" in json.loads(line) for line in text.splitlines())
