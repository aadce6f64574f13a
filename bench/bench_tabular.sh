#!/usr/bin/env bash
# Compares the delimited columnar codec with general-purpose compressors on
# the sample tables.
#
# For each table: the size of the .qv7 container that `qv7 compress columnar`
# writes (the verified whole-file path) and its compress/decompress speed
# through the program (best of REPEATS runs, verification included), beside
# the sizes and speeds of `xz -9e`, `zstd -19 --long` and `brotli -q 11`, and
# the compress speed of `xz -9`. Speeds are input MB (10^6 bytes) per second,
# process start-up included. "codec" gives the encode/decode speed of the
# codec alone (`codec_tabular_timing`: stream set only, no packing, no
# verification). The benchmark command's own result line (`codec_tabular`,
# named-stream blob against plain xz -9) follows.
#
# Usage: bench/bench_tabular.sh [table files...]   (default: the sample tables)
#   A .tsv file is read with a tab delimiter, anything else with a comma.
# Environment: REPEATS (default 3), BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
REPEATS=${REPEATS:-3}
MBPS_DECIMALS=2
DATA=$DATA_DIR/csv

if [[ $# -gt 0 ]]; then
  inputs=("$@")
else
  inputs=("$DATA"/*.csv "$DATA"/*.tsv)
fi
[[ ${#inputs[@]} -gt 0 && -f ${inputs[0]} ]] || { echo "bench_tabular: no input tables" >&2; exit 1; }
need_tools bench_tabular xz zstd brotli

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

build_targets bench_tabular "$WORK/build.log" qv7_cli codec_tabular_bench codec_tabular_timing
QV7=$BUILD/bin/qv7
CODEC=$BUILD/bin/codec_tabular
TIMING=$BUILD/bin/codec_tabular_timing

all_smaller=yes
all_faster=yes
codec_faster=yes
lines=()
printf '%-22s %9s | %9s %6s %6s | %6s %6s | %9s %6s %6s | %9s %6s %6s | %9s %6s %6s | %6s\n' \
  table bytes columnar enc dec "codec" "" "xz -9e" enc dec "zstd-19L" enc dec "brotli" enc dec "xz-9"
for p in "${inputs[@]}"; do
  name=$(basename "$p")
  size=$(stat -c %s "$p")
  delim=,
  [[ $p == *.tsv ]] && delim='\t'

  t_enc=$(best_time "$WORK/log" "$QV7" compress columnar "$p" "$WORK/c.qv7" --delim "$delim")
  grep -q 'LOSSLESS (byte-for-byte): True' "$WORK/log" || { echo "bench_tabular: not lossless on $name" >&2; exit 1; }
  qsize=$(stat -c %s "$WORK/c.qv7")
  t_dec=$(best_time "$WORK/log" "$QV7" decompress "$WORK/c.qv7" "$WORK/back")
  cmp -s "$WORK/back" "$p" || { echo "bench_tabular: decompress differs on $name" >&2; exit 1; }

  tdelim=,
  [[ $delim == '\t' ]] && tdelim=$'\t'
  timing=$("$TIMING" "$p" "$tdelim" "$REPEATS")
  c_enc=$(sed 's/.*encode_s=\([0-9.]*\).*/\1/' <<<"$timing")
  c_dec=$(sed 's/.*decode_s=\([0-9.]*\).*/\1/' <<<"$timing")

  row=()
  smallest_peer=""
  for c in "xz -9e -T1" "zstd -19 --long -q" "brotli -q 11"; do
    read -r -a cmd <<<"$c"
    te=$(best_time "$WORK/packed" "${cmd[@]}" -c "$p")
    packed=$(stat -c %s "$WORK/packed")
    td=$(best_time "$WORK/unpacked" "${cmd[0]}" -d -c "$WORK/packed")
    cmp -s "$WORK/unpacked" "$p" || { echo "bench_tabular: ${cmd[0]} round trip failed on $name" >&2; exit 1; }
    row+=("$packed" "$(mbps "$size" "$te")" "$(mbps "$size" "$td")")
    if [[ -z $smallest_peer || $packed -lt $smallest_peer ]]; then smallest_peer=$packed; fi
  done
  t_xz9=$(best_time "$WORK/packed" xz -9 -T1 -c "$p")

  if [[ $qsize -ge $smallest_peer ]]; then all_smaller=no; fi
  if awk -v a="$t_enc" -v b="$t_xz9" 'BEGIN { exit !(a > b) }'; then all_faster=no; fi
  if awk -v a="$c_enc" -v b="$t_xz9" 'BEGIN { exit !(a > b) }'; then codec_faster=no; fi

  printf '%-22s %9s | %9s %6s %6s | %6s %6s | %9s %6s %6s | %9s %6s %6s | %9s %6s %6s | %6s\n' \
    "$name" "$size" "$qsize" "$(mbps "$size" "$t_enc")" "$(mbps "$size" "$t_dec")" \
    "$(mbps "$size" "$c_enc")" "$(mbps "$size" "$c_dec")" "${row[@]}" "$(mbps "$size" "$t_xz9")"
  lines+=("$("$CODEC" "$p" "$delim")")
done
echo
echo "sizes in bytes; speeds in MB/s of input, best of $REPEATS runs (process start-up included)"
echo "columnar container smaller than xz -9e, zstd -19 --long and brotli -q 11 on every table: $all_smaller"
echo "columnar container compress at least as fast as xz -9 on every table: $all_faster"
echo "columnar codec encode alone at least as fast as xz -9 on every table: $codec_faster"
echo
printf '%s\n' "${lines[@]}"
