#!/usr/bin/python3
"""Replays a recording through the main program as fast as it can and reports
how fast and how accurately it ran.

The main program runs as `vexolan -i=<recording> -o=<outputs>` (plus any engine
arguments), started from an argument vector, never through a shell. While it
runs, its output file is followed to show progress; when it ends, its pose
outputs are compared with the recording's ground truth (see
evaluate_trajectory.py) and one summary line gives the frames the program says
it replayed, the speed relative to real time and the trajectory errors.

A request to stop (Ctrl-C, SIGTERM, a closed terminal's SIGHUP) is passed on
to the program, which then ends whole, its map and files saved; the script shows
what the program printed and exits as a process that the signal ended would
(130, 143, 129), without a summary. Only a second request, more than a second
after the first, ends the program at once.

The signals on which the program ends at once (a terminal's Ctrl-\\, which is
SIGQUIT, and SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU) are passed on as well, rather
than ending the script alone: the program removes the partial files of its saves
and says so, and the script shows that and exits as the signal would end a
process (131 for SIGQUIT).

A save given among the engine arguments as a descriptor's name (-mapSavePath,
-keyFrameOutputPath or -meshOutputPath as /dev/stdout, /dev/fd/N or
/proc/self/fd/N, by any spelling that leads there, such as //dev/fd/N or a link
to it) goes where it would go without the script: the descriptor is
passed on to the program, the standard output as the program's own, and the
summary then goes to standard error so that the save is all the stream holds.
Refused before the run, naming the key, are a save to a descriptor the script
was not given, to the standard error, which the script keeps to show the
program's messages after the run, and to the standard input, which the program
does not share (it reads /dev/null); and the pose outputs (--output, or an -o
among the engine arguments) as a descriptor's name, since the script reads them
back to follow and evaluate the run.

A stop request while the script loads its modules (numpy takes a good part
of a second) ends it at once with one line that says so, and the same status
(130, 143, 129); so does a Ctrl-C at any other moment outside a run.

Usable as a module: `recording_info`, `replay` and `summary_line`.
"""

# Taken before anything else is loaded. Raised in the middle of an import, the
# interpreter's KeyboardInterrupt leaves tracebacks and a module's own advice
# about its install, and SIGTERM or SIGHUP would end the script without a word.
# Nothing has been started or written yet, so the script can end at once. The
# C module behind `signal` is used, as loading `signal` itself takes a while.
import os  # noqa: E402  (loaded with the interpreter already)
import _signal  # noqa: E402

_LOADING_SIGNAL_NAMES = {_signal.SIGINT: "SIGINT", _signal.SIGTERM: "SIGTERM", _signal.SIGHUP: "SIGHUP"}


def _interrupted_while_loading(number, frame):
    try:
        os.write(2, f"run_recording: interrupted by {_LOADING_SIGNAL_NAMES[number]} while loading its "
                    "modules\n".encode())
    except OSError:
        pass
    os._exit(128 + number)


# Only as the script: loaded as a module, its caller's handlers stay. A signal
# that whoever started the script ignores stays ignored, as later.
_HANDLERS_BEFORE_LOADING = {}
if __name__ == "__main__":
    _HANDLERS_BEFORE_LOADING = {number: _signal.signal(number, _interrupted_while_loading)
                                for number in _LOADING_SIGNAL_NAMES if _signal.getsignal(number) != _signal.SIG_IGN}

import argparse  # noqa: E402
import re  # noqa: E402
import signal  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate_trajectory  # noqa: E402  (the sibling tool)

# Loaded: a Ctrl-C is the interpreter's KeyboardInterrupt again, which main
# turns into the same line and status, and a run passes the requests on.
for _number, _handler in _HANDLERS_BEFORE_LOADING.items():
    signal.signal(_number, _handler)


class RunError(Exception):
    """A recording or a run that cannot be reported on; the message says why."""


