import faulthandler
import gc
import threading
import time
import weakref

import numpy as np
import pytest

import vexolan
from vexolan.depthai import Configuration, Hooks, Pipeline, Session

from conftest import fake_depthai_path, run_python

NODE_SLOTS = ["imu", "monoLeft", "monoRight", "monoPrimary", "monoSecondary", "color", "stereo", "featureTracker",
              "xoutImu", "xoutLeft", "xoutRight", "xoutFeatures", "xoutDepth"]
HOOK_SLOTS = ["imu", "monoPrimary", "monoSecondary", "depth", "color", "trackedFeatures"]
TERMINATED = "Vexolan SDK:  error: terminated during waitForOutput (not safe)"


@pytest.fixture
def hang_guard():
    """A wait that never ends (the GIL kept where it must be let go) fails the run
    with every thread's traceback instead of hanging it."""
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def imu_message(dai, *seconds):
    return dai.IMUData([dai.IMUPacket(dai.IMUReport(0.1, 0.2, 9.8, t), dai.IMUReport(0.01, 0.02, 0.03, t + 0.001))
                        for t in seconds])


def push_frames(dai, device, count, first=0, features=30, stop=None):
    """IMU and frame groups of the default graph (depth and tracked features), each
    pushed once the reader has taken the ones before, so that no queue overflows;
    until `stop` is set, when given."""
    for i in range(first, first + count):
        if stop is not None and stop.is_set():
            return
        t = 1.0 + 0.05 * i
        device.queue("imu").push(imu_message(dai, *[t + 0.005 * k for k in range(10)]))
        device.queue("depth").push(dai.ImgFrame(i, t + 0.025, 0.01, 100, 640, 400,
                                                np.zeros(640 * 400 * 2, dtype=np.uint8)))
        device.queue("trackedFeatures").push(
            dai.TrackedFeatures(i, t + 0.025, [(k, 20.0 + 19 * k % 600, 30.0 + 7 * k % 360) for k in range(features)]))
        drain(device)


def drain(device):
    while any(queue.pending() for queue in device.outputQueues.values()):
        time.sleep(0.001)


@pytest.fixture
def started(depthai):
    """A pipeline on the default configuration, its fake device and a session
    that the test closes or not; closed at the end in any case."""
    sessions = []

    def start(pipeline=None):
        pipeline = pipeline or Pipeline(depthai.Pipeline())
        device = depthai.Device()
        session = pipeline.startSession(device)
        sessions.append(session)
        return pipeline, device, session

    yield start
    for session in sessions:
        session.close()


# ---- the module -----------------------------------------------------------------


def test_depthai_submodule_classes_in_registration_order():
    assert [name for name in vexolan.depthai.__dict__ if not name.startswith("_")] == [
        "Configuration", "Hooks", "Pipeline", "Session"]
    for cls in (Hooks, Pipeline, Session):
        assert cls.__module__ == "vexolan.depthai"
    assert vexolan.mapping.Frame is not vexolan.Frame
    # A class registered before a signature shows by its Python name, one after it by its native name.
    assert "arg1: vexolan.depthai.Configuration, arg2: Callable[[vexolan.mapping.MapperOutput], None]" in \
        Pipeline.__init__.__doc__
    assert Pipeline.startSession.__doc__.startswith(
        "startSession(self: vexolan.depthai.Pipeline, arg0: object) -> vexolan::daiPlugin::Session\n")


