#!/usr/bin/env bash
# Builds the tests with AddressSanitizer, UndefinedBehaviorSanitizer and the
# standard library's assertions into build/sanitize (benchmarks left out) and runs
# them. Arguments go to the build, as with scripts/build.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEXOLAN_SANITIZE=ON -DVEXOLAN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$root/build/sanitize" "$@"
# Reports carry a stack; the sanitizers stop the test at the first one.
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$(nproc)"