class RecordingInfo:
    """What a recording holds: its frame times and the time span of its lines."""

    def __init__(self, frame_times, first_time, last_time, ground_truth=True):
        self.frame_times = frame_times
        self.first_time = first_time
        self.last_time = last_time
        # Whether it has "groundTruth" lines to evaluate the poses against.
        self.ground_truth = ground_truth

    @property
    def duration(self):
        return self.last_time - self.first_time


def recording_info(recording):
    """Frame times and time span of the recording folder's data.jsonl."""
    path = os.path.join(recording, "data.jsonl")
    # Opening a FIFO would wait for a writer, and the run reads the file again.
    try:
        if stat.S_ISFIFO(os.stat(path).st_mode):
            raise RunError(f"cannot read {path}: it is a FIFO, and only a file can be read here")
    except OSError:
        pass
    frame_times = []
    first_time = last_time = None
    ground_truth = False
    try:
        with open(path, encoding="utf-8") as file:
            for line in file:
                if not ground_truth and '"groundTruth"' in line:
                    ground_truth = True
                # Times are the last key of every line (keys are sorted), so only
                # frame lines, which are few, need a full parse.
                match = re.search(r'"time":\s*(-?[0-9.eE+-]+)\}\s*$', line)
                if not match:
                    continue
                moment = float(match.group(1))
                if first_time is None:
                    first_time = moment
                last_time = moment
                if '"frames"' in line:
                    frame_times.append(moment)
    except OSError as error:
        raise RunError(f"cannot read {path}: {error.strerror}") from None
    if first_time is None:
        raise RunError(f"{path}: no timed line")
    return RecordingInfo(frame_times, first_time, last_time, ground_truth)


class Progress:
    """Follows the growing output file and reports the replayed share."""

    def __init__(self, path, info, stream):
        self.path = path
        self.info = info
        self.stream = stream
        self.offset = 0
        self.pending = b""
        self.lines = 0
        self.first_time = None
        self.last_time = None
        self.interactive = stream is not None and stream.isatty()
        self.next_plain_report = 0.0

    def poll(self, elapsed, final=False):
        try:
            with open(self.path, "rb") as file:
                file.seek(self.offset)
                chunk = file.read()
        except OSError:
            chunk = b""
        self.offset += len(chunk)
        lines = (self.pending + chunk).split(b"\n")
        self.pending = lines.pop()
        for line in lines:
            if not line.strip():
                continue
            self.lines += 1
            match = re.search(rb'"time":\s*(-?[0-9.eE+-]+)', line)
            if match:
                self.last_time = float(match.group(1))
                if self.first_time is None:
                    self.first_time = self.last_time
        self._show(elapsed, final)

    def _show(self, elapsed, final):
        if self.stream is None:
            return
        try:
            self._write(elapsed, final)
        except OSError:
            # A closed terminal or reader: the run goes on without progress.
            self.stream = None

    def _write(self, elapsed, final):
        if not self.interactive and not final and elapsed < self.next_plain_report:
            return
        self.next_plain_report = elapsed + 5.0
        replayed = 0.0
        if self.last_time is not None:
            replayed = max(0.0, self.last_time - self.info.first_time)
        share = 100.0 * min(1.0, replayed / self.info.duration) if self.info.duration > 0 else 100.0
        speed = replayed / elapsed if elapsed > 0 else 0.0
        text = (f"Replaying: {self.lines} outputs of {len(self.info.frame_times)} frames, "
                f"{share:5.1f} %, {speed:.2f}x real time, {elapsed:.1f} s")
        if self.interactive:
            self.stream.write("\r" + text + ("\n" if final else ""))
        else:
            self.stream.write(text + "\n")
        self.stream.flush()


# The closing line of the main program on standard error, with its own count of
# the frames it replayed: frames it dropped (a picture missing or damaged, a
# video cut short) are not among them.
REPLAYED_LINE = re.compile(r"^Replayed [0-9]+ lines, ([0-9]+) frames in ", re.MULTILINE)


