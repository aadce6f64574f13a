#!/usr/bin/env bash
# Compares the generic log codec with general-purpose compressors on the
# sample logs and on their concatenation.
#
# For each input: the codec's container-equivalent size (the named-stream
# blob of `codec_log`: every stream xz-compressed at preset 9) and its
# encode/decode speed (best of REPEATS runs, from `codec_log_timing`), beside
# the sizes and speeds of `xz -9e`, `zstd -19` and `brotli -q 11`, and the
# encode speed of `xz -9`. Speeds are input MB (10^6 bytes) per second.
#
# Usage: bench/bench_log.sh [log files...]   (default: the sample logs)
# Environment: REPEATS (default 5), BUILD (default /work/main/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
REPEATS=${REPEATS:-5}
DATA=$DATA_DIR/logs

if [[ $# -gt 0 ]]; then
  inputs=("$@")
else
  inputs=("$DATA"/*.log)
fi
[[ ${#inputs[@]} -gt 0 && -f ${inputs[0]} ]] || { echo "bench_log: no input logs" >&2; exit 1; }
need_tools bench_log xz zstd brotli

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

build_targets bench_log "$WORK/build.log" codec_log_bench codec_log_timing
CODEC=$BUILD/bin/codec_log
TIMING=$BUILD/bin/codec_log_timing

cat "${inputs[@]}" >"$WORK/all.log"
names=()
for f in "${inputs[@]}"; do names+=("$(basename "$f")"); done
names+=("concatenation")
paths=("${inputs[@]}" "$WORK/all.log")

all_smaller=yes
all_faster=yes
printf '%-16s %9s | %9s %7s %7s | %9s %7s %7s | %9s %7s %7s | %9s %7s %7s | %7s\n' \
  input bytes qv7-log enc dec "xz -9e" enc dec "zstd -19" enc dec "brotli" enc dec "xz-9 enc"
for idx in "${!paths[@]}"; do
  p=${paths[$idx]}
  name=${names[$idx]}
  size=$(stat -c %s "$p")

  report=$("$CODEC" "$p") || { echo "bench_log: codec_log failed on $name" >&2; exit 1; }
  blob=$(sed -n 's/^QV-7 generic-log: \([0-9,]*\).*/\1/p' <<<"$report" | tr -d ,)
  grep -q '^LOSSLESS: True$' <<<"$report" || { echo "bench_log: round trip not lossless on $name" >&2; exit 1; }
  timing=$("$TIMING" "$p" "$REPEATS")
  enc_s=$(sed 's/.*encode_s=\([0-9.]*\).*/\1/' <<<"$timing")
  dec_s=$(sed 's/.*decode_s=\([0-9.]*\).*/\1/' <<<"$timing")

  row=()
  for c in "xz -9e -T1" "zstd -19 -q" "brotli -q 11"; do
    read -r -a cmd <<<"$c"
    t_enc=$(best_time "$WORK/packed" "${cmd[@]}" -c "$p")
    packed=$(stat -c %s "$WORK/packed")
    t_dec=$(best_time "$WORK/unpacked" "${cmd[0]}" -d -c "$WORK/packed")
    cmp -s "$WORK/unpacked" "$p" || { echo "bench_log: ${cmd[0]} round trip failed on $name" >&2; exit 1; }
    row+=("$packed" "$(mbps "$size" "$t_enc")" "$(mbps "$size" "$t_dec")")
    [[ ${cmd[0]} == xz ]] && xz9e=$packed
  done
  t_xz9=$(best_time "$WORK/packed" xz -9 -T1 -c "$p")

  if [[ $name != concatenation && $blob -ge $xz9e ]]; then all_smaller=no; fi
  if awk -v a="$enc_s" -v b="$t_xz9" 'BEGIN { exit !(a > b) }'; then all_faster=no; fi

  printf '%-16s %9s | %9s %7s %7s | %9s %7s %7s | %9s %7s %7s | %9s %7s %7s | %7s\n' \
    "$name" "$size" "$blob" "$(mbps "$size" "$enc_s")" "$(mbps "$size" "$dec_s")" "${row[@]}" \
    "$(mbps "$size" "$t_xz9")"
done
echo
echo "sizes in bytes; speeds in MB/s of input, best of $REPEATS runs (tools include process start-up)"
echo "qv7-log smaller than xz -9e on every sample log: $all_smaller"
echo "qv7-log encode at least as fast as xz -9 on every input: $all_faster"
