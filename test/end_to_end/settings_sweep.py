#!/usr/bin/python3
"""Sets configuration keys and main-program options, one at a time, to values
at and beyond their edges, replays a short generated stereo recording that
makes key frames, with one feature set on at a time, and sorts what each run
did.

Too long for the test stage (thousands of runs, a few hours): run it by hand
after changing a setting's range or the code that reads a setting, from the
source tree, against a built tree:

    python3 test/end_to_end/settings_sweep.py --build build/main [--jobs 2]
        [--feature-set slam,icp] [--timeout 60] [--memory-mb 6144]
        [--keys cameraTrailLength,maxTracks] [--values=-1,0,2000000000,1e30,word]
        [--report sweep.tsv]

The code behind a feature switch reads its settings only with the switch on,
and SLAM's code (ORB, ICP, mesh, bundle adjustment, loop closure) runs only
once a key frame is made, so each feature set is a set of arguments under
which its code runs on the recording, and the keys swept with it are those
its code reads (see FEATURE_SETS):
  settings    every key of the three groups and every option, SLAM on
  slam        SLAM with the map saved
  icp         ICP with point normals on stereo depth
  mesh        the mesh built from stereo depth and written out
  ba          bundle adjustment and the final optimisations, map saved
  map         a map saved by a plain SLAM run, loaded with fixedMap
  live-map    filter updates from the live map
  april-tags  AprilTag detection with a tag size (the recording shows no
              tag, so detection runs on every key frame and finds none)
  presets     every preset and device preset, one run each
Before its sweep each feature set replays the recording once with no key
swept (its plain run); the sweep of the set stops when that run does not end
with exit status 0, makes no key frame, or does not write the files the
feature writes. --extra adds arguments to every run of every set; a key that
a set's arguments give is given only once, as the swept value, when swept.

Each run gets its own working folder (beside an empty "data", so no options
file of the caller's is read), a time limit after which its whole process
group is killed, and a limit on its address space (ulimit -v). Outcomes:
  ok        exit status 0
  refused   exit status 1 with one "Vexolan ERROR:" line, before any output
  failed    exit status 1 with one "Vexolan ERROR:" line after outputs were
            written: an end, not an abort; any other exit status, or exit 1
            without exactly one error line, is failed too and counts as bad
  signal    ended by a signal (a crash or an abort)
  timeout   still running at the time limit
  memory    ran out of its address space (std::bad_alloc)
The report lists every run with its outcome and its first error line. The
closing note gives, per feature set, its runs, the key frames of its plain
run and the count of each outcome, then every run that failed and every run
that ended in signal, timeout or memory, with its command line. The script
exits 1 when a plain run fails its check or a run ended badly.

Numbers are tried as -1, 0, 2000000000 and, for float and double keys, 1e30;
every key also gets a word. Aliases set the same fields as their keys and are
not swept again. Keys that name files are given the same values: a word is a
path in the run's own folder.
"""

import argparse
import concurrent.futures
import os
import resource
import shlex
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "codegen"))
import parameter_definitions as definitions  # noqa: E402

