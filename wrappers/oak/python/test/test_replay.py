import gc
import json
import os
import pathlib
import signal
import sys
import threading
import time

import numpy as np
import pytest

import vexolan
import vexolan_testing

from conftest import run_python

ENGINE_MISSING = "The replay has no way to make its engine."
INT_KEY_ERROR = ("Unable to cast Python instance to C++ type (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile "
                 "in debug mode for details)")


@pytest.fixture(scope="session")
def engine(recording):
    """Skips the tests that replay into the engine while the replay cannot build one."""
    try:
        replay = vexolan.Replay(recording)
    except RuntimeError as error:
        if str(error) == ENGINE_MISSING:
            pytest.skip("the replay cannot build its engine yet")
        raise
    replay.close()


@pytest.fixture(scope="session")
def recorded_size(recording):
    with open(os.path.join(recording, "data.jsonl")) as lines:
        for line in lines:
            record = json.loads(line)
            if "frames" in record:
                frame = record["frames"][0]
                return frame["width"], frame["height"]
    raise AssertionError("the recording has no frames")


def unpaced(recording, **kwargs):
    replay = vexolan.Replay(recording, **kwargs)
    replay.setPlaybackSpeed(-1.0)
    return replay


@pytest.fixture(scope="session")
def output_count(recording, engine):
    """How many outputs one uninterrupted run of the recording gives."""
    replay = unpaced(recording)
    times = []
    replay.setOutputCallback(lambda output: times.append(output.pose.time))
    replay.runReplay()
    replay.close()
    assert times, "the recording gave no output"
    return len(times)


def replay_threads():
    """Threads of this process named by the replay for its replay thread."""
    tasks = pathlib.Path("/proc/self/task")
    return sum(1 for task in tasks.iterdir() if (task / "comm").read_text().strip() == "replay")


class TestConfigurationText:
    @pytest.mark.parametrize("configuration, text", [
        ({"useSlam": True}, "useSlam: True\n"),
        ({}, ""),
        ({"a": 1, "b": [1, 2.5], "c": None, "d": {"x": "y"}, b"raw": "text: here"},
         'a: 1\nb: [1, 2.5]\nc: "None"\nd: {"x": "y"}\nraw: "text: here"\n'),
        ({"path": 'maps/run #2.bin', "q": '"x', "m": "a: b", "n": "~"},
         'path: "maps/run #2.bin"\nq: "\\"x"\nm: "a: b"\nn: "~"\n'),
    ])
    def test_one_line_per_entry_text_quoted(self, configuration, text):
        assert vexolan_testing.configurationText(configuration) == text

    @pytest.mark.parametrize("configuration", [{"a\nb": 1}, {"a": "1\nb: 2"}, {"a": "x\r"}])
    def test_line_break_is_refused(self, configuration):
        with pytest.raises(ValueError, match="holds a line break"):
            vexolan_testing.configurationText(configuration)

    def test_key_that_is_not_text(self):
        with pytest.raises(RuntimeError) as error:
            vexolan_testing.configurationText({1: 2})
        assert str(error.value) == INT_KEY_ERROR

    def test_value_whose_text_fails_raises_its_error(self):
        class Unprintable:
            def __str__(self):
                raise LookupError("no text")

        with pytest.raises(LookupError, match="no text"):
            vexolan_testing.configurationText({"a": Unprintable()})


