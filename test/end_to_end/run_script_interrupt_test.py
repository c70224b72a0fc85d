"""A stop request that reaches the run script (tools/run_recording.py, what
`bash scripts/run.sh` ends in) during a mapping run ends the main program whole:
the script passes the request on, waits, shows the program's lines with its
"Interrupted" one, prints no summary, and exits as the signal would end a
process (130, 143). A terminal's Ctrl-C reaches the script and the program
together; a kill or a wrapping script may reach only the script. A signal on
which the program ends at once (a terminal's Ctrl-\\, SIGUSR1) is passed on too:
the script shows the program's "Ended at once" line, exits as that signal would
end a process (131, 138), and leaves no program running. A map saved through
the script to a descriptor's name (/dev/stdout, /dev/fd/N) reaches the file
that descriptor holds, as it does without the script."""

import json
import os
import resource
import shutil
import signal
import subprocess
import sys

import pytest

from run_results import (check_map_loads, frame_lines, line_count, marked_processes, replayed_frames,
                         take_default_signals, wait_for)

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "run_recording.py")
OUTPUTS_BEFORE_THE_SIGNAL = 40


@pytest.fixture(scope="module")
def recording(generate):
    # Long enough that a signal sent after the first outputs always comes midway.
    return generate("run-script-interrupt-30s", "--duration=30")


@pytest.fixture(scope="module")
def short_recording(generate):
    return generate("run-script-saves-3s", "--duration=3")


