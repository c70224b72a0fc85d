"""A stand-in for the OAK device package, for tests only.

It offers exactly the calls the device plugin makes and records what the plugin
does with them: the node graph built into a `Pipeline` (nodes, their settings and
the links between ports), the queues opened on a `Device`, and every camera
control sent to the device. It plays what a test scripts: the device calibration
(translations in centimetres, as a device reports them), the messages waiting in
each output queue and the USB speeds the device reports, or a timed script of
messages it streams into the queues as a running device would. Anything the plugin
should not call is missing, so a wrong call raises AttributeError.
"""

import collections
import datetime
import threading
import time

import numpy as np


class _EnumValue:
    """One member of an enumeration: compared by identity, as the plugin must."""

    def __init__(self, kind, name, value):
        self.kind = kind
        self.name = name
        self.value = value

    def __repr__(self):
        return f"{self.kind}.{self.name}"


def _enumeration(kind, names):
    members = {name: _EnumValue(kind, name, value) for value, name in enumerate(names)}
    return type(kind, (), members)


IMUSensor = _enumeration("IMUSensor", ["ACCELEROMETER_RAW", "GYROSCOPE_RAW"])
CameraBoardSocket = _enumeration("CameraBoardSocket", ["CAM_A", "CAM_B", "CAM_C", "CAM_D", "CAM_E"])


class MonoCameraProperties:
    SensorResolution = _enumeration("MonoCameraProperties.SensorResolution",
                                    ["THE_400_P", "THE_480_P", "THE_720_P", "THE_800_P"])


class ColorCameraProperties:
    SensorResolution = _enumeration("ColorCameraProperties.SensorResolution",
                                    ["THE_720_P", "THE_1080_P", "THE_4_K"])
    ColorOrder = _enumeration("ColorCameraProperties.ColorOrder", ["BGR", "RGB"])


class RawStereoDepthConfig:
    class AlgorithmControl:
        DepthAlign = _enumeration("RawStereoDepthConfig.AlgorithmControl.DepthAlign",
                                  ["RECTIFIED_RIGHT", "RECTIFIED_LEFT", "CENTER"])


class StereoDepthProperties:
    MedianFilter = _enumeration("StereoDepthProperties.MedianFilter",
                                ["MEDIAN_OFF", "KERNEL_3x3", "KERNEL_5x5", "KERNEL_7x7"])


class UsbSpeed:
    """The device's USB link speed. The class attributes are the one object of each
    speed; calling UsbSpeed(value) makes another object that compares equal to it,
    as a value converted afresh would."""

    _names = ["UNKNOWN", "LOW", "FULL", "HIGH", "SUPER", "SUPER_PLUS"]

    def __init__(self, value):
        self.value = value
        self.name = UsbSpeed._names[value]

    def __eq__(self, other):
        return isinstance(other, UsbSpeed) and other.value == self.value

    def __hash__(self):
        return hash(self.value)

    def __repr__(self):
        return f"UsbSpeed.{self.name}"


for _value, _name in enumerate(UsbSpeed._names):
    setattr(UsbSpeed, _name, UsbSpeed(_value))


def _seconds(value):
    return datetime.timedelta(seconds=value)


# ---- the node graph ------------------------------------------------------------


class Port:
    """An input or output port of a node; `link` records an edge of the graph."""

    def __init__(self, node, name):
        self.node = node
        self.name = name

    def link(self, target):
        if not isinstance(target, Port):
            raise TypeError(f"link target of {self!r} is not a port: {target!r}")
        self.node.pipeline.links.append((self, target))

    def __repr__(self):
        return f"<{self.node.kind}#{self.node.index}.{self.name}>"


class _Recorder:
    """Records calls of the named setters: `calls` in order, `settings` the last
    arguments of each."""

    _setters = ()

    def __init__(self):
        self.calls = []
        self.settings = {}

    def __getattr__(self, name):
        if name not in type(self)._setters:
            raise AttributeError(f"{type(self).__name__} has no attribute {name!r}")

        def setter(*args):
            self.calls.append((name, args))
            self.settings[name] = args[0] if len(args) == 1 else args

        return setter


