"""-o that names a descriptor the main program was given ("-", "/dev/stdout",
"/dev/stderr", "/dev/fd/N", "/proc/self/fd/N") writes it where it stands, never
reopened or truncated: a file appended to keeps what it held, and a file that
also takes standard error gets the messages and the summary between whole
output lines. A descriptor that cannot be written is refused before the run,
one that leads to the recording's data.jsonl too, and a write that fails ends
the run as failed, naming -o. The frame sets that -printFrameSets=true prints
go to standard error, one line each, and leave the outputs on standard output
alone."""

import json
import os
import re
import resource
import subprocess

import pytest

EARLIER_LINE = '{"earlier": "run"}\n'
SUMMARY = re.compile(r"^Replayed \d+ lines, \d+ frames in [0-9.]+ s( \([0-9.]+x real time\))?, (\d+) poses\.$")


@pytest.fixture(scope="module")
def recording(generate):
    return generate("output-stream-2s", "--duration=2")


def poses_in_summary(text):
    found = re.search(r"^Replayed \d+ lines, \d+ frames in [0-9.]+ s.*, (\d+) poses", text, re.MULTILINE)
    assert found, text
    return int(found.group(1))


@pytest.mark.parametrize("target", ["-", "/dev/stdout"])
def test_standard_output_appended_to_keeps_what_the_file_held(target, vexolan, recording, run_folder, tmp_path):
    log = tmp_path / "log.jsonl"
    log.write_text(EARLIER_LINE)
    with open(log, "ab") as appended:
        result = subprocess.run([vexolan, f"-i={recording}", f"-o={target}"], cwd=run_folder,
                                stdin=subprocess.DEVNULL, stdout=appended, stderr=subprocess.PIPE, text=True,
                                timeout=600)
    assert result.returncode == 0, result.stderr
    lines = log.read_text().splitlines(keepends=True)
    assert lines[0] == EARLIER_LINE
    outputs = [json.loads(line) for line in lines[1:]]
    assert len(outputs) == poses_in_summary(result.stderr) > 0
    assert all("position" in output for output in outputs)


FRAME_SET_LINE = re.compile(r"^Frame set at (\d+\.\d{6}) s: camera 0 (\d+)x(\d+), camera 1 (\d+)x(\d+)$")