def take_default_signals_without_core_dump():
    """For the script's preexec_fn: the signals sent here at their defaults
    (SIGUSR1 besides the shared ones), and no core file of a program that
    SIGQUIT ends."""
    take_default_signals()
    signal.signal(signal.SIGUSR1, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def children(pid):
    """The pids of the process's children."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as file:
                # After the command name's closing parenthesis: the state, then the parent's pid.
                fields = file.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def interrupt_script_midway(vexolan, recording, run_folder, outputs, map_path, number, to_group):
    """Runs the script on a mapping run in a process group of its own, as a
    terminal runs a command, sends `number` to the group (or to the script
    alone) once the outputs have begun, and returns the finished process with
    what it printed and the pid the program had."""
    process = subprocess.Popen([sys.executable, SCRIPT, f"--vexolan={vexolan}", f"--output={outputs}", recording,
                                "--", "-useSlam=true", f"-mapSavePath={map_path}"],
                               cwd=run_folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=take_default_signals_without_core_dump,
                               start_new_session=True)
    try:
        wait_for(lambda: line_count(outputs) >= OUTPUTS_BEFORE_THE_SIGNAL, "outputs", process)
        program = children(process.pid)
        assert len(program) == 1, program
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
    return process, out, errors, program[0]


@pytest.mark.parametrize("number, to_group", [
    (signal.SIGINT, True),
    (signal.SIGTERM, True),
    (signal.SIGINT, False),
], ids=["INT-group", "TERM-group", "INT-script"])
def test_an_interrupted_run_script_leaves_a_map_that_loads(vexolan, recording, run_folder, tmp_path, number,
                                                           to_group):
    outputs = str(tmp_path / "outputs.jsonl")
    map_path = str(tmp_path / "room.bin")
    process, out, errors, _ = interrupt_script_midway(vexolan, recording, run_folder, outputs, map_path, number,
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


@pytest.mark.parametrize("number, to_group", [
    # A terminal's Ctrl-\ reaches the script and the program together.
    (signal.SIGQUIT, True),
    # A kill reaches only the script.
    (signal.SIGUSR1, False),
], ids=["QUIT-group", "USR1-script"])
def test_a_signal_that_ends_the_program_at_once_ends_it_before_the_script(vexolan, recording, run_folder, tmp_path,
                                                                         number, to_group):
    outputs = str(tmp_path / "outputs.jsonl")
    process, out, errors, program = interrupt_script_midway(vexolan, recording, run_folder, outputs,
                                                            str(tmp_path / "room.bin"), number, to_group)

    assert process.returncode == 128 + number, errors
    # The script waited for the program (and collected it).
    assert not os.path.exists(f"/proc/{program}"), program
    # Each end is said once: the program's line, then the script's.
    assert errors.count("Ended at once") == 1, errors
    assert (f"Ended at once by {number.name}: the run was not finished, and the partial files of its saves were "
            "removed.") in errors, errors
    assert errors.count("run_recording:") == 1, errors
    assert f"run_recording: interrupted by {number.name} after " in errors, errors
    assert f"; vexolan ended with signal {number.name}" in errors, errors
    assert "Summary" not in out, out


@pytest.mark.parametrize("map_path", ["/dev/stdout", "/dev/fd/{fd}"])
def test_a_map_saved_through_the_script_to_a_descriptor_reaches_its_file(vexolan, short_recording, run_folder, tmp_path,
                                                                         map_path):
    normal = str(tmp_path / "normal.bin")
    subprocess.run([vexolan, f"-i={short_recording}", "-useSlam=true", f"-mapSavePath={normal}"], cwd=run_folder,
                   stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=600)
    saved = str(tmp_path / "saved.bin")
    with open(saved, "wb") as file, open(tmp_path / "out", "wb") as out:
        # As `> saved.bin` for /dev/stdout, as `N> saved.bin` for /dev/fd/N.
        given_out = file if map_path == "/dev/stdout" else out
        result = subprocess.run([sys.executable, SCRIPT, f"--vexolan={vexolan}", short_recording, "--",
                                 "-useSlam=true", f"-mapSavePath={map_path.format(fd=file.fileno())}"],
                                cwd=run_folder, stdin=subprocess.DEVNULL, stdout=given_out, stderr=subprocess.PIPE,
                                text=True, pass_fds=(file.fileno(),), timeout=600)
    assert result.returncode == 0, result.stderr
    assert "Summary: " in result.stderr + (tmp_path / "out").read_text()
    with open(saved, "rb") as file, open(normal, "rb") as expected:
        content = file.read()
        # The map's version header, as a normal save's.
        assert content[:16] == expected.read(16)
    # The map alone: the summary goes to the other stream.
    assert b"Summary: " not in content
    check_map_loads(vexolan, short_recording, run_folder, saved)


@pytest.fixture(scope="module")
def mapping_recording(generate):
    # Long enough that its map takes several writes.
    return generate("run-script-held-save-8s", "--duration=8")


def test_a_signal_that_ends_the_program_during_a_save_through_the_script_into_a_descriptor_leaves_the_file_empty(
        vexolan, mapping_recording, run_folder, tmp_path):
    # As `run_recording.py R -- -mapSavePath=/dev/fd/3 3>m.bin` and a SIGUSR1 to
    # the script while the map is written, slowly, with the program's last line
    # slow too, and the signal taken by a thread of the program other than the
    # save's, which goes on meanwhile.
    slow_writes = os.environ.get("VEXOLAN_SLOW_WRITES")
    if not slow_writes:
        pytest.skip("the writes cannot be slowed in this build")
    with open(tmp_path / "m.bin", "wb+") as held:
        descriptor = held.fileno()
        info = os.fstat(descriptor)
        environment = dict(os.environ, LD_PRELOAD=slow_writes, VEXOLAN_SLOW_WRITES_FILE=f"{info.st_dev}:{info.st_ino}",
                           VEXOLAN_SLOW_WRITES_MILLISECONDS="400", VEXOLAN_SLOW_WRITES_ERRORS_MILLISECONDS="1600",
                           VEXOLAN_SLOW_WRITES_SIGNALS_ELSEWHERE="1")
        process = subprocess.Popen([sys.executable, SCRIPT, f"--vexolan={vexolan}", mapping_recording, "--",
                                    "-useSlam=true", f"-mapSavePath=/dev/fd/{descriptor}"],
                                   cwd=run_folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=environment, pass_fds=(descriptor,),
                                   preexec_fn=take_default_signals_without_core_dump, start_new_session=True)
        try:
            wait_for(lambda: os.fstat(descriptor).st_size > 0, "the save's first write", process)
            process.send_signal(signal.SIGUSR1)
            _, errors = process.communicate(timeout=600)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        held.seek(0)
        content = held.read()
    assert process.returncode == 128 + signal.SIGUSR1, errors
    assert ("Ended at once by SIGUSR1: the run was not finished, and the partial files of its saves were "
            "removed.") in errors, errors
    assert content == b"", len(content)


# `bash scripts/run.sh` before it hands over to tools/run_recording.py: a stop
# signal while it builds (scripts/setup.sh, the CMake configuration, the build)
# or generates the recording ends what it started with it, then the script by
# that signal; nothing it started goes on. The scripts run from a copy of the
# project's layout whose steps are stand-ins: setup.sh, a `cmake` first on the
# PATH and the generator. The step that lasts starts a child in a process group
# of its own, as ninja runs a compiler, and then waits.

PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# Run as `stand-in <name> <arguments>`: notes the call in STAND_IN_CALLS as
# "<step>-<pid>" and then either lasts (the step STAND_IN_SLOW names) or does
# the step's work: none for setup and the build, a short recording for the
# generator. The step that lasts starts a child in a process group of its own
# and, as ninja does, passes a stop signal on to it and waits for it.
STEP_STAND_IN = """import os, signal, subprocess, sys, time
name, arguments = sys.argv[1], sys.argv[2:]
step = {"setup.sh": "setup", "vexolan-generate": "generate"}.get(name)
if name == "cmake":
    step = "build" if "--build" in arguments else "configure"
if step == os.environ["STAND_IN_SLOW"]:
    child = subprocess.Popen(["sleep", "600"], process_group=0)

    def pass_on(number, frame):
        os.killpg(child.pid, number)
        child.wait()
        sys.exit(128 + number)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, pass_on)
open(os.path.join(os.environ["STAND_IN_CALLS"], f"{step}-{os.getpid()}"), "w").close()
if step == os.environ["STAND_IN_SLOW"]:
    time.sleep(600)
elif step == "generate":
    generator = os.environ["VEXOLAN_GENERATOR"]
    os.execv(generator, [generator, "--duration=3", "--threads=3", arguments[-1]])