class _Config(_Recorder):
    def __init__(self, setters):
        self._names = setters
        super().__init__()

    def __getattr__(self, name):
        if name.startswith("_") or name not in self._names:
            raise AttributeError(f"configuration object has no attribute {name!r}")

        def setter(*args):
            self.calls.append((name, args))
            self.settings[name] = args[0] if len(args) == 1 else args

        return setter


class Node(_Recorder):
    """A node of a `Pipeline`: its kind, its ports (attributes) and its settings."""

    _ports = ()

    def __init__(self, pipeline, kind):
        super().__init__()
        self.pipeline = pipeline
        self.kind = kind
        self.index = len(pipeline.nodes)
        for name in type(self)._ports:
            setattr(self, name, Port(self, name))
        pipeline.nodes.append(self)

    def __repr__(self):
        return f"<{self.kind}#{self.index}>"


class IMU(Node):
    _ports = ("out",)
    _setters = ("enableIMUSensor", "setBatchReportThreshold", "setMaxBatchReports")

    def enableIMUSensor(self, sensor, rateHz):
        if not isinstance(rateHz, int):
            raise TypeError("IMU rate must be an int")
        self.calls.append(("enableIMUSensor", (sensor, rateHz)))
        self.settings.setdefault("sensors", {})[sensor.name] = rateHz


class MonoCamera(Node):
    _ports = ("out", "inputControl")
    _setters = ("setBoardSocket", "setResolution")


class ColorCamera(Node):
    _ports = ("isp", "video", "preview", "inputControl")
    _setters = ("setBoardSocket", "setResolution", "setColorOrder", "setPreviewSize")

    def __init__(self, pipeline, kind):
        super().__init__(pipeline, kind)
        self.initialControl = CameraControl()


class StereoDepth(Node):
    _ports = ("left", "right", "syncedLeft", "syncedRight", "depth", "rectifiedLeft", "rectifiedRight")
    _setters = ("setLeftRightCheck", "setSubpixel", "setExtendedDisparity", "setRectification",
                "setDepthAlign", "setRectifyEdgeFillColor")

    def __init__(self, pipeline, kind):
        super().__init__(pipeline, kind)
        self.initialConfig = _Config(("setConfidenceThreshold", "setMedianFilter"))


class FeatureTracker(Node):
    _ports = ("inputImage", "passthroughInputImage", "outputFeatures")
    _setters = ("setHardwareResources",)


class ImageManip(Node):
    _ports = ("inputImage", "out")

    def __init__(self, pipeline, kind):
        super().__init__(pipeline, kind)
        self.initialConfig = _Config(("setFrameType",))


class _PortMap:
    """A Script node's "inputs" or "outputs": ports made on first access by name."""

    def __init__(self, node):
        self._node = node
        self.ports = {}
        self.accesses = 0

    def __getitem__(self, name):
        self.accesses += 1
        if name not in self.ports:
            self.ports[name] = Port(self._node, name)
        return self.ports[name]


class Script(Node):
    _setters = ("setScript",)

    def __init__(self, pipeline, kind):
        super().__init__(pipeline, kind)
        self.inputs = _PortMap(self)
        self.outputs = _PortMap(self)


class XLinkOut(Node):
    _ports = ("input",)
    _setters = ("setStreamName", "setMetadataOnly")


class XLinkIn(Node):
    _ports = ("out",)
    _setters = ("setStreamName",)


class node:
    """The node classes a pipeline creates with `Pipeline.create`."""
    Script = Script


