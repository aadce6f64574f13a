#!/usr/bin/env bash
# The desktop program's upload road against the command line: per table the
# wall time of POST /api/compress with curl (upload, codec choice, verified
# compression) against `qv7 compress auto --optimize query` on the same
# file, the container size against xz -9e, zstd -19 and brotli -q 11 of
# the whole file, and the time of one local query through POST /api/query
# that selects about 1 % of the rows. Every container is decompressed and
# compared with its input.
#
# Usage: bench/bench_desktop.sh [file.csv ...]
# Environment: ROWS (synthetic table rows, default 1000000), BUILD.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-1000000}
need_tools bench_desktop curl xz zstd brotli cmp awk

WORK=$(mktemp -d)
DESK_PID=""
cleanup() {
  if [[ -n $DESK_PID ]]; then kill -TERM "$DESK_PID" 2>/dev/null || true; wait "$DESK_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
build_targets bench_desktop "$WORK/build.log" qv7_cli qv7_desktop qv7remote qv7_page
QV7=$BUILD/bin/qv7

if [[ $# -gt 0 ]]; then
  inputs=("$@")
else
  synth_log_table "$ROWS" "$WORK/synthetic_log.csv"
  inputs=("$DATA_DIR/csv/covid_reference.csv" "$WORK/synthetic_log.csv")
fi

mkfifo "$WORK/banner"
"$BUILD/bin/qv7_desktop" --port 0 --no-browser --outdir "$WORK/out" >"$WORK/banner" &
DESK_PID=$!
read -r banner <"$WORK/banner"
URL=$(sed -n 's/^QV-7 Desktop at \(http[^ ]*\) .*/\1/p' <<<"$banner")
[[ -n $URL ]] || { echo "bench_desktop: no banner ($banner)" >&2; exit 1; }

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
json_field() { sed -n "s/.*\"$1\": \"\\{0,1\\}\\([^\",}]*\\).*/\\1/p"; }

printf '%-22s %11s %-9s %10s %10s %10s %10s %8s %8s %8s %8s\n' file bytes codec desktop "xz -9e" "zstd -19" brotli \
  "up s" "cli s" "up/cli" "query s"
for f in "${inputs[@]}"; do
  name=$(basename "$f")
  n=$(stat -c %s "$f")
  t0=$(now_ns)
  curl -sS --fail-with-body -H "X-Filename: $name" --data-binary "@$f" "$URL/api/compress" >"$WORK/reply"
  t1=$(now_ns)
  codec=$(json_field codec <"$WORK/reply")
  out=$(json_field output <"$WORK/reply")
  size=$(stat -c %s "$out")
  "$QV7" decompress "$out" "$WORK/back" >/dev/null
  cmp -s "$f" "$WORK/back" || { echo "bench_desktop: $name did not round-trip" >&2; exit 1; }
  t2=$(now_ns)
  "$QV7" compress auto --optimize query "$f" "$WORK/cli.qv7" >/dev/null
  t3=$(now_ns)
  x=$(xz -9e -T1 -c "$f" | wc -c)
  z=$(zstd -19 -q -c "$f" | wc -c)
  b=$(brotli -q 11 -c "$f" | wc -c)
  # About 1 % of the first column's range (its minimum and maximum from a scan of the text).
  read -r lo hi < <(awk -F'[,\t]' 'NR > 1 && $1 ~ /^-?[0-9]+$/ { if (min == "" || $1 < min) min = $1; if (max == "" || $1 > max) max = $1 }
                               END { printf "%d %d\n", min, min + (max - min) / 100 }' "$f")
  t4=$(now_ns)
  curl -sS --fail-with-body --data-binary "{\"where\": {\"0\": [$lo, $hi]}, \"limit\": 10, \"path\": \"$out\"}" \
    "$URL/api/query" >"$WORK/rows"
  t5=$(now_ns)
  grep -q '"row_count"' "$WORK/rows" || { echo "bench_desktop: query failed: $(cat "$WORK/rows")" >&2; exit 1; }
  printf '%-22s %11s %-9s %10s %10s %10s %10s %8s %8s %8s %8s\n' "${name:0:22}" "$n" "$codec" "$size" "$x" "$z" "$b" \
    "$(secs "$t0" "$t1")" "$(secs "$t2" "$t3")" \
    "$(awk -v a=$((t1 - t0)) -v b=$((t3 - t2)) 'BEGIN { printf "%.2f", a / b }')" "$(secs "$t4" "$t5")"
done