def replayed_frames(stderr):
    """The frames the program says it replayed; None when it did not say."""
    found = REPLAYED_LINE.findall(stderr)
    return int(found[-1]) if found else None


class RunResult:
    """How a run of the main program ended."""

    def __init__(self, status, seconds, output_count, first_time, stderr, interrupted_by=None):
        # Exit status; minus the signal number when a signal ended it.
        self.status = status
        self.seconds = seconds
        # Pose outputs written, and the time of the first one (None without any).
        self.output_count = output_count
        self.first_time = first_time
        self.stderr = stderr
        # The signal that interrupted the run: the first that ends the program at
        # once when one came, else the first request to stop; None without either.
        self.interrupted_by = interrupted_by
        # The frames the program says it replayed (None when it did not say).
        self.frames_replayed = replayed_frames(stderr)


# Signals that ask a run to stop: Ctrl-C, kill or timeout, and a closed terminal.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# The main program takes signals that follow its first within this time as the
# same request, so a Ctrl-C that reaches it both directly and through the
# script is one request.
SAME_REQUEST_SECONDS = 1.0
# How long the program may take to end after a second request before it is killed.
SECOND_REQUEST_GRACE_SECONDS = 10.0
# Signals on which the program ends at once (a terminal's Ctrl-\, the user
# signals, an alarm, a processor-time limit), removing the partial files of its
# saves and saying so. Their default action would end the script alone, the
# program's line unshown, or leave the program running on unsupervised.
ENDING_SIGNALS = (signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU)


class StopRequests:
    """While a run goes, passes the stop signals that reach the script on to the
    program. On the first the program ends whole; signals within a second of it
    are the same request and are not passed on again. A later one is a second
    request, which the program's own rule turns into an end at once; only a
    program that still does not end is killed. The first ending signal is
    passed on too, whenever it comes, and the program ends at once by it; later
    ones are not, so that the program says once how it ended (a terminal's
    Ctrl-\\ reaches it directly too, and two copies of one signal merge into one
    while its handler runs). A program still running ten seconds after an
    ending signal is killed, as after a second request. Handlers are only set
    on the main thread, and a signal that whoever started the script ignores
    stays ignored, as the program keeps it."""

    def __init__(self):
        self.process = None
        self.first = None
        self.first_seconds = None
        self.ending = None
        # When the program was first asked to end at once: by a second request or an ending signal.
        self.at_once_seconds = None
        self.previous = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for numbers, handler in ((STOP_SIGNALS, self._on_signal), (ENDING_SIGNALS, self._on_ending_signal)):
                for number in numbers:
                    if signal.getsignal(number) in (signal.SIG_IGN, None):
                        continue
                    self.previous[number] = signal.signal(number, handler)
        return self

    def __exit__(self, *exception):
        for number, previous in self.previous.items():
            signal.signal(number, previous)
        return False

    def started(self, process):
        self.process = process
        # Signals that came while the program was being started.
        for number in (self.first, self.ending):
            if number is not None:
                self._pass_on(number)

    @property
    def interrupted_by(self):
        # The program ends by an ending signal even after a request to stop.
        return self.ending if self.ending is not None else self.first

    def kill_due(self):
        return (self.at_once_seconds is not None
                and time.monotonic() - self.at_once_seconds > SECOND_REQUEST_GRACE_SECONDS)

    def _on_signal(self, number, frame):
        now = time.monotonic()
        if self.first is None:
            self.first = signal.Signals(number)
            self.first_seconds = now
        elif now - self.first_seconds <= SAME_REQUEST_SECONDS:
            return
        elif self.at_once_seconds is None:
            self.at_once_seconds = now
        self._pass_on(number)

    def _on_ending_signal(self, number, frame):
        if self.ending is not None:
            return
        self.ending = signal.Signals(number)
        if self.at_once_seconds is None:
            self.at_once_seconds = time.monotonic()
        self._pass_on(number)

    def _pass_on(self, number):
        # The program may have had the signal itself (a terminal's Ctrl-C reaches
        # the whole process group); it takes this one as the same request then.
        if self.process is not None:
            self.process.send_signal(number)