OUTCOMES = ["ok", "refused", "failed", "signal", "timeout", "memory"]
BAD_OUTCOMES = {"signal", "timeout", "memory"}
# Options the sweep sets itself, or that only print the help.
OWN_OPTIONS = {"inputPath", "outputPath"}
KEY_FRAMES = "key_frames.jsonl"
SLAM_ON = ["-useSlam=true", f"-keyFrameOutputPath={KEY_FRAMES}"]
STEREO_DEPTH = ["slamStereoDepth", "undistortImages", "stereoDepthPointCloud"]
# arguments: of every run of the set ({map} is the file the map set loads);
# groups: whose keys are swept; keys: swept besides; products: files that the
# plain run must write in its folder; presets: one run per preset instead.
FEATURE_SETS = {
    "settings": {"arguments": SLAM_ON, "groups": ["ODOMETRY", "TRACKER", "SLAM", "OPTIONS"]},
    "slam": {"arguments": SLAM_ON + ["-mapSavePath=map.bin"], "groups": ["SLAM"], "products": ["map.bin"]},
    "icp": {"arguments": SLAM_ON + ["-icpEnabled=true", "-pointCloudNormalsEnabled=true",
                                    "-slamStereoDepth=true", "-undistortImages=true"],
            "groups": ["SLAM"], "keys": STEREO_DEPTH + ["estimatePointNormals", "normalRadius", "normalMaxDistance"]},
    "mesh": {"arguments": SLAM_ON + ["-meshEnabled=true", "-slamStereoDepth=true", "-undistortImages=true",
                                     "-meshOutputPath=mesh.obj"],
             "groups": ["SLAM"], "keys": STEREO_DEPTH, "products": ["mesh.obj"]},
    "ba": {"arguments": SLAM_ON + ["-bundleAdjustment=true", "-finalGlobalBa=true",
                                   "-finalMultiwayRegistration=true", "-mapSavePath=map.bin"],
           "groups": ["SLAM"], "products": ["map.bin"]},
    "map": {"arguments": SLAM_ON + ["-fixedMap=true", "-mapLoadPath={map}"], "groups": ["SLAM"]},
    "live-map": {"arguments": SLAM_ON + ["-vioUpdatesFromLiveMap=true"], "groups": ["SLAM"]},
    "april-tags": {"arguments": SLAM_ON + ["-aprilTagEnabled=true", "-aprilTagSize=0.1"], "groups": ["SLAM"]},
    "presets": {"arguments": SLAM_ON, "presets": True},
}


def entries_of(group):
    if group == "OPTIONS":
        return [option for option in definitions.OPTIONS if option["name"] not in OWN_OPTIONS]
    return [entry for entry in getattr(definitions, group) if entry["kind"] == "field"]


def all_entries():
    entries = {}
    for group in ("ODOMETRY", "TRACKER", "SLAM", "OPTIONS"):
        for entry in entries_of(group):
            entries.setdefault(entry["name"], entry)
    return entries


def entries_to_sweep(feature):
    """The entries of the set's groups, then the keys it names besides."""
    entries, seen = [], set()
    for entry in [e for group in feature.get("groups", []) for e in entries_of(group)] + \
            [all_entries()[name] for name in feature.get("keys", [])]:
        if entry["name"] not in seen:
            seen.add(entry["name"])
            entries.append(entry)
    return entries


def values_for(entry, values):
    """The values tried for a key: 1e30 only where it is a number; a field's
    switch also gets the value other than its default, and an enumeration each
    of its other values, so that the code behind them runs too."""
    tried = [v for v in values if v != "1e30" or entry["type"] in ("float", "double", "vector<double>")]
    if entry.get("kind") == "field":
        if entry["type"] == "bool":
            tried.append("false" if entry["default"] == "true" else "true")
        elif entry["type"] == "enum":
            tried += [v for v in entry["values"] if v != entry["default"]]
    return tried


def runs_of(feature, values, wanted):
    if feature.get("presets"):
        names = [p["name"] for p in definitions.PRESETS + definitions.DEVICE_PRESETS]
        return [("parameterSets", name) for name in names if not wanted or "parameterSets" in wanted]
    entries = [e for e in entries_to_sweep(feature) if not wanted or e["name"] in wanted]
    return [(e["name"], value) for e in entries for value in values_for(e, values)]


def limit_memory(megabytes):
    def apply():
        limit = megabytes * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        # No core files from the crashes this looks for.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return apply


def classify(status, stderr, made_output):
    errors = [line for line in stderr.splitlines() if line.startswith("Vexolan ERROR:")]
    if "bad_alloc" in stderr or "Cannot allocate memory" in stderr:
        return "memory"
    if status < 0:
        return "signal"
    if status == 0:
        return "ok"
    if status == 1 and len(errors) == 1 and not made_output:
        return "refused"
    return "failed"


def clean_failure(status, stderr):
    """A failed run that ended as a mistake in its input should: exit 1, one error line."""
    return status == 1 and sum(line.startswith("Vexolan ERROR:") for line in stderr.splitlines()) == 1


