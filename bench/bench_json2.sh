#!/usr/bin/env bash
# The stand-alone NDJSON shredder's own report on each sample NDJSON file,
# then its blob size beside `xz -9e`, `zstd -19` and `brotli -q 11`.
#
# For each input the full report of `codec_json2 <file> 9` is printed (the
# blob: every stream xz-compressed at preset 9; plain LZMA: the file as one
# xz stream at preset 9), then one table row: sizes in bytes and wall times
# in seconds. The shredder's time is the whole command (read, shred, pack,
# unpack, rebuild, compare and the plain-xz comparison), so it is an upper
# bound of its encode plus decode; the tools' times are compress only.
#
# Usage: bench/bench_json2.sh [ndjson files...]   (default: the sample NDJSON)
# Environment: BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
DATA=$DATA_DIR/ndjson

if [[ $# -gt 0 ]]; then
  inputs=("$@")
else
  inputs=("$DATA"/*.ndjson)
fi
[[ ${#inputs[@]} -gt 0 && -f ${inputs[0]} ]] || { echo "bench_json2: no input files" >&2; exit 1; }
need_tools bench_json2 xz zstd brotli

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

build_targets bench_json2 "$WORK/build.log" codec_json2_bench
CODEC=$BUILD/bin/codec_json2

now_ns() { date +%s%N; }
secs() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

rows=()
for p in "${inputs[@]}"; do
  name=$(basename "$p")
  size=$(stat -c %s "$p")

  t0=$(now_ns)
  "$CODEC" "$p" 9 >"$WORK/report" || { cat "$WORK/report"; echo "bench_json2: codec_json2 failed on $name" >&2; exit 1; }
  t_codec=$(($(now_ns) - t0))
  cat "$WORK/report"
  blob=$(sed -n 's/^QV-7 v2 lossless: *\([0-9,]*\) bytes.*/\1/p' "$WORK/report" | tr -d ,)
  lzma=$(sed -n 's/^plain LZMA (preset9): *\([0-9,]*\) bytes.*/\1/p' "$WORK/report" | tr -d ,)

  row=$(printf '%-32s %10s | %10s %8s | %10s' "$name" "$size" "$blob" "$(secs "$t_codec")" "$lzma")
  for c in "xz -9e -T1" "zstd -19 -q" "brotli -q 11"; do
    read -r -a cmd <<<"$c"
    t0=$(now_ns)
    "${cmd[@]}" -c "$p" >"$WORK/packed"
    dt=$(($(now_ns) - t0))
    packed=$(stat -c %s "$WORK/packed")
    "${cmd[0]}" -d -c "$WORK/packed" | cmp -s - "$p" || { echo "bench_json2: ${cmd[0]} round trip failed" >&2; exit 1; }
    row+=$(printf ' | %10s %8s %6s' "$packed" "$(secs "$dt")" "$(ratio "$blob" "$packed")")
  done
  rows+=("$row")
done

echo
printf '%-32s %10s | %10s %8s | %10s | %10s %8s %6s | %10s %8s %6s | %10s %8s %6s\n' \
  input bytes blob s "xz -9" "xz -9e" s blob/x "zstd -19" s blob/z "brotli11" s blob/b
for r in "${rows[@]}"; do echo "$r"; done
echo
echo "sizes in bytes, times in seconds (one run); blob/x etc.: blob size over that tool's size"
