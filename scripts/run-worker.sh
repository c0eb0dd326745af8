#!/usr/bin/env bash
# Builds the worker and runs it: request lines on standard input, JSON replies on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target brantel >/dev/null
exec ./build/worker/brantel "$@"