class Pipeline:
    """Records the nodes created in it and the links between their ports."""

    def __init__(self):
        self.nodes = []
        self.links = []

    def _make(self, cls):
        return cls(self, cls.__name__)

    def createIMU(self):
        return self._make(IMU)

    def createMonoCamera(self):
        return self._make(MonoCamera)

    def createColorCamera(self):
        return self._make(ColorCamera)

    def createStereoDepth(self):
        return self._make(StereoDepth)

    def createFeatureTracker(self):
        return self._make(FeatureTracker)

    def createImageManip(self):
        return self._make(ImageManip)

    def createXLinkOut(self):
        return self._make(XLinkOut)

    def createXLinkIn(self):
        return self._make(XLinkIn)

    def create(self, cls):
        if cls is not node.Script:
            raise TypeError(f"cannot create {cls!r}")
        return self._make(cls)

    # What tests read back.

    def nodesOf(self, kind):
        return [n for n in self.nodes if n.kind == kind]

    def streams(self):
        """Stream name to its XLink node."""
        return {n.settings["setStreamName"]: n for n in self.nodes
                if n.kind in ("XLinkOut", "XLinkIn") and "setStreamName" in n.settings}

    def targetsOf(self, port):
        return [target for source, target in self.links if source is port]

    def sourcesOf(self, port):
        return [source for source, target in self.links if target is port]

    def describePort(self, port):
        """Where an output port's data comes from, as text: "Kind[socket].port", then
        " < " and the same for the input of a feature tracker, image manipulation or
        Script node."""
        n = port.node
        socket = n.settings.get("setBoardSocket")
        text = f"{n.kind}[{socket.name}].{port.name}" if socket is not None else f"{n.kind}.{port.name}"
        inputs = {"FeatureTracker": lambda: n.inputImage, "ImageManip": lambda: n.inputImage,
                  "Script": lambda: n.inputs.ports.get("in")}
        if n.kind in inputs:
            upstream = inputs[n.kind]()
            sources = self.sourcesOf(upstream) if upstream is not None else []
            text += "".join(" < " + self.describePort(s) for s in sources)
        return text

    def describeStreams(self):
        """Each stream (without the "vexolan_" prefix) and where its data comes
        from (XLinkIn streams: what they feed), " (metadata)" for metadata only."""
        description = {}
        for name, xlink in self.streams().items():
            short = name[len("vexolan_"):] if name.startswith("vexolan_") else name
            if xlink.kind == "XLinkIn":
                description[short] = "-> " + ", ".join(
                    self.describePort(t) for t in self.targetsOf(xlink.out))
                continue
            text = " | ".join(self.describePort(s) for s in self.sourcesOf(xlink.input))
            if xlink.settings.get("setMetadataOnly") is True:
                text += " (metadata)"
            description[short] = text
        return description


# ---- messages -------------------------------------------------------------------


class ImgFrame:
    """An image message. `data` is the flat byte content (numpy uint8), empty for a
    frame that carries metadata only."""

    Type = _enumeration("ImgFrame.Type", ["GRAY8", "RAW8", "RAW16", "NV12", "RGB888p", "BGR888p"])

    def __init__(self, sequenceNum=0, timestamp=0.0, exposureSeconds=0.0, sensitivity=100,
                 width=0, height=0, data=None):
        self.sequenceNum = sequenceNum
        self.timestamp = _seconds(timestamp)
        self.exposure = _seconds(exposureSeconds)
        self.sensitivity = sensitivity
        self.width = width
        self.height = height
        self.data = np.zeros(0, dtype=np.uint8) if data is None else data

    @classmethod
    def fromImage(cls, image, sequenceNum=0, timestamp=0.0, exposureSeconds=0.0, sensitivity=100):
        """A frame of a numpy image (rows x columns, any pixel type): its bytes as data."""
        image = np.ascontiguousarray(image)
        return cls(sequenceNum, timestamp, exposureSeconds, sensitivity, image.shape[1], image.shape[0],
                   image.reshape(-1).view(np.uint8))

    def getSequenceNum(self):
        return self.sequenceNum

    def setSequenceNum(self, number):
        self.sequenceNum = number

    def getTimestampDevice(self):
        return self.timestamp

    def setTimestampDevice(self, timestamp):
        self.timestamp = timestamp

    def getExposureTime(self):
        return self.exposure

    def getSensitivity(self):
        return self.sensitivity

    def getWidth(self):
        return self.width

    def getHeight(self):
        return self.height

    def getData(self):
        return self.data


class Point2f:
    def __init__(self, x, y):
        self.x = x
        self.y = y


class TrackedFeature:
    def __init__(self, id, x, y):
        self.id = id
        self.position = Point2f(x, y)


