#!/usr/bin/env bash
# Builds the worker and runs its main job on a simulated host session: the simulated name
# server, host (a part and an assembly with parameters of each value type) and message
# module are started, the worker reads requests from this terminal's standard input and
# writes JSON replies, and everything started is stopped when the worker ends (also on
# Ctrl-C). For a real host session run build/worker/brantel alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target brantel brantel_sim_session >/dev/null
exec ./build/sim/session/brantel_sim_session --run ./build/worker/brantel
