#!/usr/bin/env bash
# Sets up, builds and runs every test, isolated from the machine's network.
#   scripts/test.sh          default build (build/)
#   scripts/test.sh asan     AddressSanitizer + UBSan build (build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
bash scripts/isolated.sh ctest --preset "$preset" --timeout 300
