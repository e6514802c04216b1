#!/usr/bin/env bash
# Builds and runs the benchmarks in a private network namespace; every figure
# is a ratio against a reference measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target prnbench prnflash prnnet prnsim prnfwgen
b=build/bin/prnbench
bash scripts/isolated.sh sh -c "$b stream 64 && $b snmp 6 && $b flash 256 && $b flash 32"
# The network list's refresh on the virtual printer LAN (its own namespaces).
bash bench/refresh.sh
