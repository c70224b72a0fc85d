#!/usr/bin/env bash
# Builds the tests with AddressSanitizer, UndefinedBehaviorSanitizer and the
# standard library's assertions into build/sanitize (benchmarks left out) and runs
# them. Arguments go to the build, as with scripts/build.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
# The end-to-end tests' recordings come from the plain build's generator where
# that build exists (brought up to date here), and are rendered once for both
# builds; the sanitizers run the programs that replay them.
if [ -f "$root/build/main/build.ninja" ]; then
  cmake --build "$root/build/main" --target vexolan-generate
  recordings=(-DVEXOLAN_RECORDING_GENERATOR="$root/build/main/tools/vexolan-generate"
              -DVEXOLAN_RECORDING_CACHE="$root/build/main/test-recordings")
else
  recordings=(-DVEXOLAN_RECORDING_GENERATOR= -DVEXOLAN_RECORDING_CACHE=)
fi
cmake -S "$root" -B "$root/build/sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEXOLAN_SANITIZE=ON -DVEXOLAN_BUILD_BENCHMARKS=OFF "${recordings[@]}" >/dev/null
cmake --build "$root/build/sanitize" "$@"
# Reports carry a stack; the sanitizers stop the test at the first one.
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$(nproc)"
