#!/usr/bin/env bash
# qv7 against general-purpose compressors on real files: for each file the
# size of `qv7 compress auto` (the codec it chose), `xz -9`, `zstd -19` and
# `brotli -q 11`, the qv7/xz size ratio, and qv7's compress time as a
# multiple of xz's. Every qv7 container is decompressed and compared.
#
# Usage: bench/bench.sh [file...]   (default: the sample data set)
# Environment: BUILD (default <repo>/build-release), QV7_DATA_DIR.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_tools bench xz zstd brotli cmp

if [[ $# -gt 0 ]]; then
  inputs=("$@")
else
  inputs=()
  for f in "$DATA_DIR"/logs/*.log "$DATA_DIR"/osm/*.osm "$DATA_DIR"/csv/* "$DATA_DIR"/ndjson/*.ndjson \
           "$DATA_DIR"/vcf/*.vcf "$DATA_DIR"/dicom/*.dcm; do
    [[ -f $f && $(basename "$f") != LICENSE ]] && inputs+=("$f")
  done
fi
[[ ${#inputs[@]} -gt 0 ]] || { echo "bench: no input files" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench "$WORK/build.log" qv7_cli
QV7=$BUILD/bin/qv7

now_ns() { date +%s%N; }
# timed <command...>: runs it with standard output to $WORK/out, prints ns.
timed() {
  local t0 t1
  t0=$(now_ns)
  "$@" >"$WORK/out"
  t1=$(now_ns)
  echo $((t1 - t0))
}

printf '%-34s %12s %-9s %10s %10s %10s %10s %8s %8s\n' \
  file bytes codec qv7 "xz -9" "zstd -19" "brotli" qv7/xz "t/t(xz)"
for f in "${inputs[@]}"; do
  n=$(stat -c %s "$f")
  t_q=$(timed "$QV7" compress auto "$f" "$WORK/c.qv7")
  codec=$(sed -n 's/^\[auto\] selected codec: \([^ ]*\).*/\1/p' "$WORK/out")
  q=$(stat -c %s "$WORK/c.qv7")
  "$QV7" decompress "$WORK/c.qv7" "$WORK/back" >/dev/null
  cmp -s "$f" "$WORK/back" || { echo "bench: $f did not round-trip" >&2; exit 1; }
  t_x=$(timed xz -9 -T1 -c "$f"); x=$(stat -c %s "$WORK/out")
  zstd -19 -q -c "$f" >"$WORK/out"; z=$(stat -c %s "$WORK/out")
  brotli -q 11 -c "$f" >"$WORK/out"; b=$(stat -c %s "$WORK/out")
  printf '%-34s %12s %-9s %10s %10s %10s %10s %8s %8s\n' "$(basename "$f")" "$n" "${codec:-?}" "$q" "$x" "$z" "$b" \
    "$(awk -v a="$q" -v b="$x" 'BEGIN { printf "%.3f", a / b }')" \
    "$(awk -v a="$t_q" -v b="$t_x" 'BEGIN { printf "%.2f", a / b }')"
done