def first_error(stderr):
    lines = stderr.splitlines()
    for line in lines:
        if "ERROR" in line or "Assertion" in line or "terminate" in line or "what():" in line:
            return line.strip()
    return lines[-1].strip() if lines else ""


def command_of(arguments, key, value):
    """The run's arguments, a swept key given once, as its value."""
    if key is None:
        return list(arguments)
    return [a for a in arguments if not a.startswith(f"-{key}=")] + [f"-{key}={value}"]


def run_one(command, timeout, memory_mb, products=()):
    """Runs the command in a folder of its own; returns (outcome, detail, seconds,
    key frames written, products missing, clean) where clean tells a failed run
    that ended as a mistake in its input should."""
    with tempfile.TemporaryDirectory(prefix="settings-sweep-") as root:
        os.mkdir(os.path.join(root, "data"))
        folder = os.path.join(root, "run")
        os.mkdir(folder)
        output = os.path.join(folder, "outputs.jsonl")
        start = time.monotonic()
        process = subprocess.Popen(command + [f"-o={output}"], cwd=folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace",
                                   start_new_session=True, preexec_fn=limit_memory(memory_mb))
        clean = False
        try:
            _, stderr = process.communicate(timeout=timeout)
            made_output = os.path.exists(output) and os.path.getsize(output) > 0
            outcome = classify(process.returncode, stderr, made_output)
            clean = clean_failure(process.returncode, stderr)
            detail = first_error(stderr)
            if outcome == "signal":
                detail = f"{signal.Signals(-process.returncode).name}: {detail}"
            elif outcome == "failed" and not clean:
                detail = f"exit status {process.returncode}: {detail}"
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            outcome, detail = "timeout", f"still running after {timeout} s"
        seconds = time.monotonic() - start
        key_frames = os.path.join(folder, KEY_FRAMES)
        count = 0
        if os.path.exists(key_frames):
            with open(key_frames, encoding="utf-8") as lines:
                count = sum(1 for line in lines if line.strip())
        missing = [p for p in products if not os.path.exists(os.path.join(folder, p))]
        return outcome, detail, seconds, count, missing, clean


def shown(command, recording, build):
    """The command line as a person reruns it: programs and the recording by name."""
    text = shlex.join(command)
    return text.replace(os.path.join(build, "replay", "vexolan"), "vexolan").replace(recording, "REC")


