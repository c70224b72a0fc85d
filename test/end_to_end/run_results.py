"""What the end-to-end tests read off a run of the main program: the frames of a
recording and of a run's summary, and whether a map it saved loads."""

import os
import re
import subprocess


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