@pytest.mark.parametrize("member, doc", [
    (Hooks, "DepthAI data hooks"),
    (Pipeline, "Vexolan pipeline for Depth AI API. It is recommended to build this using the constructors provided, "
               "but it is also possible to replace or configure all parts manually. The class properties correspond "
               "to Depth AI objects created by the Vexolan SDK and it is possbile to share them, e.g., by creating "
               "new output links from them, but modifying their settings (e.g., changing camera FPS), might affect "
               "VIO performance."),
    (Session, "VIO session. Should be created via :func:`vexolan.depthai.Pipeline.startSession`"),
    (Hooks.monoSecondary, "DepthAI secondary monocular camera images"),
    (Pipeline.hooks, "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth frames"),
    (Pipeline.vexolanConfigurationYAML, "SDK internal override parameters (do not touch)"),
    (Pipeline.color, "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` "
                     "(see :class:`.Configuration`)."),
    (Pipeline.xoutDepth, ""),
    (Session.addTrigger, "addTrigger(self: vexolan.depthai.Session, arg0: float, arg1: int) -> None\n\n"
                         "Add an external trigger input. Causes additional output corresponding to a certain "
                         "timestamp to be generated. \n"),
    (Session.addAbsolutePose, "addAbsolutePose(self: vexolan.depthai.Session, arg0: vexolan.Pose, "
                              "arg1: List[List[float[3]][3]], arg2: float) -> None\n\n"
                              "Add external pose information.VIO will correct its estimates to match the pose.\n"),
    (Session.getOutput, "getOutput(self: vexolan.depthai.Session) -> vexolan.VioOutput\n\n"
                        "Removes the first unread output from an internal queue and returns it\n"),
    (Session.__exit__, "__exit__(self: vexolan.depthai.Session, arg0: object, arg1: object, arg2: object) -> None\n"),
])
def test_sampled_docstrings(member, doc):
    assert member.__doc__ == doc


@pytest.mark.parametrize("call, error, message", [
    (lambda dai: Hooks(), TypeError, "No constructor defined"),
    (lambda dai: Session(), TypeError, "No constructor defined"),
    (lambda dai: setattr(Pipeline(dai.Pipeline()), "hooks", None), AttributeError, ""),
    (lambda dai: Pipeline(dai.Pipeline(), Configuration(), 5), TypeError, "incompatible constructor arguments"),
    (lambda dai: Pipeline(dai.Pipeline(), monoQueueSize=-1), TypeError, ""),
    (lambda dai: Pipeline(dai.Pipeline(), useSlam=True, keyframeCandidateEveryNthFrame=-1), RuntimeError,
     "^Vexolan SDK:  error: "),
])
def test_refused_calls(depthai, call, error, message):
    with pytest.raises(error, match=message):
        call(depthai)


# ---- Pipeline -------------------------------------------------------------------


def test_node_slots_read_none_until_created_and_each_keeps_its_own_node(depthai):
    dai_pipeline = depthai.Pipeline()
    pipeline = Pipeline(dai_pipeline)
    # The default graph: IMU, stereo cameras and feature tracking, no colour camera.
    assert pipeline.color is None
    assert pipeline.imu is dai_pipeline.nodesOf("IMU")[0]
    assert pipeline.monoLeft is pipeline.monoPrimary
    before = {name: getattr(pipeline, name) for name in NODE_SLOTS}
    for name in NODE_SLOTS:
        node = object()
        setattr(pipeline, name, node)
        assert getattr(pipeline, name) is node
        before[name] = node
        assert {slot: getattr(pipeline, slot) for slot in NODE_SLOTS} == before


def test_constructor_overloads_build_the_configured_graph(depthai):
    def streams(*args, **kwargs):
        dai_pipeline = depthai.Pipeline()
        Pipeline(dai_pipeline, *args, **kwargs)
        return dai_pipeline.describeStreams()

    default = streams()
    gray_depth = streams(Configuration(useGrayDepth=True, useFeatureTracker=False))
    assert gray_depth != default
    assert streams(useGrayDepth=True, useFeatureTracker=False) == gray_depth
    assert streams(Configuration()) == default
    assert streams(Configuration(), None) == default


def test_mapper_callback_turns_slam_on_and_none_is_no_callback(depthai):
    def yaml(*args):
        return Pipeline(depthai.Pipeline(), *args).vexolanConfigurationYAML

    configuration = Configuration()
    without = yaml(configuration)
    assert yaml(configuration, None) == without
    with_callback = yaml(configuration, lambda output: None)
    assert with_callback != without
    assert with_callback == yaml(Configuration(useSlam=True))


def test_unknown_keyword_builds_nothing(depthai):
    dai_pipeline = depthai.Pipeline()
    with pytest.raises(AttributeError):
        Pipeline(dai_pipeline, useSlam=True, bogus=1)
    assert dai_pipeline.nodes == []