"""


def run_script_layout(tmp_path, vexolan):
    """A copy of the project's layout that scripts/run.sh takes for its own:
    the real run and build scripts, the real tools, the built main program, and
    stand-ins for setup.sh, `cmake` (in the returned folder, to go first on the
    PATH) and the generator."""
    root = tmp_path / "project"
    stand_ins = tmp_path / "stand-ins"
    for folder in (root / "scripts", root / "build" / "main" / "tools", root / "build" / "main" / "replay",
                   stand_ins):
        folder.mkdir(parents=True)
    for name in ("run.sh", "build.sh"):
        shutil.copyfile(os.path.join(PROJECT, "scripts", name), root / "scripts" / name)
    (root / "tools").symlink_to(os.path.abspath(os.path.join(PROJECT, "tools")))
    (root / "build" / "main" / "replay" / "vexolan").symlink_to(vexolan)
    program = tmp_path / "stand_in.py"
    program.write_text(STEP_STAND_IN)
    for path in (root / "scripts" / "setup.sh", stand_ins / "cmake", root / "build" / "main" / "tools" /
                 "vexolan-generate"):
        path.write_text(f'#!/usr/bin/env bash\nexec /usr/bin/python3 {program} "$(basename "$0")" "$@"\n')
        path.chmod(0o755)
    return root, stand_ins


def start_run_script(root, stand_ins, calls, slow, run_folder, out, errors):
    """Starts `bash scripts/run.sh` of the layout in a process group of its
    own, as a terminal runs a command, writing into the files `out` and
    `errors`, which a process left behind cannot hold open as it could a pipe.
    Every process it starts carries the calls folder in its environment."""
    environment = dict(os.environ, PATH=f"{stand_ins}:{os.environ['PATH']}", STAND_IN_SLOW=slow,
                       STAND_IN_CALLS=str(calls))
    return subprocess.Popen(["bash", str(root / "scripts" / "run.sh")], cwd=run_folder, env=environment,
                            stdin=subprocess.DEVNULL, stdout=out, stderr=errors, preexec_fn=take_default_signals,
                            start_new_session=True)


def end_run_script(process, calls):
    """Kills what is left of a run that the test gave up on."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    for pid in marked_processes(calls):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# name: (the step that lasts, the signal, whether it goes to the script's
# whole process group, as a terminal's Ctrl-C does, or to the script alone)
STEP_CASES = {
    "TERM during setup": ("setup", signal.SIGTERM, False),
    "TERM during configure": ("configure", signal.SIGTERM, False),
    "TERM during build": ("build", signal.SIGTERM, False),
    "HUP during build": ("build", signal.SIGHUP, False),
    "INT to the script during build": ("build", signal.SIGINT, False),
    "Ctrl-C during build": ("build", signal.SIGINT, True),
    "TERM while generating": ("generate", signal.SIGTERM, False),
}


@pytest.mark.parametrize("case", STEP_CASES)
def test_a_stop_signal_while_the_run_script_builds_ends_what_it_started(case, vexolan, run_folder, tmp_path):
    slow, number, to_group = STEP_CASES[case]
    root, stand_ins = run_script_layout(tmp_path, vexolan)
    calls = tmp_path / "calls"
    calls.mkdir()
    with open(tmp_path / "out", "w") as out, open(tmp_path / "errors", "w") as errors:
        process = start_run_script(root, stand_ins, calls, slow, run_folder, out, errors)
    try:
        wait_for(lambda: any(name.startswith(f"{slow}-") for name in os.listdir(calls)), f"the {slow} step",
                 process)
        if to_group:
            os.killpg(process.pid, number)
        else:
            process.send_signal(number)
        process.wait(timeout=60)
        left = marked_processes(calls)
    finally:
        end_run_script(process, calls)

    assert process.returncode == -number, (tmp_path / "errors").read_text()
    assert left == [], (tmp_path / "errors").read_text()
    # An interrupted generation is done again by the next run.
    assert not (root / "build" / "main" / "recordings" / "stereo-20s" / ".generated-by").exists()


def test_the_run_script_without_a_signal_builds_generates_and_replays(vexolan, run_folder, tmp_path):
    root, stand_ins = run_script_layout(tmp_path, vexolan)
    calls = tmp_path / "calls"
    calls.mkdir()
    with open(tmp_path / "out", "w") as out, open(tmp_path / "errors", "w") as errors:
        process = start_run_script(root, stand_ins, calls, "none", run_folder, out, errors)
    try:
        process.wait(timeout=600)
    finally:
        end_run_script(process, calls)
    out = (tmp_path / "out").read_text()
    errors = (tmp_path / "errors").read_text()

    assert process.returncode == 0, errors
    assert sorted(name.split("-")[0] for name in os.listdir(calls)) == ["build", "configure", "generate", "setup"]
    recording = root / "build" / "main" / "recordings" / "stereo-20s"
    assert out.startswith(f"Summary: {frame_lines(recording)} frames replayed in "), out + errors
    assert (recording / ".generated-by").exists()