class TestConstruction:
    @pytest.mark.parametrize("args, kwargs", [
        (("folder", None, {}), {}),
        (("folder",), {"configuration": [("a", 1)]}),
        (("folder",), {"mapperCallback": 42}),
        ((42,), {}),
        ((), {"configuration": {}}),
    ])
    def test_arguments_matching_neither_form(self, args, kwargs):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            vexolan.Replay(*args, **kwargs)

    @pytest.mark.parametrize("args, kwargs", [
        (("/no/such/folder", lambda output: None), {}),
        (("/no/such/folder",), {"mapperCallback": lambda output: None}),
    ])
    def test_mapper_callback_in_either_form_reaches_the_folder_check(self, args, kwargs):
        with pytest.raises(RuntimeError, match="/no/such/folder"):
            vexolan.Replay(*args, **kwargs)

    def test_configuration_errors(self, recording):
        with pytest.raises(RuntimeError) as error:
            vexolan.Replay(recording, configuration={1: True})
        assert str(error.value) == INT_KEY_ERROR
        with pytest.raises(ValueError, match="holds a line break"):
            vexolan.Replay(recording, configuration={"useStereo": "true\nnoSuchKey: 1"})
        with pytest.raises(RuntimeError) as error:
            vexolan.Replay(recording, configuration={"noSuchKey": 1})
        assert str(error.value).startswith("invalid parameter(s):")
        assert "noSuchKey" in str(error.value)

    # The dict is written as YAML: a list is a Python list or tuple, and a
    # string stays one value, which a key taking a list refuses.
    @pytest.mark.parametrize("value, refused", [
        (["light-tracking", "low-texture"], None),
        (("light-tracking",), None),
        ([], None),
        ("light-tracking", "light-tracking"),
        ("light-tracking,low-texture", "light-tracking,low-texture"),
    ])
    def test_a_list_is_a_python_list_or_tuple(self, recording, value, refused):
        if refused is None:
            vexolan.Replay(recording, configuration={"parameterSets": value}).close()
            return
        with pytest.raises(ValueError) as error:
            vexolan.Replay(recording, configuration={"parameterSets": value})
        assert str(error.value) == "Failed to parse node `%s` as vector. Are square brackets missing?" % refused