def sweep_feature(name, feature, context, options, values, wanted):
    """Checks the set's plain run and sweeps its keys; returns its summary."""
    arguments = [context["vexolan"], f"-i={context['recording']}"] + \
        [a.replace("{map}", context.get("map", "")) for a in feature["arguments"]] + context["extra"]
    plain = run_one(arguments, options.timeout, options.memory_mb, feature.get("products", []))
    summary = {"name": name, "key_frames": plain[3], "results": [], "problem": ""}
    if plain[0] != "ok":
        summary["problem"] = f"plain run ended {plain[0]}: {plain[1]}"
    elif plain[3] == 0:
        summary["problem"] = "plain run made no key frame"
    elif plain[4]:
        summary["problem"] = "plain run wrote no " + ", ".join(plain[4])
    print(f"{name}: plain run {plain[0]}, {plain[3]} key frames, {plain[2]:.1f} s"
          + (f": {summary['problem']}" if summary["problem"] else ""), file=sys.stderr, flush=True)
    if summary["problem"]:
        return summary
    runs = runs_of(feature, values, wanted)
    print(f"{name}: {len(runs)} runs, {options.jobs} at a time", file=sys.stderr, flush=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
        futures = {pool.submit(run_one, command_of(arguments, key, value), options.timeout, options.memory_mb):
                   (key, value) for key, value in runs}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            key, value = futures[future]
            outcome, detail, seconds, _, _, clean = future.result()
            command = shown(command_of(arguments, key, value), context["recording"], context["build"])
            summary["results"].append((key, value, outcome, detail, seconds, clean, command))
            if outcome in BAD_OUTCOMES or outcome == "failed":
                print(f"[{name} {done}/{len(runs)}] -{key}={value}: {outcome}: {detail}",
                      file=sys.stderr, flush=True)
    order = {run: i for i, run in enumerate(runs)}
    summary["results"].sort(key=lambda r: order[(r[0], r[1])])
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "main"), help="the built tree")
    parser.add_argument("--feature-set", default=",".join(FEATURE_SETS),
                        help="comma-separated feature sets to sweep (default: all): " + ", ".join(FEATURE_SETS))
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per run")
    parser.add_argument("--memory-mb", type=int, default=6144, help="address-space limit per run")
    parser.add_argument("--keys", default="", help="comma-separated keys to sweep (default: the feature set's)")
    parser.add_argument("--values", default="-1,0,2000000000,1e30,word", help="comma-separated values")
    parser.add_argument("--duration", default="6", help="seconds of the generated recording")
    parser.add_argument("--extra", default="", help="arguments of every run, comma-separated")
    parser.add_argument("--report", default="", help="write every run's outcome to this TSV file")
    options = parser.parse_args()

    names = options.feature_set.split(",")
    unknown = set(names) - set(FEATURE_SETS)
    if unknown:
        sys.exit("unknown feature sets: " + ", ".join(sorted(unknown)))
    wanted = set(options.keys.split(",")) if options.keys else set()
    unknown = wanted - set(all_entries()) - {"parameterSets"}
    if unknown:
        sys.exit("unknown keys: " + ", ".join(sorted(unknown)))
    values = options.values.split(",")

    # Each run works in a folder of its own, so the programs are named from the root.
    build = os.path.abspath(options.build)
    context = {"build": build, "vexolan": os.path.join(build, "replay", "vexolan"),
               "extra": [a for a in options.extra.split(",") if a]}
    generator = os.path.join(build, "tools", "vexolan-generate")
    # The rig moves from the first frame, so that key frames are made within seconds.
    generate = ["--duration=" + options.duration, "--still-seconds=0", "--threads=3"]
    summaries = []
    with tempfile.TemporaryDirectory(prefix="settings-sweep-recording-") as scratch:
        context["recording"] = os.path.join(scratch, "recording")
        subprocess.run([generator] + generate + [context["recording"]], check=True, stdout=subprocess.DEVNULL)
        if "map" in names:
            # The map that the map set loads, saved by a plain SLAM run.
            context["map"] = os.path.join(scratch, "map.bin")
            subprocess.run([context["vexolan"], f"-i={context['recording']}", "-o=" + os.devnull, "-useSlam=true",
                            f"-mapSavePath={context['map']}"], cwd=scratch, check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in names:
            summaries.append(sweep_feature(name, FEATURE_SETS[name], context, options, values, wanted))

    if options.report:
        with open(options.report, "w", encoding="utf-8") as report:
            report.write("feature set\tkey\tvalue\toutcome\tseconds\tdetail\n")
            for summary in summaries:
                for key, value, outcome, detail, seconds, _, _ in summary["results"]:
                    report.write(f"{summary['name']}\t{key}\t{value}\t{outcome}\t{seconds:.1f}\t{detail}\n")
    print(f"REC: vexolan-generate {' '.join(generate)} REC")
    bad = False
    for summary in summaries:
        counts = {outcome: 0 for outcome in OUTCOMES}
        for result in summary["results"]:
            counts[result[2]] += 1
        if summary["problem"]:
            bad = True
            print(f"{summary['name']}: {summary['problem']}")
            continue
        print(f"{summary['name']}: {len(summary['results'])} runs, {summary['key_frames']} key frames in the "
              "plain run; " + ", ".join(f"{counts[o]} {o}" for o in OUTCOMES))
        for key, value, outcome, detail, _, clean, command in summary["results"]:
            if outcome in BAD_OUTCOMES or (outcome == "failed" and not clean):
                bad = True
            if outcome in BAD_OUTCOMES or outcome == "failed":
                print(f"  {outcome}: {command}\n    {detail}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
