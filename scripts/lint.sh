#!/usr/bin/env bash
# The house checks on the tree: clang-format (no file may differ from its
# formatted form) and clang-tidy (.clang-tidy; every finding is an error) over
# the program's, the library's and the tools' sources. Needs a configured
# build/ for the compile commands (scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
[ -f build/compile_commands.json ] || { cmake --preset default >/dev/null && cmake --build --preset default; }

echo "--- clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "--- clang-tidy"
root=$(pwd)
run-clang-tidy -p build -quiet -j "$(nproc)" \
  "^${root}/(app|binding|config|fleet|lab|platform|prnnet|resources|tools|transfer|usb|wizard)/" >/tmp/prnflash-tidy.log 2>&1 || {
  grep -E "(warning|error):" /tmp/prnflash-tidy.log | sort -u | head -100
  echo "clang-tidy found problems (full log: /tmp/prnflash-tidy.log)"
  exit 1
}
echo "lint OK"
