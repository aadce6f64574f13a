#!/usr/bin/env bash
# Live ingestion (qv7_live): lines per second and seal latency against the
# batch size, beside `split -l N` + `xz -9` on the same stream.
#
# The stream: the real line logs of QV7_DATA_DIR/logs concatenated COPIES
# times, piped whole into qv7_live, so that reading never waits and the time
# between two status lines is the seal of one batch (child process, verified
# queryable compression, digest, manifest save). The peer cuts the same
# stream with `split -l N` and compresses every piece with `xz -9` (one
# process per piece, as a seal is one process per batch). Every table is
# decoded again and compared with the stream.
#
# Usage: bench/bench_live.sh
# Environment: BATCHES (default "1000 5000 20000 50000"), COPIES (default 4),
#              BUILD, QV7_DATA_DIR.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_tools bench_live split xz awk cmp python3

BATCHES=${BATCHES:-1000 5000 20000 50000}
COPIES=${COPIES:-4}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench_live "$WORK/build.log" qv7_cli qv7_live
LIVE=$BUILD/bin/qv7_live
QV7=$BUILD/bin/qv7

STREAM=$WORK/stream.log
for ((c = 0; c < COPIES; c++)); do cat "$DATA_DIR"/logs/*_2k.log; done >"$STREAM"
LINES=$(wc -l <"$STREAM")
BYTES=$(wc -c <"$STREAM")
echo "stream: $LINES lines, $BYTES bytes ($COPIES copies of $DATA_DIR/logs/*_2k.log), $(nproc) processors"
echo

secs() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }

printf '%-22s %7s %5s %9s %10s %10s %10s %11s %7s\n' tool batch segs seconds lines/s "seal mean" "seal max" stored ratio
for n in $BATCHES; do
  rm -rf "$WORK/t"
  # Each status line stamped as it arrives: the gaps are the seals.
  t0=$(now_ns)
  "$LIVE" "$WORK/t" --batch-lines "$n" --batch-secs 1e9 <"$STREAM" |
    python3 -c '
import sys, time
for line in sys.stdin:
    if "sealed seg" in line:
        print(time.time_ns())
' >"$WORK/stamps"
  t1=$(now_ns)
  read -r segs stored < <(python3 -c '
import json, sys
m = json.load(open(sys.argv[1]))
print(len(m["segments"]), sum(s["bytes"] for s in m["segments"]))' "$WORK/t/_manifest.json")
  read -r mean max < <(awk -v t0="$t0" '{ d = $1 - prev; if (NR == 1) d = $1 - t0; s += d; if (d > m) m = d; prev = $1 }
    END { printf "%.3f %.3f\n", s / NR / 1e9, m / 1e9 }' "$WORK/stamps")
  : >"$WORK/back"
  for seg in "$WORK"/t/seg_*.qv7; do
    "$QV7" decompress "$seg" "$WORK/piece" >/dev/null
    cat "$WORK/piece" >>"$WORK/back"
  done
  cmp -s "$STREAM" "$WORK/back" || { echo "bench_live: the table of batch $n does not hold the stream" >&2; exit 1; }
  dt=$((t1 - t0))
  printf '%-22s %7s %5s %9s %10s %10s %10s %11s %7s\n' qv7_live "$n" "$segs" "$(secs $dt)" \
    "$(awk -v l="$LINES" -v ns="$dt" 'BEGIN { printf "%.0f", l / (ns / 1e9) }')" "$mean" "$max" "$stored" \
    "$(awk -v a="$BYTES" -v b="$stored" 'BEGIN { printf "%.2f", a / b }')"

  rm -rf "$WORK/split"
  mkdir "$WORK/split"
  t0=$(now_ns)
  split -l "$n" "$STREAM" "$WORK/split/p."
  worst=0
  for p in "$WORK"/split/p.*; do
    s0=$(now_ns)
    xz -9 -T1 "$p"
    s1=$(now_ns)
    ((s1 - s0 > worst)) && worst=$((s1 - s0))
  done
  t1=$(now_ns)
  pieces=$(ls "$WORK/split" | wc -l)
  stored=$(cat "$WORK"/split/p.* | wc -c)
  dt=$((t1 - t0))
  printf '%-22s %7s %5s %9s %10s %10s %10s %11s %7s\n' "split -l + xz -9" "$n" "$pieces" "$(secs $dt)" \
    "$(awk -v l="$LINES" -v ns="$dt" 'BEGIN { printf "%.0f", l / (ns / 1e9) }')" \
    "$(awk -v ns="$dt" -v k="$pieces" 'BEGIN { printf "%.3f", ns / k / 1e9 }')" "$(secs $worst)" "$stored" \
    "$(awk -v a="$BYTES" -v b="$stored" 'BEGIN { printf "%.2f", a / b }')"
done
echo
echo "seal mean/max: seconds per sealed batch (qv7_live: between status lines; peer: per xz -9 piece)."
echo "qv7_live segments are queryable containers (zone maps, per-column blocks); xz pieces are not."
