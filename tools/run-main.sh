#!/usr/bin/env bash
# Builds the system and runs the main job on the sample pipeline.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
echo "run-main: the launcher (sorv_launcher) is not built yet; nothing to run." >&2
exit 1
