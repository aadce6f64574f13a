#!/usr/bin/env bash
# The multi-template queryable NDJSON codec ("qjson2") beside the
# single-template one ("qjson"), the NDJSON derivation codec ("json"),
# `xz -9e` and `brotli -q 11`.
#
# Per file: the container sizes of `qv7 compress qjson2|qjson --keep-queryable`
# and `qv7 compress json` (each decompressed and compared), the tools' sizes,
# the templates qjson2 kept and its share of lines in columns against qjson's,
# and compress times (best of REPEATS runs, process start-up and the
# pipeline's verification included) as multiples of xz -9e's.
#
# Usage: bench/bench_qjson2.sh [ndjson files...]
#   default: the sample event archive and Zeek log, and a synthetic
#   heterogeneous event log of ROWS lines (default 50000) in 40 shapes.
# Environment: ROWS, REPEATS (default 3), BUILD (default <repo>/build-release),
#   QV7_DATA_DIR (the sample data).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-50000}
REPEATS=${REPEATS:-3}
need_tools bench_qjson2 xz brotli awk cmp

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench_qjson2 "$WORK/build.log" qv7_cli
QV7=$BUILD/bin/qv7

# Events of 40 shapes (each its own key set, frequencies falling off), ids
# and times rising.
synth() {
  awk -v n="$ROWS" 'BEGIN {
    srand(11); split("push,pull,issue,fork,watch,create,delete,release", kind, ",");
    for (i = 0; i < n; i++) {
      s = int(40 * rand() * rand());
      printf "{\"id\":%d,\"ts\":%d,\"kind\":\"%s\",\"k%d\":%d", 1000000 + i, 1700000000 + i * 2, kind[1 + s % 8], s, int(rand() * 1000);
      for (f = 0; f < s % 5; f++) printf ",\"f%d\":\"v%d\"", f, int(rand() * 20);
      printf ",\"ok\":%s}\n", rand() < 0.9 ? "true" : "false";
    }
  }' >"$1"
}

if [[ $# -gt 0 ]]; then
  inputs=("$@")
else
  inputs=()
  for f in "$DATA_DIR/ndjson/gharchive-2021-07-21-06.ndjson" "$DATA_DIR/ndjson/zeek-smtp.ndjson"; do
    [[ -f $f ]] && inputs+=("$f")
  done
  synth "$WORK/synthetic-40-shapes.ndjson"
  inputs+=("$WORK/synthetic-40-shapes.ndjson")
fi

# compress <domain> <file> <out>: compresses, checks the round trip, prints
# the report's stats line.
compress() {
  local extra=()
  [[ $1 == qjson* ]] && extra=(--keep-queryable)
  "$QV7" compress "$1" "$2" "$3" "${extra[@]}" >"$WORK/report" ||
    { cat "$WORK/report" >&2; echo "bench_qjson2: qv7 compress $1 failed on $2" >&2; exit 1; }
  "$QV7" decompress "$3" "$WORK/back" >/dev/null
  cmp -s "$WORK/back" "$2" || { echo "bench_qjson2: $1 round trip failed on $2" >&2; exit 1; }
  sed -n 's/^ *stats *: //p' "$WORK/report"
}
# stat_of <stats line> <key>
stat_of() { sed -n "s/.*'$2': \([0-9.]*\).*/\1/p" <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) print "-"; else printf "%.2f", a / b }'; }

printf '%-32s %9s | %9s %9s %9s %9s %9s | %7s %5s %6s %6s | %6s %6s %6s %6s\n' file input qjson2 qjson json \
  "xz-9e" brotli-11 "q2/q" tmpl "cov2" "cov1" "t q2" "t q" "t json" "t br"
for f in "${inputs[@]}"; do
  name=$(basename "$f")
  size=$(stat -c %s "$f")
  s2=$(compress qjson2 "$f" "$WORK/q2.qv7")
  s1=$(compress qjson "$f" "$WORK/q1.qv7")
  compress json "$f" "$WORK/j.qv7" >/dev/null
  q2=$(stat -c %s "$WORK/q2.qv7")
  q1=$(stat -c %s "$WORK/q1.qv7")
  j=$(stat -c %s "$WORK/j.qv7")
  x=$(xz -9e -T1 -c "$f" | wc -c)
  b=$(brotli -q 11 -c "$f" | wc -c)
  rows1=$(stat_of "$s1" rows)
  cov1=$(awk -v a="$(stat_of "$s1" structured)" -v b="$rows1" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 1) }')
  tx=$(best_time /dev/null xz -9e -T1 -c "$f")
  t2=$(best_time /dev/null "$QV7" compress qjson2 "$f" "$WORK/t.qv7" --keep-queryable)
  t1=$(best_time /dev/null "$QV7" compress qjson "$f" "$WORK/t.qv7" --keep-queryable)
  tj=$(best_time /dev/null "$QV7" compress json "$f" "$WORK/t.qv7")
  tb=$(best_time /dev/null brotli -q 11 -c "$f")
  printf '%-32s %9d | %9d %9d %9d %9d %9d | %7s %5s %6s %6s | %6s %6s %6s %6s\n' "$name" "$size" "$q2" "$q1" "$j" \
    "$x" "$b" "$(ratio "$q2" "$q1")" "$(stat_of "$s2" templates)" "$(stat_of "$s2" coverage)" "$cov1" \
    "$(ratio "$t2" "$tx")" "$(ratio "$t1" "$tx")" "$(ratio "$tj" "$tx")" "$(ratio "$tb" "$tx")"
done
echo "sizes in bytes; q2/q = qjson2 / qjson; tmpl = templates kept; cov2/cov1 = share of lines in columns"
echo "(qjson2 / qjson); t * = compress time as a multiple of xz -9e's (qv7 times include verification)"
