#!/usr/bin/env bash
# Compares the NDJSON derivation codec ("json") with general-purpose
# compressors on the sample NDJSON files.
#
# For each input: the size of the qv7 container (`qv7 compress json`), the
# codec's named-stream blob (`codec_json3`: every stream xz-compressed at
# preset 9) and its encode/decode speed (best of REPEATS runs, from
# `codec_json3_timing`: encode = read + shred + compress the streams, decode =
# unpack + rebuild; the codec alone is listed below the table), beside the sizes and speeds of `xz -9e`,
# `zstd -19 --long` and `brotli -q 11`. Speeds are input MB (10^6 bytes) per
# second; the tools' figures include process start-up.
#
# Usage: bench/bench_json.sh [ndjson files...]   (default: the sample NDJSON)
# Environment: REPEATS (default 5), BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
REPEATS=${REPEATS:-5}
DATA=$DATA_DIR/ndjson

if [[ $# -gt 0 ]]; then
  inputs=("$@")
else
  inputs=("$DATA"/*.ndjson)
fi
[[ ${#inputs[@]} -gt 0 && -f ${inputs[0]} ]] || { echo "bench_json: no input files" >&2; exit 1; }
need_tools bench_json xz zstd brotli

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

build_targets bench_json "$WORK/build.log" qv7_cli codec_json3_bench codec_json3_timing
QV7=$BUILD/bin/qv7
CODEC=$BUILD/bin/codec_json3
TIMING=$BUILD/bin/codec_json3_timing

all_smaller=yes
codec_speeds=()
printf '%-32s %9s | %9s %9s %7s %7s | %9s %7s %7s | %9s %7s %7s | %9s %7s %7s\n' \
  input bytes container blob enc dec "xz -9e" enc dec "zstd-19L" enc dec "brotli11" enc dec
for p in "${inputs[@]}"; do
  name=$(basename "$p")
  size=$(stat -c %s "$p")

  "$QV7" compress json "$p" "$WORK/c.qv7" >"$WORK/compress.log" ||
    { cat "$WORK/compress.log" >&2; echo "bench_json: qv7 compress failed on $name" >&2; exit 1; }
  container=$(stat -c %s "$WORK/c.qv7")
  "$QV7" decompress "$WORK/c.qv7" "$WORK/back" >/dev/null
  cmp -s "$WORK/back" "$p" || { echo "bench_json: container round trip failed on $name" >&2; exit 1; }

  report=$("$CODEC" "$p") || { echo "bench_json: codec_json3 failed on $name" >&2; exit 1; }
  blob=$(sed -n 's/^QV-7 v3 lossless: *\([0-9,]*\) bytes.*/\1/p' <<<"$report" | tr -d ,)
  timing=$("$TIMING" "$p" "$REPEATS")
  enc_s=$(sed 's/.*encode_s=\([0-9.]*\).*/\1/' <<<"$timing")
  dec_s=$(sed 's/.*decode_s=\([0-9.]*\).*/\1/' <<<"$timing")
  shred_s=$(sed 's/.*shred_s=\([0-9.]*\).*/\1/' <<<"$timing")
  rebuild_s=$(sed 's/.*rebuild_s=\([0-9.]*\).*/\1/' <<<"$timing")
  codec_speeds+=("$name shred $(mbps "$size" "$shred_s") MB/s, rebuild $(mbps "$size" "$rebuild_s") MB/s")

  row=()
  for c in "xz -9e -T1" "zstd -19 --long -q" "brotli -q 11"; do
    read -r -a cmd <<<"$c"
    t_enc=$(best_time "$WORK/packed" "${cmd[@]}" -c "$p")
    packed=$(stat -c %s "$WORK/packed")
    dflags=(-d -c)
    [[ ${cmd[0]} == zstd ]] && dflags=(-d --long -c)
    t_dec=$(best_time "$WORK/unpacked" "${cmd[0]}" "${dflags[@]}" "$WORK/packed")
    cmp -s "$WORK/unpacked" "$p" || { echo "bench_json: ${cmd[0]} round trip failed on $name" >&2; exit 1; }
    row+=("$packed" "$(mbps "$size" "$t_enc")" "$(mbps "$size" "$t_dec")")
    [[ ${cmd[0]} == brotli ]] && brotli_size=$packed
  done
  if [[ $container -ge $brotli_size ]]; then all_smaller=no; fi

  printf '%-32s %9s | %9s %9s %7s %7s | %9s %7s %7s | %9s %7s %7s | %9s %7s %7s\n' \
    "$name" "$size" "$container" "$blob" "$(mbps "$size" "$enc_s")" "$(mbps "$size" "$dec_s")" "${row[@]}"
done
echo
echo "sizes in bytes; speeds in MB/s of input, best of $REPEATS runs"
echo "the codec alone, without xz:"
for line in "${codec_speeds[@]}"; do echo "  $line"; done
echo "qv7 json container smaller than brotli -q 11 on every input: $all_smaller"