def test_imu_to_camera_left_reads_a_copy_and_takes_only_four_by_four(depthai):
    pipeline = Pipeline(depthai.Pipeline())
    matrix = np.arange(16, dtype=float).reshape(4, 4) / 10
    pipeline.imuToCameraLeft = matrix
    read = pipeline.imuToCameraLeft
    assert read == matrix.tolist()
    read[0][0] = 99.0
    assert pipeline.imuToCameraLeft == matrix.tolist()
    for wrong in (matrix[:3].tolist(), matrix[:, :3].tolist(), [[1.0] * 4] * 4 + [[0.0] * 4], "four rows"):
        with pytest.raises(TypeError):
            pipeline.imuToCameraLeft = wrong
        assert pipeline.imuToCameraLeft == matrix.tolist()


def test_configuration_yaml_reads_back_and_refuses_to_decode_bad_utf8(depthai):
    pipeline = Pipeline(depthai.Pipeline())
    pipeline.vexolanConfigurationYAML = "maxSuccessfulVisualUpdates: 5\n"
    assert pipeline.vexolanConfigurationYAML == "maxSuccessfulVisualUpdates: 5\n"
    pipeline.vexolanConfigurationYAML = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        pipeline.vexolanConfigurationYAML


# ---- Hooks ----------------------------------------------------------------------


def test_hooks_are_empty_until_assigned_and_return_what_was_stored(depthai):
    hooks = Pipeline(depthai.Pipeline()).hooks
    for name in HOOK_SLOTS:
        with pytest.raises(TypeError):
            getattr(hooks, name)
    values = [None, print, object(), [], "text", 0]
    for name, value in zip(HOOK_SLOTS, values):
        setattr(hooks, name, value)
    assert [getattr(hooks, name) for name in HOOK_SLOTS] == values
    assert all(getattr(hooks, name) is value for name, value in zip(HOOK_SLOTS, values))


def test_hooks_view_keeps_its_pipeline_alive(depthai):
    pipeline = Pipeline(depthai.Pipeline())
    hooks = pipeline.hooks
    hook = lambda message: None
    hooks.imu = hook
    alive = weakref.ref(pipeline)
    del pipeline
    gc.collect()
    assert alive() is not None
    # The view is the pipeline's own record, not a copy.
    assert alive().hooks.imu is hook
    assert hooks.imu is hook
    del hooks
    gc.collect()
    assert alive() is None


def test_hooks_set_before_the_session_see_every_message_and_later_ones_do_not(depthai, started):
    pipeline = Pipeline(depthai.Pipeline())
    seen = []
    pipeline.hooks.imu = seen.append
    late = []
    _, device, session = started(pipeline)
    pipeline.hooks.trackedFeatures = late.append
    messages = [imu_message(depthai, 1.0 + i * 0.01) for i in range(5)]
    for message in messages:
        device.queue("imu").push(message)
    push_frames(depthai, device, 2, first=10)
    drain(device)
    session.close()
    assert seen[:5] == messages and all(a is b for a, b in zip(seen, messages))
    assert len(seen) == 7
    assert late == []


# ---- Session --------------------------------------------------------------------


def test_fresh_session_has_no_output_and_work_is_refused(started):
    _, _, session = started()
    assert session.hasOutput() is False
    assert session.getOutput() is None
    with pytest.raises(RuntimeError) as error:
        session.work()
    assert str(error.value) == "Vexolan SDK:  error: Session::work() is DEPRECATED"


def assert_closed(dai, device, session):
    assert session.hasOutput() is False and session.getOutput() is None
    with pytest.raises(RuntimeError, match="session closed"):
        session.addTrigger(1.0, 3)
    with pytest.raises(RuntimeError) as error:
        session.waitForOutput()
    assert str(error.value) == TERMINATED
    # The reader has stopped: nothing takes the device's messages any more.
    device.queue("imu").push(imu_message(dai, 9.0))
    time.sleep(0.05)
    assert device.queue("imu").pending() == 1


def test_with_statement_binds_the_session_and_closes_it(depthai, hang_guard):
    pipeline, device = Pipeline(depthai.Pipeline()), depthai.Device()
    with pipeline.startSession(device) as session:
        assert isinstance(session, Session)
        push_frames(depthai, device, 3)
        session.addTrigger(1.2, 7)
    assert_closed(depthai, device, session)


def test_exception_in_with_block_propagates_after_closing(depthai, hang_guard):
    pipeline, device = Pipeline(depthai.Pipeline()), depthai.Device()
    with pytest.raises(KeyError, match="inside"):
        with pipeline.startSession(device) as session:
            raise KeyError("inside")
    assert_closed(depthai, device, session)


