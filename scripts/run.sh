#!/usr/bin/env bash
# Builds the engine and its Python module, generates the bundled 20-second
# stereo recording with ground truth into the build folder (once, and again
# whenever the generator changes), replays it through the main program as fast
# as it can with progress, and ends with a summary: frames processed, speed
# relative to real time and trajectory errors against the ground truth.
# Arguments go to the main program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/main"
# What the build and the generator print goes to standard error: the standard
# output is the program's, which a save may name (-mapSavePath=/dev/stdout).
bash "$root/scripts/build.sh" --target vexolan vexolan-generate vexolan_python >&2

generator="$build/tools/vexolan-generate"
recording="$build/recordings/stereo-20s"
generator_arguments=(--duration=20)
# The recording is regenerated when the generator binary or its arguments change.
fingerprint="$(sha256sum "$generator" | cut -d' ' -f1) ${generator_arguments[*]}"
stamp="$recording/.generated-by"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$fingerprint" ]; then
  rm -f "$stamp"
  "$generator" "${generator_arguments[@]}" "$recording" >&2
  printf '%s\n' "$fingerprint" >"$stamp"
fi

exec /usr/bin/python3 "$root/tools/run_recording.py" --vexolan="$build/replay/vexolan" \
  --output="$build/recordings/stereo-20s-outputs.jsonl" "$recording" -- "$@"
