"""The minimal recording of docs/recording-format.md replays as written."""

import os
import re
import subprocess

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "recording-format.md")


def minimal_recording_files():
    """{file name: text} of the blocks under "A minimal recording", each after a line "`name`:"."""
    with open(DOC, encoding="utf-8") as file:
        text = file.read()
    section = text[text.index("## A minimal recording"):]
    files = {name: body for name, body in re.findall(r"^`([^`]+)`:\n\n```[a-z]*\n(.*?)```", section,
                                                      re.MULTILINE | re.DOTALL)}
    assert set(files) == {"data.jsonl", "calibration.json", "vio_config.yaml"}, files.keys()
    return files


def test_the_minimal_recording_replays_as_written(vexolan, run_folder, tmp_path):
    folder = tmp_path / "minimal"
    folder.mkdir()
    files = minimal_recording_files()
    for name, body in files.items():
        (folder / name).write_text(body)
    outputs = tmp_path / "outputs.jsonl"
    result = subprocess.run([vexolan, f"-i={folder}", f"-o={outputs}"], cwd=run_folder, capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = len(files["data.jsonl"].splitlines())
    assert f"Replayed {lines} lines, 2 frames in " in result.stderr, result.stderr
    # What the documentation says such a short recording gives.
    assert "Vexolan WARN: No pose came out: none of its 2 frames gave one" in result.stderr, result.stderr
    assert "ERROR" not in result.stderr
