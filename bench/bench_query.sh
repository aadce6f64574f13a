#!/usr/bin/env bash
# Selective range queries: `qv7 query` on a queryable container against
# DuckDB on the same rows as Parquet and as CSV, and against `xz -dc | awk`.
#
# The table is synthetic and log-like (ROWS rows, default 1,000,000: a sorted
# id, timestamps, a status code, a decimal latency, a region and a user
# name). Each query keeps 0.1 %, 1 % and 10 % of the rows by a window of the
# id column, returns every column of the matching rows (qv7 prints them,
# DuckDB materialises them, awk prints them) and is timed as a whole
# process, start-up included: best wall time of REPEATS runs, peak resident
# memory, and the bytes the process tree read through read calls (pipes
# included; qv7 maps the container and reads only the blocks a query needs).
# "blocks" is
# the share of block bytes qv7 decompressed, from its summary line.
#
# DuckDB: the library from the build cache ~/.cache/qv7-duckdb (fetched
# with npm by find_duckdb in bench/lib.sh), driven by bench/duckdb_driver.c; its
# rows are missing when it is not there.
#
# Usage: bench/bench_query.sh
# Environment: ROWS, REPEATS (default 3), BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-1000000}
REPEATS=${REPEATS:-3}
need_tools bench_query xz awk cc

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench_query "$WORK/build.log" qv7_cli qv7reader
QV7=$BUILD/bin/qv7
cc -O2 -o "$WORK/measure" "$ROOT/bench/measure.c"
MEASURE=$WORK/measure

find_duckdb "$WORK" "bench_query: DuckDB not fetched"

CSV=$WORK/t.csv
synth_log_table "$ROWS" "$CSV"
"$QV7" compress qcolumnar "$CSV" "$WORK/t.qv7" --keep-queryable >/dev/null
xz -6 -T1 -k -c "$CSV" >"$WORK/t.csv.xz"
if [[ -n $DRIVER ]]; then
  duck "COPY (SELECT * FROM read_csv('$CSV')) TO '$WORK/t.parquet' (FORMAT parquet, COMPRESSION zstd)" >/dev/null
fi

size() { stat -c %s "$1"; }
echo "table: $ROWS rows; csv $(size "$CSV") B, qv7 $(size "$WORK/t.qv7") B, csv.xz $(size "$WORK/t.csv.xz") B$(
  [[ -n $DRIVER ]] && echo ", parquet $(size "$WORK/t.parquet") B")"

# run_best <command...>: "<wall> <peak KiB> <bytes read>" of the fastest of
# REPEATS runs.
run_best() {
  local best="" line
  for ((r = 0; r < REPEATS; r++)); do
    line=$("$MEASURE" "$@")
    if [[ -z $best ]] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}

printf '%-6s %-16s %9s %14s %9s %10s %8s\n' sel tool matched "bytes read" "wall s" "peak MiB" blocks
row() {  # sel tool matched "wall kib bytes" blocks
  read -r w k b <<<"$4"
  printf '%-6s %-16s %9s %14s %9s %10.1f %8s\n' "$1" "$2" "$3" "$b" "$w" "$(awk -v k="$k" 'BEGIN { print k / 1024 }')" "$5"
}

for sel in 0.1 1 10; do
  lo=$((ROWS / 2))
  hi=$(awk -v lo="$lo" -v n="$ROWS" -v s="$sel" 'BEGIN { printf "%d", lo + n * s / 100 - 1 }')
  label="$sel%"
  summary=$("$QV7" query "$WORK/t.qv7" --where "id:$lo:$hi" --limit 0 2>&1 >/dev/null)
  matched=$(sed -E 's/^# matched ([0-9,]+) rows.*/\1/; s/,//g' <<<"$summary")
  blocks=$(sed -E 's/.*\| read ([0-9,]+)\/([0-9,]+) block bytes.*/\1 \2/; s/,//g' <<<"$summary" |
           awk '{ printf "%.2f%%", $2 ? 100 * $1 / $2 : 0 }')
  row "$label" "qv7 query" "$matched" "$(run_best "$QV7" query "$WORK/t.qv7" --where "id:$lo:$hi" --limit 100000000)" "$blocks"
  if [[ -n $DRIVER ]]; then
    for kind in parquet csv; do
      src="'$WORK/t.parquet'"
      [[ $kind == csv ]] && src="read_csv('$CSV')"
      m=$(duck "SELECT count(*) FROM $src WHERE id BETWEEN $lo AND $hi" | awk '{ print $2 }')
      row "$label" "duckdb $kind" "$m" "$(run_best "$DRIVER" "$DUCKDB_LIB" "SELECT * FROM $src WHERE id BETWEEN $lo AND $hi")" "-"
    done
  fi
  script="xz -dc '$WORK/t.csv.xz' | awk -F, 'NR > 1 && \$1 >= $lo && \$1 <= $hi'"
  m=$(sh -c "$script" | wc -l)
  row "$label" "xz -dc | awk" "$m" "$(run_best sh -c "$script")" "-"
done
