#!/usr/bin/python3
"""Sets every configuration key and every main-program option, one at a time,
to values at and beyond its edges, replays a short generated stereo recording
with SLAM on, and sorts what each run did.

Too long for the test stage (a few thousand runs): run it by hand after
changing a setting's range or the code that reads a setting, from the source
tree, against a built tree:

    python3 test/end_to_end/settings_sweep.py --build build/main [--jobs 4]
        [--timeout 60] [--memory-mb 6144] [--keys cameraTrailLength,maxTracks]
        [--values=-1,0,2000000000,1e30,word] [--report sweep.tsv]

The code behind a feature switch reads its settings only with the switch on:
sweep again with the features on, e.g.
--extra=-useSlam=true,-bundleAdjustment=true,-slamStereoDepth=true,
-undistortImages=true,-meshEnabled=true,-icpEnabled=true,-estimatePointNormals=true,
-stereoDepthPointCloud=true,-uprightRansac=true,-detectImuStationarity=true,
-gyroSpikeFilter=true,-accSpikeFilter=true,-limitHorizontalSpeed=true,
-useFrontEnd=true,-frontEndSmoothing=true,-finalGlobalBa=true,
-finalMultiwayRegistration=true,-aeEnabled=true,-featureDetector=GFTT
(a key that --extra sets is refused as given twice when it is swept).

Each run gets its own working folder (beside an empty "data", so no options
file of the caller's is read), a time limit after which its whole process
group is killed, and a limit on its address space (ulimit -v). Outcomes:
  ok        exit status 0
  refused   exit status 1 with one "Vexolan ERROR:" line
  failed    any other exit status, or exit 1 without the error line
  signal    ended by a signal (a crash or an abort)
  timeout   still running at the time limit
  memory    ran out of its address space (std::bad_alloc)
The report lists every run with its outcome and its first error line; the
summary counts the outcomes and names every run that ended in signal,
timeout, memory or failed. The script exits 1 when there is any of those.

Numbers are tried as -1, 0, 2000000000 and, for float and double keys, 1e30;
every key also gets a word. Aliases set the same fields as their keys and are
not swept again. Keys that name files are given the same values: a word is a
path in the run's own folder.
"""

import argparse
import concurrent.futures
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "codegen"))
import parameter_definitions as definitions  # noqa: E402

OUTCOMES = ["ok", "refused", "failed", "signal", "timeout", "memory"]
BAD_OUTCOMES = {"failed", "signal", "timeout", "memory"}
# Options the sweep sets itself, or that only print the help.
OWN_OPTIONS = {"inputPath", "outputPath"}


def keys_to_sweep():
    """(key, type) of every field of the three groups, then of every option."""
    keys = []
    for group in (definitions.ODOMETRY, definitions.TRACKER, definitions.SLAM):
        keys += [(entry["name"], entry["type"]) for entry in group if entry["kind"] == "field"]
    keys += [(option["name"], option["type"]) for option in definitions.OPTIONS
             if option["name"] not in OWN_OPTIONS]
    return keys


def values_for(kind, values):
    """The values tried for a key of the type: 1e30 only where it is a number."""
    return [v for v in values if v != "1e30" or kind in ("float", "double", "vector<double>")]


def limit_memory(megabytes):
    def apply():
        limit = megabytes * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        # No core files from the crashes this looks for.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return apply


def classify(status, stderr):
    errors = [line for line in stderr.splitlines() if line.startswith("Vexolan ERROR:")]
    if "bad_alloc" in stderr or "Cannot allocate memory" in stderr:
        return "memory"
    if status < 0:
        return "signal"
    if status == 0:
        return "ok"
    if status == 1 and len(errors) == 1:
        return "refused"
    return "failed"


def first_error(stderr):
    lines = stderr.splitlines()
    for line in lines:
        if "ERROR" in line or "Assertion" in line or "terminate" in line or "what():" in line:
            return line.strip()
    return lines[-1].strip() if lines else ""