class TestReplay:
    def test_output_callback_runs_before_the_extended_one_whose_images_have_the_recorded_size(
            self, recording, engine, recorded_size, output_count):
        replay = unpaced(recording)
        events = []
        replay.setOutputCallback(lambda output: events.append(("output", output.pose.time)))

        def extended(output, frames):
            sizes = [(frame.image.getWidth(), frame.image.getHeight()) for frame in frames if frame.image]
            events.append(("extended", output.pose.time, [frame.index for frame in frames], sizes))

        replay.setExtendedOutputCallback(extended)
        replay.runReplay()
        replay.close()
        assert len(events) == 2 * output_count
        assert [event[0] for event in events] == ["output", "extended"] * output_count
        assert all(plain[1] == later[1] for plain, later in zip(events[::2], events[1::2]))
        framed = [event for event in events[1::2] if event[2]]
        assert framed, "no output came with frames"
        for _, _, indices, sizes in framed:
            assert indices == [0, 1]
            assert sizes == [recorded_size, recorded_size]

    def test_the_dense_mesh_is_written_by_close(self, recording, engine, tmp_path):
        path = tmp_path / "room.obj"
        replay = unpaced(recording, configuration={
            "useSlam": "true", "slamStereoDepth": "true", "undistortImages": "true",
            "meshEnabled": "true", "meshOutputPath": str(path)})
        replay.runReplay()
        replay.close()
        lines = path.read_text().splitlines()
        assert any(line.startswith("v ") for line in lines)
        assert not any(line.startswith("mtllib") for line in lines)

    def test_close_twice_and_run_after_the_end(self, recording, engine):
        replay = unpaced(recording)
        assert replay.runReplay() is None
        assert replay.runReplay() is None
        assert replay.close() is None
        assert replay.close() is None
        # The engine is gone once the data has ended.
        with pytest.raises(RuntimeError):
            replay.setOutputCallback(lambda output: None)
        with pytest.raises(RuntimeError):
            replay.setExtendedOutputCallback(lambda output, frames: None)

    def test_start_twice_starts_one_replay_thread(self, recording, engine):
        replay = vexolan.Replay(recording)
        first_output = threading.Event()
        replay.setOutputCallback(lambda output: first_output.set())
        replay.startReplay()
        replay.startReplay()
        assert first_output.wait(60)
        assert replay_threads() == 1
        replay.close()
        assert replay_threads() == 0

    def test_interrupted_run_ends_before_raising_and_a_second_run_returns_at_once(
            self, recording, engine, output_count):
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            # One queued output at most, so the outputs after the interrupt are few.
            replay = unpaced(recording, configuration={"outputQueueSize": 1})
            times = []

            def callback(output):
                times.append(output.pose.time)
                if len(times) == 5:
                    signal.raise_signal(signal.SIGINT)

            replay.setOutputCallback(callback)
            with pytest.raises(KeyboardInterrupt):
                replay.runReplay()
            delivered = len(times)
            # The engine is gone already: nothing can call back any more.
            with pytest.raises(RuntimeError):
                replay.setOutputCallback(lambda output: None)
            assert replay.runReplay() is None
            replay.close()
        finally:
            signal.signal(signal.SIGINT, previous)
        assert len(times) == delivered
        assert 5 <= delivered < output_count
        assert times == sorted(times)

    def test_close_from_a_second_thread_ends_a_blocked_run(self, recording, engine, output_count):
        replay = vexolan.Replay(recording)
        closers = []
        times = []

        def callback(output):
            times.append(output.pose.time)
            if len(times) == 3:
                closers.append(threading.Thread(target=replay.close))
                closers[0].start()

        replay.setOutputCallback(callback)
        assert replay.runReplay() is None
        closers[0].join()
        assert len(times) < output_count
        with pytest.raises(RuntimeError):
            replay.setOutputCallback(None)

    def test_close_from_a_callback_stops_the_run(self, recording, engine, output_count):
        replay = unpaced(recording, configuration={"outputQueueSize": 1})
        times = []

        def callback(output):
            times.append(output.pose.time)
            if len(times) == 3:
                replay.close()

        replay.setOutputCallback(callback)
        results = []
        # On a thread of its own, so that a close waiting for the run it is called from fails the test.
        runner = threading.Thread(target=lambda: results.append(replay.runReplay()), daemon=True)
        runner.start()
        runner.join(120)
        assert not runner.is_alive()
        assert results == [None]
        assert 3 <= len(times) < output_count

    def test_close_returns_once_a_run_on_another_thread_has_ended_whole(self, recording, engine, tmp_path):
        map_path = tmp_path / "map.bin"
        # The callback holds the run midway until close is called.
        replay = unpaced(recording, configuration={"useSlam": True, "mapSavePath": str(map_path),
                                                   "outputQueueSize": 1})
        midway = threading.Event()
        closing = threading.Event()
        count = [0]

        def callback(output):
            count[0] += 1
            if count[0] == 15:
                midway.set()
                closing.wait(60)

        replay.setOutputCallback(callback)
        results = []
        runner = threading.Thread(target=lambda: results.append(replay.runReplay()))
        runner.start()
        try:
            assert midway.wait(60)
            # The callback needs the GIL to go on, which this thread holds until close lets it go.
            closing.set()
            replay.close()
            # The map is written by the thread that replayed the lines, before close returns.
            assert map_path.stat().st_size > 0
        finally:
            closing.set()
            runner.join()
        assert results == [None]

    def test_raising_callback_leaves_the_replay_running(self, recording, engine, output_count, capsys, monkeypatch):
        monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)
        replay = unpaced(recording)
        calls = []

        def callback(output):
            calls.append(output.pose.time)
            raise ValueError("bad output")

        replay.setOutputCallback(callback)
        replay.runReplay()
        replay.close()
        assert len(calls) == output_count
        printed = capsys.readouterr().err
        assert "Exception ignored in: 'output callback'" in printed
        assert "ValueError: bad output" in printed

    def test_none_clears_a_callback(self, recording, engine):
        replay = unpaced(recording)
        calls = []
        replay.setOutputCallback(calls.append)
        replay.setExtendedOutputCallback(lambda output, frames: calls.append(frames))
        replay.setOutputCallback(None)
        replay.setExtendedOutputCallback(None)
        replay.runReplay()
        replay.close()
        assert calls == []

    def test_dropping_a_running_replay_returns(self, recording, engine):
        replay = vexolan.Replay(recording)
        times = []
        first_output = threading.Event()

        def callback(output):
            times.append(output.pose.time)
            first_output.set()

        replay.setOutputCallback(callback)
        replay.startReplay()
        assert first_output.wait(60)
        del replay
        gc.collect()
        delivered = len(times)
        time.sleep(0.2)
        assert len(times) == delivered
        assert replay_threads() == 0

    @pytest.mark.parametrize("mapper", [False, True])
    def test_interpreter_exit_closes_a_running_replay(self, recording, engine, mapper):
        # With a mapper callback the close also delivers the final map to Python.
        arguments = ", lambda output: None, configuration={'useSlam': True}" if mapper else ""
        output = run_python(
            "import threading, vexolan",
            "replay = vexolan.Replay(%r%s)" % (recording, arguments),
            "first = threading.Event()",
            "replay.setOutputCallback(lambda output: first.set())",
            "replay.startReplay()",
            "assert first.wait(60)",
            "print('exiting')",
        )
        assert output == "exiting"

    def test_interpreter_exit_ends_a_run_on_a_daemon_thread_whole(self, recording, engine, tmp_path):
        # The callback holds the run midway until the exit has begun (the script's
        # own exit handler runs before the module's), so the exit always finds it running.
        map_path = tmp_path / "map.bin"
        output = run_python(
            "import atexit, threading, vexolan",
            "replay = vexolan.Replay(%r, configuration={'useSlam': True, 'mapSavePath': %r, "
            "'outputQueueSize': 1})" % (recording, str(map_path)),
            "replay.setPlaybackSpeed(-1.0)",
            "exiting = threading.Event()",
            "atexit.register(exiting.set)",
            "midway = threading.Event()",
            "count = [0]",
            "def callback(output):",
            "    count[0] += 1",
            "    if count[0] == 15:",
            "        midway.set()",
            "        exiting.wait(60)",
            "replay.setOutputCallback(callback)",
            "threading.Thread(target=replay.runReplay, daemon=True).start()",
            "assert midway.wait(60)",
            "print('exiting')",
        )
        assert output == "exiting"
        assert map_path.stat().st_size > 0