class TrackedFeatures:
    def __init__(self, sequenceNum=0, timestamp=0.0, features=()):
        self.sequenceNum = sequenceNum
        self.timestamp = _seconds(timestamp)
        self.trackedFeatures = [f if isinstance(f, TrackedFeature) else TrackedFeature(*f) for f in features]

    def getSequenceNum(self):
        return self.sequenceNum

    def getTimestampDevice(self):
        return self.timestamp


class IMUReport:
    """An accelerometer or gyroscope report: x, y, z and its device time."""

    def __init__(self, x, y, z, timestamp):
        self.x = x
        self.y = y
        self.z = z
        self.timestamp = _seconds(timestamp)

    def getTimestampDevice(self):
        return self.timestamp


class IMUPacket:
    def __init__(self, acceleroMeter, gyroscope):
        self.acceleroMeter = acceleroMeter
        self.gyroscope = gyroscope


class IMUData:
    def __init__(self, packets=()):
        self.packets = list(packets)


class CameraControl:
    """The control message; `setManualExposure` takes non-negative integers, as the
    device's binding does."""

    def __init__(self):
        self.exposureUs = None
        self.sensitivity = None

    def setManualExposure(self, exposureUs, sensitivity):
        for value in (exposureUs, sensitivity):
            if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                raise TypeError(f"setManualExposure takes non-negative ints, got {value!r}")
        self.exposureUs = exposureUs
        self.sensitivity = sensitivity


# ---- the device -----------------------------------------------------------------


class DataOutputQueue:
    """A device output queue. Tests `push` messages (any thread); `has` and `get`
    play them in order. Setting `error` makes `has` and `get` raise it, as when
    the device is gone. `taken`, when given, is a condition notified after every
    `get`."""

    def __init__(self, name, taken=None):
        self.name = name
        self._taken = taken
        self.maxSize = None
        self.blocking = None
        self.error = None
        self.taken = 0
        self._messages = collections.deque()
        self._lock = threading.Lock()

    def push(self, message):
        with self._lock:
            self._messages.append(message)
            # A non-blocking device queue drops its oldest message when full.
            if self.blocking is False and self.maxSize and len(self._messages) > self.maxSize:
                self._messages.popleft()

    def pending(self):
        with self._lock:
            return len(self._messages)

    def has(self):
        if self.error is not None:
            raise self.error
        with self._lock:
            return len(self._messages) > 0

    def get(self):
        if self.error is not None:
            raise self.error
        with self._lock:
            if not self._messages:
                raise RuntimeError(f"fake queue {self.name!r} is empty")
            self.taken += 1
            message = self._messages.popleft()
        if self._taken is not None:
            with self._taken:
                self._taken.notify_all()
        return message


class DataInputQueue:
    """A device input queue; `sent` holds what was sent, camera controls as the
    (exposure, sensitivity) pair they held when sent."""

    def __init__(self, name):
        self.name = name
        self.sent = []

    def send(self, message):
        if isinstance(message, CameraControl):
            self.sent.append((message.exposureUs, message.sensitivity))
        else:
            self.sent.append(message)


def _rotation(rx, ry, rz):
    """Rotation matrix from small angles about x, y, z (radians)."""
    cx, sx, cy, sy, cz, sz = np.cos(rx), np.sin(rx), np.cos(ry), np.sin(ry), np.cos(rz), np.sin(rz)
    Rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    Ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    Rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return Rz @ Ry @ Rx


def _transform(rotation, translationCm):
    T = np.eye(4)
    T[:3, :3] = rotation
    T[:3, 3] = translationCm
    return T


