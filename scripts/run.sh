#!/usr/bin/env bash
# Builds qv7 (Release, once) and round-trips one file through it:
# `qv7 compress auto FILE` and `qv7 decompress` back, then compares.
# Usage: scripts/run.sh [file]   (default: a bundled sample log)
set -euo pipefail
if [ $# -gt 0 ]; then input=$(realpath -- "$1"); fi
cd "$(dirname "$0")/.."
bash scripts/setup.sh
input=${input:-$PWD/cli/tests/data/Apache_2k.log}
BUILD=build-release
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQV7_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" -j "${QV7_JOBS:-$(nproc)}" --target qv7_cli >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$input")
"$BUILD/bin/qv7" compress auto "$input" "$work/$name.qv7"
"$BUILD/bin/qv7" decompress "$work/$name.qv7" "$work/$name"
cmp "$input" "$work/$name"
echo "round trip OK: $(stat -c %s "$input") bytes -> $(stat -c %s "$work/$name.qv7") bytes"