def test_printed_frame_sets_go_to_standard_error_and_leave_standard_output_json(vexolan, recording, run_folder):
    result = subprocess.run([vexolan, f"-i={recording}", "-o=-", "-printFrameSets=true"], cwd=run_folder,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    outputs = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(outputs) == poses_in_summary(result.stderr) > 0
    printed = [FRAME_SET_LINE.match(line) for line in result.stderr.splitlines() if line.startswith("Frame set")]
    assert all(printed), result.stderr
    # One line per frame set, in the recording's order and at its frames' times, with each camera's picture size.
    with open(os.path.join(recording, "data.jsonl"), encoding="utf-8") as file:
        frames = [json.loads(line) for line in file if '"frames"' in line]
    assert [float(match.group(1)) for match in printed] == pytest.approx([frame["time"] for frame in frames],
                                                                         abs=1e-6)
    with open(os.path.join(recording, "calibration.json"), encoding="utf-8") as file:
        cameras = json.load(file)["cameras"]
    sizes = [(camera["imageWidth"], camera["imageHeight"]) for camera in cameras]
    assert all([(int(m.group(2)), int(m.group(3))), (int(m.group(4)), int(m.group(5)))] == sizes for m in printed)

    # Off, as by default, nothing is printed.
    quiet = subprocess.run([vexolan, f"-i={recording}", "-o=-"], cwd=run_folder, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=600)
    assert quiet.returncode == 0, quiet.stderr
    assert "Frame set" not in quiet.stderr + quiet.stdout


def test_standard_output_shared_with_standard_error_keeps_every_line_whole(vexolan, recording, run_folder,
                                                                           tmp_path):
    both = tmp_path / "both.txt"
    with open(both, "wb") as file:
        # One open file for both streams, as "> both.txt 2>&1" gives.
        result = subprocess.run([vexolan, f"-i={recording}", "-o=/dev/stdout"], cwd=run_folder,
                                stdin=subprocess.DEVNULL, stdout=file, stderr=file, timeout=600)
    assert result.returncode == 0
    text = both.read_text()
    outputs = []
    for line in text.splitlines():
        if line.startswith("{"):
            outputs.append(json.loads(line))
        else:
            assert line.startswith(("Vexolan WARN: ", "Replayed ")), text
    assert len(outputs) == poses_in_summary(text) > 0
    assert text.splitlines()[-1].startswith("Replayed "), text


# -o, the stream that the shell opened on the file, and how: "w" as "> f" or
# "2> f" does (truncated), "a" as ">> f" or "2>> f" does.
DESCRIPTOR_CASES = [
    ("/dev/stderr", "stderr", "w"),
    ("/dev/stderr", "stderr", "a"),
    ("/dev/fd/2", "stderr", "w"),
    ("/dev/fd/1", "stdout", "a"),
    ("/dev/fd/1", "stdout", "w"),
    ("/proc/self/fd/1", "stdout", "a"),
]


@pytest.mark.parametrize("target, stream, mode", DESCRIPTOR_CASES)
def test_a_descriptor_named_by_o_is_written_where_it_stands(target, stream, mode, vexolan, recording, run_folder,
                                                            tmp_path):
    path = tmp_path / "file.txt"
    path.write_text(EARLIER_LINE)
    with open(path, mode + "b") as file:
        streams = {"stdout": subprocess.DEVNULL, "stderr": subprocess.PIPE, stream: file}
        result = subprocess.run([vexolan, f"-i={recording}", f"-o={target}"], cwd=run_folder,
                                stdin=subprocess.DEVNULL, text=True, timeout=600, **streams)
    text = path.read_text()
    assert result.returncode == 0, text + (result.stderr or "")
    lines = text.splitlines(keepends=True)
    if mode == "a":
        assert lines.pop(0) == EARLIER_LINE, text
    # Every line is whole: an output, or one of the program's messages.
    outputs = []
    for line in lines:
        assert line.endswith("\n"), text
        if line.startswith("Vexolan WARN: ") or SUMMARY.match(line.rstrip("\n")):
            continue
        outputs.append(json.loads(line))
    assert all("position" in output for output in outputs)
    messages = text if stream == "stderr" else result.stderr
    assert len(outputs) == poses_in_summary(messages) > 0
    if stream == "stderr":
        assert SUMMARY.match(lines[-1].rstrip("\n")), text


def refused(vexolan, recording, run_folder, target, stdout):
    result = subprocess.run([vexolan, f"-i={recording}", f"-o={target}"], cwd=run_folder, stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=600)
    assert result.returncode == 1, result.stderr
    return result.stderr


@pytest.mark.parametrize("target, given", [
    ("-", "the standard output"),
    ("/dev/stdout", "the standard output"),
    ("/dev/fd/1", "the standard output"),
    ("/proc/self/fd/1", "the standard output"),
    ("/dev/fd/9", "descriptor 9 (/dev/fd/9)"),
])
def test_a_descriptor_not_open_for_writing_is_refused_before_the_run(target, given, vexolan, recording, run_folder,
                                                                     tmp_path):
    earlier = tmp_path / "earlier.jsonl"
    earlier.write_text(EARLIER_LINE)
    # The standard output is open for reading only; descriptor 9 is not open at all.
    with open(earlier, "rb") as read_only:
        errors = refused(vexolan, recording, run_folder, target, read_only)
    assert errors == f"Vexolan ERROR: -o: cannot write {given}: it is not open for writing\n"
    assert earlier.read_text() == EARLIER_LINE


@pytest.mark.parametrize("target, named", [
    ("-", "/dev/stdout"),
    ("/dev/stdout", "/dev/stdout"),
    ("/dev/fd/1", "/dev/fd/1"),
    ("/proc/self/fd/1", "/proc/self/fd/1"),
])
def test_a_descriptor_that_leads_to_the_recordings_data_is_refused(target, named, vexolan, recording, run_folder):
    data = os.path.join(recording, "data.jsonl")
    with open(data, "rb") as file:
        before = file.read()
    with open(data, "ab") as appended:
        errors = refused(vexolan, recording, run_folder, target, appended)
    assert errors == (f"Vexolan ERROR: -o: writing {named} would overwrite {data}, which the replay of {recording} "
                      "reads; write it elsewhere.\n")
    with open(data, "rb") as file:
        assert file.read() == before


def limit_file_size():
    # Below the run's outputs, so a write in the middle of them crosses it.
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))