class CalibrationHandler:
    """A device calibration, by default an "OAK-D-S2"-like board. Each socket has a
    pose in the board frame (socket to board, centimetres), camera matrix at a
    native size (scaled to the size asked for) and distortion coefficients.
    Keyword arguments replace any of them; `extrinsics` maps (source, destination)
    socket names to an explicit 4x4 list that `getCameraExtrinsics` returns as is."""

    def __init__(self, boardName="OAK-D-S2", eeprom=None, poses=None, intrinsics=None, distortion=None,
                 leftRectification=None, rightRectification=None, extrinsics=None):
        self.boardName = boardName
        self.eeprom = eeprom
        self.poses = {
            "CAM_A": _transform(_rotation(0.002, -0.003, 0.001), [0.0, 0.0, 0.0]),
            "CAM_B": _transform(_rotation(0.0, 0.0, 0.0), [-3.75, 0.0, 0.0]),
            "CAM_C": _transform(_rotation(0.001, 0.004, -0.002), [3.75, 0.05, -0.02]),
            "CAM_D": _transform(_rotation(0.0, 3.14159, 0.0), [-3.0, 0.0, -10.0]),
            "CAM_E": _transform(_rotation(0.0, 3.14159, 0.0), [3.0, 0.0, -10.0]),
        }
        self.poses.update({k: np.asarray(v, dtype=float) for k, v in (poses or {}).items()})
        # (camera matrix, native width, native height)
        mono = lambda fx, cx, cy: ([[fx, 0.0, cx], [0.0, fx * 1.001, cy], [0.0, 0.0, 1.0]], 1280, 800)
        self.intrinsics = {
            "CAM_A": ([[1500.2, 0.0, 955.5], [0.0, 1499.1, 541.25], [0.0, 0.0, 1.0]], 1920, 1080),
            "CAM_B": mono(801.3, 641.9, 401.7),
            "CAM_C": mono(799.7, 638.2, 398.4),
            "CAM_D": mono(560.0, 640.0, 400.0),
            "CAM_E": mono(561.0, 641.0, 401.0),
        }
        self.intrinsics.update(intrinsics or {})
        coefficients = lambda k1: [k1, -0.02, 0.0004, -0.0003, 0.001, 0.3, -0.01, 0.002] + [0.0] * 6
        self.distortion = {name: coefficients(0.1 * (i + 1)) for i, name in
                           enumerate(["CAM_A", "CAM_B", "CAM_C", "CAM_D", "CAM_E"])}
        self.distortion.update(distortion or {})
        self.leftRectification = leftRectification or _rotation(0.001, -0.002, 0.0005).tolist()
        self.rightRectification = rightRectification or _rotation(-0.001, 0.002, 0.001).tolist()
        self.extrinsics = extrinsics or {}
        self.calls = []

    def getCameraExtrinsics(self, source, destination):
        self.calls.append(("getCameraExtrinsics", source.name, destination.name))
        key = (source.name, destination.name)
        if key in self.extrinsics:
            return self.extrinsics[key]
        return (np.linalg.inv(self.poses[destination.name]) @ self.poses[source.name]).tolist()

    def getStereoLeftRectificationRotation(self):
        return [list(row) for row in self.leftRectification]

    def getStereoRightRectificationRotation(self):
        return [list(row) for row in self.rightRectification]

    def getCameraIntrinsics(self, socket, width, height):
        self.calls.append(("getCameraIntrinsics", socket.name, width, height))
        matrix, nativeWidth, nativeHeight = self.intrinsics[socket.name]
        K = np.array(matrix, dtype=float)
        K[0] *= width / nativeWidth
        K[1] *= height / nativeHeight
        return K.tolist()

    def getDistortionCoefficients(self, socket):
        self.calls.append(("getDistortionCoefficients", socket.name))
        return list(self.distortion[socket.name])

    def eepromToJson(self):
        if self.eeprom is not None:
            return self.eeprom
        return {"boardName": self.boardName, "batchName": "", "version": 7}


