"""An error that escapes one of the engine's own threads (the SLAM worker, the
dense reconstruction) reaches Python as an exception from the replay's next
call instead of ending the interpreter, and a later replay in the same process
runs. The fault is memory running out on the thread, made by a library
preloaded into a new interpreter: the first allocation on the thread that names
itself VEXOLAN_FAULT_THREAD fails, once."""

import os
import pathlib
import subprocess
import sys

import pytest

import vexolan


def fault_library():
    # Built beside the module's build: <build>/test/end_to_end and <build>/wrappers/oak/python.
    return pathlib.Path(vexolan.__file__).resolve().parents[3] / "test" / "end_to_end" / "libvexolan_thread_fault.so"


SCRIPT = """
import sys
import vexolan

folder, configuration, saved = sys.argv[1], eval(sys.argv[2]), sys.argv[3]
replay = vexolan.Replay(folder, configuration=configuration)
replay.setPlaybackSpeed(-1.0)
try:
    replay.runReplay()
    print("no exception")
except Exception as error:
    print("raised:", error)
replay.close()
print("saved:", __import__("os").path.exists(saved))
second = vexolan.Replay(folder, configuration=configuration)
second.setPlaybackSpeed(-1.0)
second.runReplay()
second.close()
print("second run saved:", __import__("os").path.exists(saved))
"""


@pytest.mark.parametrize("thread, configuration, saved", [
    ("slam", {"useSlam": "true"}, "mapSavePath"),
    ("dense reconstru", {"useSlam": "true", "slamStereoDepth": "true", "undistortImages": "true",
                         "meshEnabled": "true"}, "meshOutputPath"),
], ids=["slam-worker", "dense-reconstruction"])
def test_a_failed_engine_thread_raises_at_the_next_call_and_the_interpreter_goes_on(thread, configuration, saved,
                                                                                    recording, tmp_path):
    library = fault_library()
    if not library.exists():
        pytest.skip(f"the fault library is not built: {library}")
    target = tmp_path / ("map.bin" if saved == "mapSavePath" else "mesh.obj")
    configuration = dict(configuration, **{saved: str(target)})
    environment = dict(os.environ, LD_PRELOAD=str(library), VEXOLAN_FAULT_THREAD=thread)
    result = subprocess.run([sys.executable, "-c", SCRIPT, recording, repr(configuration), str(target)],
                            env=environment, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["raised: std::bad_alloc", "saved: False", "second run saved: True"], \
        result.stdout + result.stderr
    # Said once: the replay's own error line, and no other.
    assert [line for line in result.stderr.splitlines() if "ERROR" in line] == \
        ["Vexolan ERROR: std::bad_alloc"], result.stderr