def replay(executable, recording, outputs, engine_arguments=(), progress_stream=None, timeout=None, cwd=None,
           save_descriptors=()):
    """Runs the main program on `recording`, writing its outputs to `outputs`.
    What the program prints is captured (and echoed to `progress_stream` after
    the run when one is given). The caller's descriptors in `save_descriptors`
    (see save_descriptors), which saves among the engine arguments name, are
    passed on: 1 as the program's standard output, the others by number. A
    stop or ending signal that reaches the caller meanwhile is passed on to the
    program (see StopRequests), which is waited for.
    Raises RunError when the program does not end within `timeout` seconds (it
    is killed first)."""
    info = recording_info(recording)
    command = [executable, f"-i={recording}", f"-o={outputs}", *engine_arguments]
    if os.path.exists(outputs):
        os.remove(outputs)
    progress = Progress(outputs, info, progress_stream)
    with tempfile.TemporaryFile() as errors, StopRequests() as requests:
        start = time.monotonic()
        # The program stays in the caller's process group, so that a closed
        # terminal and whatever wraps the caller still reach it.
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=1 if 1 in save_descriptors else errors,
                                   stderr=errors, cwd=cwd, pass_fds=[n for n in save_descriptors if n > 2])
        try:
            requests.started(process)
            while True:
                try:
                    status = process.wait(timeout=0.25)
                    break
                except subprocess.TimeoutExpired:
                    elapsed = time.monotonic() - start
                    if timeout is not None and elapsed > timeout:
                        process.kill()
                        process.wait()
                        raise RunError(f"{os.path.basename(executable)} did not end within {timeout:g} s") from None
                    if requests.kill_due():
                        process.kill()
                    progress.poll(elapsed)
        except BaseException:
            if process.poll() is None:
                process.kill()
                process.wait()
            raise
        seconds = time.monotonic() - start
        progress.poll(seconds, final=True)
        errors.seek(0)
        stderr = errors.read().decode("utf-8", errors="replace")
    if progress_stream is not None and stderr:
        try:
            progress_stream.write(stderr if stderr.endswith("\n") else stderr + "\n")
            progress_stream.flush()
        except OSError:
            pass
    return RunResult(status, seconds, progress.lines, progress.first_time, stderr, requests.interrupted_by)


# Engine arguments that name a file the program saves, and those that name its
# pose outputs, which the script gives it itself.
SAVE_KEYS = ("mapSavePath", "keyFrameOutputPath", "meshOutputPath")
OUTPUT_KEYS = ("o", "outputPath")


# As many links as the system follows in one path.
MAX_LINK_STEPS = 40


def _is_own_descriptor_folder(folder):
    """Whether the folder, as the system names it, is the descriptor folder of
    this process or of one of its threads (/proc/<pid>/fd, /proc/<pid>/task/<tid>/fd)."""
    if os.path.basename(folder) != "fd":
        return False
    try:
        with open(os.path.join(os.path.dirname(folder), "status"), encoding="ascii", errors="replace") as status:
            for line in status:
                if line.startswith("Tgid:"):
                    return line.split()[1:2] == [str(os.getpid())]
    except OSError:
        pass
    return False