class Device:
    """A running device. It plays the scripted calibration, messages (`messages`:
    stream name without prefix or with it, to a list of messages) and USB speeds
    (one per `getUsbSpeed` call, the last one repeated)."""

    def __init__(self, pipeline=None, calibration=None, messages=None, usbSpeeds=None):
        self.pipeline = pipeline
        self.calibration = calibration if calibration is not None else CalibrationHandler()
        self.usbSpeeds = list(usbSpeeds) if usbSpeeds else [UsbSpeed.SUPER]
        self.usbSpeedCalls = 0
        self.outputQueues = {}
        self.inputQueues = {}
        # Notified whenever the host takes a message from an output queue.
        self._taken = threading.Condition()
        self.opened = []
        for name, items in (messages or {}).items():
            for message in items:
                self.queue(name).push(message)

    @staticmethod
    def _fullName(name):
        return name if name.startswith("vexolan_") else "vexolan_" + name

    def queue(self, name):
        """The output queue of a stream, made on first use, to push messages into."""
        name = Device._fullName(name)
        if name not in self.outputQueues:
            self.outputQueues[name] = DataOutputQueue(name, self._taken)
        return self.outputQueues[name]

    def readCalibration(self):
        return self.calibration

    def getOutputQueue(self, name, maxSize=16, blocking=True):
        if not isinstance(name, str):
            raise TypeError("queue name must be a str")
        queue = self.queue(name)
        queue.maxSize = maxSize
        queue.blocking = blocking
        self.opened.append(("output", name, maxSize, blocking))
        return queue

    def getInputQueue(self, name, maxSize=16, blocking=True):
        if name not in self.inputQueues:
            self.inputQueues[name] = DataInputQueue(name)
        self.opened.append(("input", name))
        return self.inputQueues[name]

    def getUsbSpeed(self):
        speed = self.usbSpeeds[min(self.usbSpeedCalls, len(self.usbSpeeds) - 1)]
        self.usbSpeedCalls += 1
        return speed

    def play(self, schedule, pace=1.0, ready=None, backlog=None):
        """Streams scripted messages as a running device would: `schedule` holds
        (device time in seconds, stream name, message) items in time order, and a
        thread of its own pushes each into its output queue once as much wall time
        has passed since the first item as device time, divided by `pace` (2.0
        plays twice as fast). With `ready`, a callable of an item's device time, the
        device's clock stands still before an item until `ready` returns true (for
        at most `Playback.READY_WAIT_LIMIT` seconds), so that a starved reader is not
        outrun. With `backlog`, a number of messages, its clock also stands still
        before an item, for as long as it takes, while the item's queue holds that
        many messages the host has not taken: the device waits for its host
        instead of running ahead and overflowing its queues, so that what the host
        receives does not depend on how fast the machine is. Returns the
        `Playback`, which tests join (or `stop`)."""
        playback = Playback(self, schedule, pace, ready, backlog)
        playback.start()
        return playback


class Playback(threading.Thread):
    """The thread of `Device.play`; `pushed` counts the messages played so far."""

    READY_WAIT_LIMIT = 5.0

    def __init__(self, device, schedule, pace, ready=None, backlog=None):
        super().__init__(daemon=True)
        if not pace > 0:
            raise ValueError(f"pace must be positive, got {pace!r}")
        self._device = device
        self._schedule = list(schedule)
        self._pace = pace
        self._ready = ready
        if backlog is not None and not backlog >= 1:
            raise ValueError(f"backlog must be at least 1, got {backlog!r}")
        self._backlog = backlog
        self._halt = threading.Event()
        self.pushed = 0

    def _wait_until_ready(self, seconds):
        """Seconds of wall time spent waiting for `ready`; None when halted."""
        began = time.monotonic()
        while not self._ready(seconds) and time.monotonic() - began < self.READY_WAIT_LIMIT:
            if self._halt.wait(0.005):
                return None
        return time.monotonic() - began

    def _wait_for_room(self, stream):
        """Seconds of wall time spent waiting until the stream's queue holds fewer
        than `backlog` messages; None when halted."""
        began = time.monotonic()
        queue = self._device.queue(stream)
        taken = self._device._taken
        with taken:
            while queue.pending() >= self._backlog:
                if self._halt.is_set():
                    return None
                taken.wait(0.05)
        return time.monotonic() - began

    def run(self):
        if not self._schedule:
            return
        first = self._schedule[0][0]
        start = time.monotonic()
        for seconds, stream, message in self._schedule:
            delay = start + (seconds - first) / self._pace - time.monotonic()
            if delay > 0 and self._halt.wait(delay):
                return
            if self._ready is not None:
                waited = self._wait_until_ready(seconds)
                if waited is None:
                    return
                start += waited
            if self._backlog is not None:
                waited = self._wait_for_room(stream)
                if waited is None:
                    return
                start += waited
            if self._halt.is_set():
                return
            self._device.queue(stream).push(message)
            self.pushed += 1

    def stop(self):
        """Ends the playback early; the messages not yet pushed are never sent."""
        self._halt.set()