# -o, what the standard output is, a file-size limit, and how the failure names the file and its reason.
WRITE_FAILURE_CASES = [
    ("/dev/full", None, None, "/dev/full: No space left on device"),
    ("-", "/dev/full", None, "the standard output: No space left on device"),
    ("/dev/fd/1", "/dev/full", None, "/dev/fd/1: No space left on device"),
    ("{folder}/out.jsonl", None, limit_file_size, "{folder}/out.jsonl: File too large"),
]


@pytest.mark.parametrize("target, stdout, limit, failure", WRITE_FAILURE_CASES,
                         ids=["full device", "full standard output", "full /dev/fd/1", "file-size limit"])
def test_a_failed_write_of_the_outputs_fails_the_run_naming_the_file(target, stdout, limit, failure, vexolan,
                                                                     recording, run_folder, tmp_path):
    target = target.format(folder=tmp_path)
    failure = failure.format(folder=tmp_path)
    with open(stdout or os.devnull, "wb") as standard_output:
        result = subprocess.run([vexolan, f"-i={recording}", f"-o={target}"], cwd=run_folder,
                                stdin=subprocess.DEVNULL, stdout=standard_output, stderr=subprocess.PIPE, text=True,
                                preexec_fn=limit, timeout=600)
    assert result.returncode == 1, result.stderr
    # Reported once as it happens, then as the reason the run failed; no summary.
    name = failure.split(":")[0]
    assert result.stderr == (f"Vexolan ERROR: Could not write {failure}.\n"
                             f"Vexolan ERROR: The run could not write {name}.\n"), result.stderr


# -o, and how the shell opened the standard output on the file ("w" as "> f",
# "a" as ">> f" after an earlier line), None when -o names the file itself.
CUT_SHORT_CASES = [
    ("{folder}/out.jsonl", None, "{folder}/out.jsonl"),
    ("-", "w", "the standard output"),
    ("-", "a", "the standard output"),
]


@pytest.mark.parametrize("target, mode, name", CUT_SHORT_CASES, ids=["named file", "standard output", "appended"])
def test_outputs_cut_short_by_a_file_size_limit_end_with_a_whole_line(target, mode, name, vexolan, recording,
                                                                       run_folder, tmp_path):
    path = tmp_path / "out.jsonl"
    target = target.format(folder=tmp_path)
    name = name.format(folder=tmp_path)
    if mode == "a":
        path.write_text(EARLIER_LINE)
    with open(path if mode else os.devnull, (mode or "w") + "b") as standard_output:
        result = subprocess.run([vexolan, f"-i={recording}", f"-o={target}"], cwd=run_folder,
                                stdin=subprocess.DEVNULL, stdout=standard_output, stderr=subprocess.PIPE, text=True,
                                preexec_fn=limit_file_size, timeout=600)
    assert result.returncode == 1, result.stderr
    assert f"Vexolan ERROR: Could not write {name}: File too large.\n" in result.stderr, result.stderr
    text = path.read_text()
    assert text.endswith("\n"), text[-200:]
    lines = text.splitlines()
    if mode == "a":
        assert lines.pop(0) == EARLIER_LINE.rstrip("\n")
    outputs = [json.loads(line) for line in lines]
    assert outputs and all("position" in output for output in outputs)
    assert len(text.encode()) <= 1000