def test_close_twice_and_inside_a_with_block(depthai, started, hang_guard):
    pipeline, device, session = started()
    assert session.close() is None
    assert session.close() is None
    assert_closed(depthai, device, session)
    with pipeline.startSession(depthai.Device()) as inner:
        inner.close()
    assert inner.close() is None


def test_outputs_are_polled_in_order_and_the_rgb_camera_pose_follows_them(depthai, started, hang_guard):
    _, device, session = started()
    # The engine may drop frames on a busy machine: feed until enough came out.
    stop = threading.Event()
    feeder = threading.Thread(target=push_frames, args=(depthai, device, 2000), kwargs={"stop": stop})
    feeder.start()
    outputs = []
    while len(outputs) < 5:
        outputs.append(session.waitForOutput())
    stop.set()
    feeder.join()
    while session.hasOutput():
        outputs.append(session.getOutput())
    assert all(isinstance(output, vexolan.VioOutput) for output in outputs)
    times = [output.pose.time for output in outputs]
    assert times == sorted(times) and len(set(times)) == len(times)
    rgb = session.getRgbCameraPose(outputs[-1])
    assert isinstance(rgb, vexolan.CameraPose)
    assert rgb.pose.time == outputs[-1].pose.time
    # The fake board puts the colour camera 3.75 cm right of the left camera.
    primary = outputs[-1].getCameraPose(0).getPosition()
    offset = np.array([rgb.getPosition().x - primary.x, rgb.getPosition().y - primary.y,
                       rgb.getPosition().z - primary.z])
    assert np.linalg.norm(offset) == pytest.approx(0.0375, abs=2e-3)


def test_wait_for_output_lets_other_python_threads_feed_the_device(depthai, started, hang_guard):
    _, device, session = started()
    stop = threading.Event()
    feeder = threading.Thread(target=push_frames, args=(depthai, device, 2000), kwargs={"stop": stop})
    feeder.start()
    output = session.waitForOutput()
    stop.set()
    feeder.join()
    assert isinstance(output, vexolan.VioOutput)


def test_close_from_another_thread_wakes_a_waiter(depthai, started, hang_guard):
    _, _, session = started()
    errors = []

    def wait():
        try:
            session.waitForOutput()
        except RuntimeError as error:
            errors.append(str(error))

    waiter = threading.Thread(target=wait)
    waiter.start()
    # The waiter holds no GIL while it waits, so this thread runs on and closes.
    time.sleep(0.05)
    session.close()
    waiter.join()
    assert errors == [TERMINATED]


def test_dropping_an_open_session_closes_it_while_other_threads_run(depthai, started, hang_guard):
    pipeline = Pipeline(depthai.Pipeline())
    in_hook = threading.Event()
    released = threading.Event()
    calls = []

    def hook(message):
        calls.append(message)
        in_hook.set()
        # The reader thread stays here until another Python thread runs.
        released.wait()

    pipeline.hooks.imu = hook
    device = depthai.Device()
    session = pipeline.startSession(device)
    device.queue("imu").push(imu_message(depthai, 1.0))
    assert in_hook.wait(60)
    # Runs only if the drop below lets the GIL go while it waits for the reader,
    # which waits in the hook for this thread.
    releaser = threading.Timer(0.05, released.set)
    releaser.start()
    alive = weakref.ref(session)
    del session
    gc.collect()
    assert alive() is None
    assert released.is_set() and len(calls) == 1
    device.queue("imu").push(imu_message(depthai, 2.0))
    time.sleep(0.05)
    assert device.queue("imu").pending() == 1
    releaser.join()


def test_interpreter_exit_closes_sessions_still_held():
    # The check is registered before the module, so that it runs after the module's own exit hook.
    output = run_python(
        "import atexit, sys",
        "sys.path.insert(0, %r)" % str(fake_depthai_path()),
        "def check():",
        "    try:",
        "        session.addTrigger(1.0, 1)",
        "        print('open')",
        "    except RuntimeError as error:",
        "        print(error)",
        "atexit.register(check)",
        "import depthai",
        "from vexolan.depthai import Pipeline",
        "pipeline = Pipeline(depthai.Pipeline())",
        "pipeline.hooks.imu = lambda message: None",
        "session = pipeline.startSession(depthai.Device())",
    )
    assert output == "Vexolan SDK:  error: session closed"
