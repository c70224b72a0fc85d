#!/usr/bin/env bash
# Builds the engine and runs the main program on the bundled default input.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" --target vexolan
exec "$root/build/main/replay/vexolan" -help "$@"