def run_one(arguments, key, value, timeout, memory_mb):
    with tempfile.TemporaryDirectory(prefix="settings-sweep-") as root:
        os.mkdir(os.path.join(root, "data"))
        folder = os.path.join(root, "run")
        os.mkdir(folder)
        command = arguments + [f"-o={os.path.join(folder, 'outputs.jsonl')}", f"-{key}={value}"]
        start = time.monotonic()
        process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True, errors="replace", start_new_session=True,
                                   preexec_fn=limit_memory(memory_mb))
        try:
            _, stderr = process.communicate(timeout=timeout)
            outcome = classify(process.returncode, stderr)
            detail = first_error(stderr)
            if outcome == "signal":
                detail = f"{signal.Signals(-process.returncode).name}: {detail}"
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            outcome, detail = "timeout", f"still running after {timeout} s"
        return key, value, outcome, detail, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "main"), help="the built tree")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per run")
    parser.add_argument("--memory-mb", type=int, default=6144, help="address-space limit per run")
    parser.add_argument("--keys", default="", help="comma-separated keys to sweep (default: all)")
    parser.add_argument("--values", default="-1,0,2000000000,1e30,word", help="comma-separated values")
    parser.add_argument("--duration", default="2", help="seconds of the generated recording")
    parser.add_argument("--extra", default="-useSlam=true", help="arguments of every run, comma-separated")
    parser.add_argument("--report", default="", help="write every run's outcome to this TSV file")
    options = parser.parse_args()

    # Each run works in a folder of its own, so the programs are named from the root.
    build = os.path.abspath(options.build)
    vexolan = os.path.join(build, "replay", "vexolan")
    generator = os.path.join(build, "tools", "vexolan-generate")
    keys = keys_to_sweep()
    if options.keys:
        wanted = options.keys.split(",")
        unknown = set(wanted) - {k for k, _ in keys}
        if unknown:
            sys.exit("unknown keys: " + ", ".join(sorted(unknown)))
        keys = [(k, t) for k, t in keys if k in wanted]
    values = options.values.split(",")

    with tempfile.TemporaryDirectory(prefix="settings-sweep-recording-") as scratch:
        recording = os.path.join(scratch, "recording")
        subprocess.run([generator, "--threads=3", f"--duration={options.duration}", recording], check=True,
                       stdout=subprocess.DEVNULL)
        arguments = [vexolan, f"-i={recording}"] + [a for a in options.extra.split(",") if a]
        runs = [(key, value) for key, kind in keys for value in values_for(kind, values)]
        print(f"{len(runs)} runs of {len(keys)} keys, {options.jobs} at a time", file=sys.stderr)
        results = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
            futures = [pool.submit(run_one, arguments, key, value, options.timeout, options.memory_mb)
                       for key, value in runs]
            for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
                result = future.result()
                results.append(result)
                if result[2] in BAD_OUTCOMES:
                    print(f"[{done}/{len(runs)}] -{result[0]}={result[1]}: {result[2]}: {result[3]}",
                          file=sys.stderr, flush=True)

    order = {run: i for i, run in enumerate(runs)}
    results.sort(key=lambda r: order[(r[0], r[1])])
    if options.report:
        with open(options.report, "w", encoding="utf-8") as report:
            report.write("key\tvalue\toutcome\tseconds\tdetail\n")
            for key, value, outcome, detail, seconds in results:
                report.write(f"{key}\t{value}\t{outcome}\t{seconds:.1f}\t{detail}\n")
    counts = {outcome: 0 for outcome in OUTCOMES}
    for result in results:
        counts[result[2]] += 1
    bad = [r for r in results if r[2] in BAD_OUTCOMES]
    for key, value, outcome, detail, _ in bad:
        print(f"-{key}={value}: {outcome}: {detail}")
    print(", ".join(f"{counts[o]} {o}" for o in OUTCOMES))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