class TestMapperCallback:
    @pytest.fixture(scope="class")
    def mapper_outputs(self, recording, engine):
        outputs = []
        replay = unpaced(recording, mapperCallback=outputs.append, configuration={"useSlam": True})
        replay.runReplay()
        replay.close()
        return outputs

    def test_key_frames_grow_in_id_order_and_the_final_map_comes_last(self, mapper_outputs):
        assert len(mapper_outputs) >= 2
        assert [output.finalMap for output in mapper_outputs] == [False] * (len(mapper_outputs) - 1) + [True]
        for output in mapper_outputs:
            key_frames = output.map.keyFrames
            assert list(key_frames) == sorted(key_frames)
            assert all(key == key_frame.id for key, key_frame in key_frames.items())
            updated = output.updatedKeyFrames
            assert updated == sorted(set(updated))
        assert mapper_outputs[-1].map.keyFrames
        assert all(output.mesh is None for output in mapper_outputs)

    def test_key_frame_frames(self, mapper_outputs, recorded_size):
        images = []
        for output in mapper_outputs:
            for key_frame in output.map.keyFrames.values():
                frame_set = key_frame.frameSet
                # Stereo gives a depth map, the only frame with a depth scale.
                if frame_set.depthFrame is not None:
                    assert frame_set.depthFrame.depthScale > 0
                for frame in (frame_set.primaryFrame, frame_set.secondaryFrame):
                    assert frame.depthScale == -1.0
                    if frame.image is not None:
                        images.append((frame.image.getWidth(), frame.image.getHeight()))
        assert images, "no key frame came with its images"
        assert set(images) == {recorded_size}

    def test_a_kept_camera_pose_outlives_everything_else(self, recording, engine):
        outputs = []
        replay = vexolan.Replay(recording, outputs.append, configuration={"useSlam": True})
        replay.setPlaybackSpeed(-1.0)
        replay.runReplay()
        replay.close()
        key_frame = next(iter(outputs[-1].map.keyFrames.values()))
        kept = key_frame.frameSet.primaryFrame.cameraPose
        matrix = kept.getCameraToWorldMatrix()
        del outputs, key_frame, replay
        gc.collect()
        np.testing.assert_array_equal(kept.getCameraToWorldMatrix(), matrix)
        assert kept.camera.getIntrinsicMatrix()[2, 2] == 1.0

    def test_mapper_callback_that_raises_is_reported_and_the_map_goes_on(self, recording, engine, capsys,
                                                                         monkeypatch):
        monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)
        finals = []

        def callback(output):
            finals.append(output.finalMap)
            raise ValueError("bad map")

        replay = unpaced(recording, mapperCallback=callback, configuration={"useSlam": True})
        replay.runReplay()
        replay.close()
        assert finals[-1] is True and len(finals) >= 2
        printed = capsys.readouterr().err
        assert "Exception ignored in: 'mapper callback'" in printed
        assert "ValueError: bad map" in printed
