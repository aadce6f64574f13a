#!/usr/bin/env bash
# Whole-file, framed (streaming) and automatic compression of a large line
# log: output size, compression and decompression throughput and peak
# memory, beside `xz -9 -T1` and `zstd -19`, at several input sizes. Framed compression
# holds about one chunk at a time, so its peak memory should stay flat as
# the input grows while whole-file compression grows with it.
#
# The input is the sample logs concatenated again and again until it
# reaches the size asked for. Every qv7 run is a round trip: the restored
# file is compared with the input. Throughput is input MB (10^6 bytes) per
# wall-clock second; peak memory is the "Maximum resident set size" that
# /usr/bin/time -v reports.
#
# Usage: bench/bench_stream.sh
# Environment: SIZES (MB, default "100"), CHUNK_LINES (default: the
#   program's own, 500000), QV7_ENCODE_WORKERS / QV7_DECODE_WORKERS (passed on),
#   DOMAIN (default log), BUILD (default <repo>/build-release),
#   WORKDIR (default a new temporary directory, removed afterwards).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
SIZES=${SIZES:-"100"}
CHUNK_LINES=${CHUNK_LINES:-500000}
DOMAIN=${DOMAIN:-log}
LOGS=($DATA_DIR/logs/*.log)

[[ -f ${LOGS[0]} ]] || { echo "bench_stream: no sample logs" >&2; exit 1; }
need_tools bench_stream xz zstd cmp
[[ -x /usr/bin/time ]] || { echo "bench_stream: /usr/bin/time not found" >&2; exit 1; }

if [[ -n ${WORKDIR:-} ]]; then
  WORK=$WORKDIR
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
fi

build_targets bench_stream "$WORK/build.log" qv7_bench_stream
DRIVER=$BUILD/bin/qv7_bench_stream
CLI=
if cmake --build "$BUILD" -j4 --target qv7_cli >>"$WORK/build.log" 2>&1 && [[ -x $BUILD/bin/qv7 ]]; then
  printf 'a\nb\n' >"$WORK/probe.log"
  if "$BUILD/bin/qv7" compress "$DOMAIN" "$WORK/probe.log" "$WORK/probe.qv7" --stream --chunk-lines 1 >/dev/null 2>&1 &&
     "$BUILD/bin/qv7" decompress "$WORK/probe.qv7" "$WORK/probe.out" >/dev/null 2>&1 &&
     cmp -s "$WORK/probe.log" "$WORK/probe.out"; then
    CLI=$BUILD/bin/qv7
  fi
fi

whole_cmd() {  # input output
  if [[ -n $CLI ]]; then echo "$CLI compress $DOMAIN $1 $2"; else echo "$DRIVER compress $DOMAIN $1 $2"; fi
}
framed_cmd() {
  if [[ -n $CLI ]]; then
    echo "$CLI compress $DOMAIN $1 $2 --stream --chunk-lines $CHUNK_LINES"
  else
    echo "$DRIVER stream $DOMAIN $1 $2 $CHUNK_LINES"
  fi
}
auto_cmd() {
  if [[ -n $CLI ]]; then echo "$CLI compress auto $1 $2"; else echo "$DRIVER compress $DOMAIN $1 $2"; fi
}
decompress_cmd() {
  if [[ -n $CLI ]]; then echo "$CLI decompress $1 $2"; else echo "$DRIVER decompress $1 $2"; fi
}

# measure <command line>: runs it under /usr/bin/time -v with its standard
# output discarded; sets SECS (wall clock, measured around the run) and
# PEAK_KB (the largest resident set of the command).
measure() {
  local t0 t1
  t0=$(date +%s%N)
  if ! /usr/bin/time -v -o "$WORK/time.txt" bash -c "$1" >/dev/null 2>"$WORK/err.txt"; then
    cat "$WORK/err.txt" >&2
    echo "bench_stream: failed: $1" >&2
    exit 1
  fi
  t1=$(date +%s%N)
  PEAK_KB=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
  SECS=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
}

group() { echo "$1" | sed -e ':a' -e 's/\B[0-9]\{3\}\>/,&/' -e 'ta'; }

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.2f", b / 1e6 / s; else printf "inf" }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

row() {  # name size input_bytes csecs cpeak dsecs dpeak
  printf '%-18s %14s %8s %10s %10s %10s %10s\n' "$1" "$(group "$2")" \
    "$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f%%", 100 * a / b }')" \
    "$(mbps "$3" "$4")" "$(mb "$5")" "$(mbps "$3" "$6")" "$(mb "$7")"
}

echo "qv7 framed vs whole-file compression, domain $DOMAIN, chunk_lines $CHUNK_LINES"
echo "driver: ${CLI:-$DRIVER}"
for size_mb in $SIZES; do
  input=$WORK/input-$size_mb.log
  target=$((size_mb * 1000000))
  : >"$input"
  while (( $(stat -c %s "$input") < target )); do cat "${LOGS[@]}" >>"$input"; done
  bytes=$(stat -c %s "$input")
  echo
  echo "input: $(group "$bytes") bytes ($(wc -l <"$input") lines)"
  printf '%-18s %14s %8s %10s %10s %10s %10s\n' method bytes ratio "comp MB/s" "comp MiB" "dec MB/s" "dec MiB"

  for mode in whole framed auto; do
    out=$WORK/$mode.qv7
    case $mode in
      whole) measure "$(whole_cmd "$input" "$out")" ;;
      framed) measure "$(framed_cmd "$input" "$out")" ;;
      auto) measure "$(auto_cmd "$input" "$out")" ;;
    esac
    cs=$SECS cp=$PEAK_KB
    rm -f "$WORK/restored"
    measure "$(decompress_cmd "$out" "$WORK/restored")"
    cmp -s "$input" "$WORK/restored" || { echo "bench_stream: $mode round trip differs" >&2; exit 1; }
    row "qv7 $mode" "$(stat -c %s "$out")" "$bytes" "$cs" "$cp" "$SECS" "$PEAK_KB"
    rm -f "$out" "$WORK/restored"
  done

  measure "xz -9 -T1 -c '$input' >'$WORK/x.xz'"
  cs=$SECS cp=$PEAK_KB
  measure "xz -dc '$WORK/x.xz' >'$WORK/restored'"
  row "xz -9 -T1" "$(stat -c %s "$WORK/x.xz")" "$bytes" "$cs" "$cp" "$SECS" "$PEAK_KB"
  rm -f "$WORK/x.xz" "$WORK/restored"

  measure "zstd -19 -T1 -q -c '$input' >'$WORK/x.zst'"
  cs=$SECS cp=$PEAK_KB
  measure "zstd -dc -q '$WORK/x.zst' >'$WORK/restored'"
  row "zstd -19" "$(stat -c %s "$WORK/x.zst")" "$bytes" "$cs" "$cp" "$SECS" "$PEAK_KB"
  rm -f "$WORK/x.zst" "$WORK/restored" "$input"
done
