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

# Fills `found` with the processes below the script: its children, theirs, and so on.
find_descendants() {
  local stat line pid parent child
  local -A children=()
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    pid="${line%% *}"
    # The command name, in parentheses, may hold spaces: the state and the parent follow its last ")".
    read -r _ parent _ <<<"${line##*) }"
    children[$parent]+="$pid "
  done
  found=()
  local queue=("$$")
  while [ ${#queue[@]} -gt 0 ]; do
    pid="${queue[0]}"
    queue=("${queue[@]:1}")
    for child in ${children[$pid]:-}; do
      found+=("$child")
      queue+=("$child")
    done
  done
}

# Whether the process still runs (a zombie has ended).
still_running() {
  local line state
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -r state _ <<<"${line##*) }"
  [ "$state" != Z ]
}

# A stop signal while the script builds or generates the recording ends what
# the script started with that signal (the setup, CMake, ninja and the
# compilers that ninja runs in process groups of their own, or the generator),
# waits for them, and then ends the script by the signal. The processes are
# frozen first, from the top down until none is left unfrozen, so that none
# can start another or outlive its parent unseen (an orphan leaves the
# script's tree). One still running ten seconds later is killed.
stop_with() {
  local signal="$1" pid
  local -A frozen=()
  local found=()
  local new=1
  while [ "$new" -eq 1 ]; do
    find_descendants
    new=0
    for pid in "${found[@]}"; do
      [ -n "${frozen[$pid]:-}" ] && continue
      frozen[$pid]=1
      new=1
      kill -s STOP "$pid" 2>/dev/null || true
    done
  done
  if [ ${#frozen[@]} -gt 0 ]; then
    kill -s "$signal" "${!frozen[@]}" 2>/dev/null || true
    kill -s CONT "${!frozen[@]}" 2>/dev/null || true
  fi
  wait || true
  local deadline=$((SECONDS + 10))
  for pid in "${!frozen[@]}"; do
    while still_running "$pid"; do
      if [ "$SECONDS" -ge "$deadline" ]; then
        kill -s KILL "$pid" 2>/dev/null || true
        break
      fi
      sleep 0.05
    done
  done
  trap - "$signal"
  kill -s "$signal" "$$"
}
for signal in INT TERM HUP; do
  # shellcheck disable=SC2064
  trap "stop_with $signal" "$signal"
done

# Runs the command and waits for it: in the background, because bash runs a
# trap only once the command in the foreground has ended. The command stays in
# the script's process group, so that sudo can still ask for a password on the
# terminal, and takes SIGINT and SIGQUIT at their defaults, which bash has a
# background command ignore, so that a terminal's Ctrl-C reaches it.
run_step() {
  (
    trap - INT QUIT
    exec "$@"
  ) &
  wait "$!"
}

# What the build and the generator print goes to standard error: the standard
# output is the program's, which a save may name (-mapSavePath=/dev/stdout).
run_step bash "$root/scripts/build.sh" --target vexolan vexolan-generate vexolan_python >&2

generator="$build/tools/vexolan-generate"
recording="$build/recordings/stereo-20s"
generator_arguments=(--duration=20)
# The recording is regenerated when the generator binary or its arguments change.
fingerprint="$(sha256sum "$generator" | cut -d' ' -f1) ${generator_arguments[*]}"
stamp="$recording/.generated-by"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$fingerprint" ]; then
  rm -f "$stamp"
  run_step "$generator" "${generator_arguments[@]}" "$recording" >&2
  printf '%s\n' "$fingerprint" >"$stamp"
fi

exec /usr/bin/python3 "$root/tools/run_recording.py" --vexolan="$build/replay/vexolan" \
  --output="$build/recordings/stereo-20s-outputs.jsonl" "$recording" -- "$@"
