"""A device session that a user ends with Ctrl-C, and one that cannot record."""

import os
import signal
import subprocess
import sys

import pytest

from vexolan.depthai import Configuration, Pipeline

from conftest import fake_depthai_path

# Generous: the child is only ever stuck when the wait ignores the signal.
CHILD_LIMIT_SECONDS = 60


@pytest.mark.parametrize("configuration", [
    "Configuration()",
    # Records without VIO, so no output ever comes.
    "Configuration(recordingFolder=os.path.join(%r, 'recording'), recordingOnly=True)",
])
def test_ctrl_c_ends_a_wait_for_output_that_never_comes(tmp_path, configuration):
    if "%r" in configuration:
        configuration = configuration % str(tmp_path)
    script = "\n".join([
        "import os, signal, sys",
        # A runner started in the background hands its children SIGINT ignored,
        # and Python then installs no handler of its own: the child installs it.
        "signal.signal(signal.SIGINT, signal.default_int_handler)",
        "sys.path.insert(0, %r)" % str(fake_depthai_path()),
        "import depthai",
        "from vexolan.depthai import Configuration, Pipeline",
        "session = Pipeline(depthai.Pipeline(), %s).startSession(depthai.Device())" % configuration,
        "try:",
        "    print('waiting', flush=True)",
        "    session.waitForOutput()",
        "    print('returned', flush=True)",
        "except KeyboardInterrupt:",
        "    print('interrupted', flush=True)",
        "session.close()",
        "print('closed', flush=True)",
    ])
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "waiting\n", child.stderr.read()
        child.send_signal(signal.SIGINT)
        output, errors = child.communicate(timeout=CHILD_LIMIT_SECONDS)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert output == "interrupted\nclosed\n", errors
    assert child.returncode == 0, errors


@pytest.fixture
def without_ffmpeg(tmp_path, monkeypatch):
    """A search path on which no program is found."""
    empty = tmp_path / "bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))


@pytest.mark.parametrize("settings", [
    {},
    {"recordingOnly": True},
    {"useFeatureTracker": False},
])
def test_a_recording_that_needs_ffmpeg_is_refused_at_start_without_it(depthai, tmp_path, without_ffmpeg,
                                                                      settings):
    folder = tmp_path / "recording"
    pipeline = Pipeline(depthai.Pipeline(), Configuration(recordingFolder=str(folder), **settings))
    with pytest.raises(RuntimeError) as error:
        pipeline.startSession(depthai.Device())
    assert str(error.value) == (
        'Vexolan SDK:  error: recording into "%s" encodes video with the `ffmpeg` program, which is not on the '
        "search path (PATH). Install ffmpeg, or set the internal parameter rawVideoRecording to true to record raw "
        "frame files." % folder)
    # Refused before anything was written.
    assert not folder.exists()


@pytest.mark.parametrize("settings", [
    {"internalParameters": {"rawVideoRecording": "true"}},
    {"disableCameras": True},
    # Monocular tracked features carry no pictures.
    {"useStereo": False},
])
def test_a_recording_without_encoded_video_starts_without_ffmpeg(depthai, tmp_path, without_ffmpeg, settings):
    folder = tmp_path / "recording"
    pipeline = Pipeline(depthai.Pipeline(), Configuration(recordingFolder=str(folder), **settings))
    with pipeline.startSession(depthai.Device()) as session:
        assert session.hasOutput() is False
    assert os.path.isdir(folder)
