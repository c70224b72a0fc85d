#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests through CTest, then the Python
# tests, then the C++ tests again in the sanitizer build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
ctest --test-dir "$root/build/main" --output-on-failure -j "$(nproc)"

python_tests="$root/wrappers/oak/python/test"
if [ -d "$python_tests" ]; then
  status=0
  PYTHONPATH="$root/build/main/wrappers/oak/python${PYTHONPATH:+:$PYTHONPATH}" \
    /usr/bin/python3 -m pytest -q "$python_tests" || status=$?
  # Exit 5 means no test was collected, which is not a failure.
  if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then
    exit "$status"
  fi
fi

bash "$root/scripts/test-sanitized.sh"