def descriptor_entry(path):
    """The name of the entry in the script's own descriptor folder that the
    path leads to, its folders and links followed as the system follows them up
    to that entry: "3" for /dev/fd/3, //dev/fd/3, /proc/thread-self/fd/3 or a
    link to one of these, "1" for /dev/stdout, "x" for /dev/fd/x; None for any
    other path (/dev/fd/, /dev/fd/1/x, another process's /proc/<pid>/fd/3)."""
    current = path
    for _ in range(MAX_LINK_STEPS + 1):
        name = current.rpartition("/")[2]
        # A path that ends in "/", "." or ".." names a folder.
        if name in ("", ".", ".."):
            return None
        try:
            # Opened as a path, its own link not followed: the system resolves the folders.
            entry = os.open(current, os.O_PATH | os.O_NOFOLLOW)
        except OSError:
            # A name in the descriptor folder that no descriptor has.
            folder = _place(os.path.dirname(current) or ("/" if current.startswith("/") else "."), os.O_DIRECTORY)
            return name if folder is not None and _is_own_descriptor_folder(folder) else None
        try:
            if not stat.S_ISLNK(os.fstat(entry).st_mode):
                return None
            place = os.readlink(f"/proc/self/fd/{entry}")
            text = os.readlink("", dir_fd=entry)
        except OSError:
            return None
        finally:
            os.close(entry)
        if _is_own_descriptor_folder(os.path.dirname(place)):
            return os.path.basename(place)
        # Any other link (/dev/stdout, one of the user's own) is followed, from its own folder.
        current = text if text.startswith("/") else os.path.join(os.path.dirname(place), text)
    return None


def _place(path, flags):
    """The path by which the system knows what the path names; None when nothing is there."""
    try:
        entry = os.open(path, os.O_PATH | flags)
    except OSError:
        return None
    try:
        return os.readlink(f"/proc/self/fd/{entry}")
    except OSError:
        return None
    finally:
        os.close(entry)


def named_descriptor(path):
    """The descriptor that a path names as one of the process's own, as the
    main program reads it (see descriptor_entry): 0 for /dev/stdin, 1 for
    /dev/stdout, 2 for /dev/stderr, N for /dev/fd/N by any spelling; None for
    any other path, and for such a name whose text is no descriptor number,
    which the program refuses itself."""
    text = descriptor_entry(path)
    # The system reads descriptor numbers without a sign or leading zeros.
    if text is None or not re.fullmatch(r"0|[1-9][0-9]{0,9}", text) or int(text) >= 2 ** 31:
        return None
    return int(text)


def _is_open(descriptor):
    try:
        os.fstat(descriptor)
    except OSError:
        return False
    return True


def save_descriptors(engine_arguments, output=None):
    """The descriptors that saves among the engine arguments name, to be passed
    on to the program. To be asked before the script opens any file, so that a
    descriptor the script was not given is not taken for one of its own files.
    Raises RunError for a save that cannot go where it would go without the
    script, and for `output` or an -o given as a descriptor's name."""
    if output is not None and named_descriptor(output) is not None:
        raise RunError(f"--output: cannot write {output}: the script reads the pose outputs back to follow and "
                       "evaluate the run, so they need a file")
    numbers = set()
    for argument in engine_arguments:
        key, _, path = argument.lstrip("-").partition("=")
        number = named_descriptor(path)
        if number is None:
            continue
        if key in OUTPUT_KEYS:
            raise RunError(f"-{key}: cannot write {path}: the script gives the program -o itself and reads the pose "
                           "outputs back to follow and evaluate the run; --output keeps them in a file")
        if key not in SAVE_KEYS:
            continue
        if number == 0:
            raise RunError(f"{key}: cannot write {path}: the program's standard input is /dev/null under the script")
        if number == 2:
            raise RunError(f"{key}: cannot write {path}: the script keeps the program's standard error to show its "
                           "messages after the run")
        if not _is_open(number):
            raise RunError(f"{key}: cannot write {path}: it is not open for writing")
        numbers.add(number)
    return sorted(numbers)


def describe_status(status):
    if status >= 0:
        return f"exit status {status}"
    try:
        return f"signal {signal.Signals(-status).name}"
    except ValueError:
        return f"signal {-status}"


