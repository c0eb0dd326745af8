#!/usr/bin/env bash
# Starts the simulated host session alone (name server, host and message module) and
# prints the settings a program needs to find it ("export NAME=value" lines); run
# build/worker/brantel (or your own program that starts it) with them from another
# terminal. Ctrl-C, or the end of this script's input, stops the session and removes
# everything it made.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target brantel brantel_sim_session >/dev/null
exec ./build/sim/session/brantel_sim_session
