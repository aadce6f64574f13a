#!/usr/bin/env bash
# The queryable NDJSON codec ("qjson") on real and synthetic NDJSON.
#
# Per file: the size of the queryable qv7 container (`qv7 compress qjson
# --keep-queryable`, default row groups of 16384 lines) against `xz -9e` and
# `brotli -q 11`, the share of lines kept as columns, the whole-file encode
# speed, and for a range query on one numeric field (taken through a
# read_block callback) the block bytes it read against all block bytes.
#
# Usage: bench/bench_qjson.sh [FILE FIELD LO HI ROW_GROUP] ...
#   without arguments: the sample NDJSON files and a synthetic event log of
#   ROWS lines (default 100000) queried on a 1 % id range.
# Environment: ROWS, BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-100000}
need_tools bench_qjson xz brotli awk

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench_qjson "$WORK/build.log" qv7_cli qjson_timing
QV7=$BUILD/bin/qv7
TIMING=$BUILD/bin/qjson_timing

# A synthetic event log: sorted ids and timestamps, status codes, latencies,
# a nested object with a region and a user, and a tag array.
synth() {
  awk -v n="$ROWS" 'BEGIN {
    srand(7); split("eu-west,us-east,us-west,ap-south,sa-east", reg, ",");
    for (i = 0; i < n; i++)
      printf "{\"id\":%d,\"ts\":%d,\"status\":%d,\"latency\":%.3f,\"src\":{\"region\":\"%s\",\"user\":\"user%d\"},\"tags\":[%d]}\n",
             i, 1700000000 + i * 3 + int(rand() * 3), (rand() < 0.9 ? 200 : 500), rand() * 250,
             reg[1 + int(rand() * 5)], int(rand() * 50000), int(rand() * 9)
  }' >"$1"
}

specs=()
if [[ $# -gt 0 ]]; then
  while [[ $# -ge 5 ]]; do
    specs+=("$1|$2|$3|$4|$5")
    shift 5
  done
else
  [[ -f $DATA_DIR/ndjson/zeek-smtp.ndjson ]] && specs+=("$DATA_DIR/ndjson/zeek-smtp.ndjson|id.orig_p|40000|41000|128")
  [[ -f $DATA_DIR/ndjson/gharchive-2021-07-21-06.ndjson ]] &&
    specs+=("$DATA_DIR/ndjson/gharchive-2021-07-21-06.ndjson|size|5|10|16")
  synth "$WORK/synthetic.ndjson"
  specs+=("$WORK/synthetic.ndjson|id|$((ROWS / 2))|$((ROWS / 2 + ROWS / 100))|16384")
fi

pct() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) print "-"; else printf "%.1f", 100 * a / b }'; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { if (s <= 0) print "-"; else printf "%.2f", b / 1e6 / s }'; }

printf '%-32s %10s %10s %10s %10s %8s %7s %7s | %-10s %6s %9s %7s %8s\n' file input qv7 xz-9e brotli-11 "qv7/xz" \
  "cols %" "enc MB/s" field rg groups "read %" matched
for spec in "${specs[@]}"; do
  IFS='|' read -r f field lo hi rg <<<"$spec"
  name=$(basename "$f")
  size=$(stat -c %s "$f")
  "$QV7" compress qjson "$f" "$WORK/t.qv7" --keep-queryable >/dev/null
  q=$(stat -c %s "$WORK/t.qv7")
  x=$(xz -9e -T1 -c "$f" | wc -c)
  b=$(brotli -q 11 -c "$f" | wc -c)
  read -r _ es _ st _ vb _ _ _ _ < <("$TIMING" encode "$f")
  cols=$(pct "$st" "$((st + vb))")
  read -r _ _ _ matched _ groups _ br _ tb < <("$TIMING" query "$f" "$field" "$lo" "$hi" "$rg")
  printf '%-32s %10d %10d %10d %10d %8s %7s %7s | %-10s %6s %9s %7s %8s\n' "$name" "$size" "$q" "$x" "$b" \
    "$(awk -v a="$q" -v b="$x" 'BEGIN { printf "%.3f", a / b }')" "$cols" "$(mbps "$size" "$es")" "$field" \
    "$rg" "$groups" "$(pct "$br" "$tb")" "$matched"
done