def summary_line(info, result, figures):
    """The one-line summary of a successful run and its evaluation; figures is
    None for a recording without ground truth. The frames are those the program
    says it replayed; without its count the summary gives none."""
    speed = info.duration / result.seconds if result.seconds > 0 else float("inf")
    # The program's own count: the recording may list frames that it could not replay.
    frames = "" if result.frames_replayed is None else f"{result.frames_replayed} frames "
    parts = [
        f"{frames}replayed in {result.seconds:.2f} s ({speed:.2f}x real time), "
        f"{result.output_count} poses from {result.first_time:.2f} s",
    ]
    if figures is None:
        return "Summary: " + "; ".join(parts + ["no ground truth to evaluate against"])
    parts.append(f"ATE {figures['ate_rmse']:.4f} m")
    for length, (translation, rotation, count) in figures["rpe"].items():
        if count == 0:
            parts.append(f"RPE {length:g} m: none")
        else:
            parts.append(f"RPE {length:g} m: {translation:.4f} m, {rotation:.3f} deg")
    return "Summary: " + "; ".join(parts)


def _tell(text):
    """A message on standard error, which a closed terminal may no longer take."""
    try:
        print(text, file=sys.stderr)
    except OSError:
        pass


def _run_one(arguments, progress_stream):
    info = recording_info(arguments.recording)
    output = arguments.output or os.path.join(tempfile.gettempdir(), f"vexolan-outputs-{os.getpid()}.jsonl")
    try:
        return _report(arguments, info, output, replay(arguments.vexolan, arguments.recording, output,
                                                       arguments.engine_arguments, progress_stream=progress_stream,
                                                       save_descriptors=arguments.save_descriptors))
    finally:
        if not arguments.output and os.path.exists(output):
            os.remove(output)


def _report(arguments, info, output, result):
    program = os.path.basename(arguments.vexolan)
    # A program that failed on its own account (a file it could not write) is a
    # failure even when it was asked to stop; otherwise its lines say how the
    # interrupted run ended, and an interrupted run is not evaluated.
    failed = 0 < result.status < 128
    if result.interrupted_by is not None and not failed:
        _tell(f"run_recording: interrupted by {result.interrupted_by.name} after {result.output_count} outputs; "
              f"{program} ended with {describe_status(result.status)}")
        return 128 + result.interrupted_by
    if result.status != 0:
        _tell(f"run_recording: {program} failed ({describe_status(result.status)}) "
              f"after {result.output_count} outputs")
        return 1
    if result.output_count == 0:
        _tell(f"run_recording: {program} ended without a pose output")
        return 1
    try:
        figures = evaluate_trajectory.evaluate(output, arguments.recording) if info.ground_truth else None
    except (OSError, evaluate_trajectory.TrajectoryError) as error:
        _tell(f"run_recording: cannot evaluate the outputs: {error}")
        return 1
    # A save to the standard output is all that stream holds, as without the script.
    print(summary_line(info, result, figures), file=sys.stderr if 1 in arguments.save_descriptors else sys.stdout)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(
        allow_abbrev=False,
        description="Replay a recording through the main program and report its speed and trajectory error.")
    parser.add_argument("--vexolan", required=True, help="the main program")
    parser.add_argument("--output", help="keep the pose outputs in this file")
    parser.add_argument("recording", help="recording folder with data.jsonl and \"groundTruth\" lines")
    if argv is None:
        argv = sys.argv[1:]
    engine_arguments = []
    if "--" in argv:
        split = argv.index("--")
        argv, engine_arguments = argv[:split], argv[split + 1:]
    arguments = parser.parse_args(argv)
    arguments.engine_arguments = engine_arguments
    try:
        arguments.save_descriptors = save_descriptors(engine_arguments, arguments.output)
        return _run_one(arguments, sys.stderr)
    except RunError as error:
        print(f"run_recording: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        _tell("run_recording: interrupted by SIGINT")
        return 130


if __name__ == "__main__":
    sys.exit(main())
