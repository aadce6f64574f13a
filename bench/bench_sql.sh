#!/usr/bin/env bash
# `qv7 sql` against DuckDB on the same table as Parquet and as CSV.
#
# A synthetic table of ROWS rows (default 1,000,000: a sorted id, timestamps,
# a status code, a decimal latency, a region and a user name) is compressed
# into a queryable container (`qv7 compress qcolumnar --keep-queryable`)
# and written as Parquet (zstd) by DuckDB. Per statement: the rows matched,
# the bytes read and the wall time of `qv7 sql` (whole process; bytes from
# its summary line) and of DuckDB on the Parquet and on the CSV file (query
# time inside the process, and the bytes the process read from files during
# the query).
#
# Usage: bench/bench_sql.sh
# Environment: ROWS, REPEATS (best of, default 3), BUILD (default
#              <repo>/build-release); DuckDB from the build cache that
#              scripts/setup.sh fills (~/.cache/qv7-duckdb).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-1000000}
REPEATS=${REPEATS:-3}
need_tools bench_sql awk cc

DUCK_DIR=${QV7_DUCKDB_DIR:-$HOME/.cache/qv7-duckdb}
[[ -f $DUCK_DIR/package/libduckdb.so && -f $DUCK_DIR/include/duckdb.h ]] || {
  echo "bench_sql: DuckDB not in $DUCK_DIR (run scripts/setup.sh)" >&2
  exit 1
}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench_sql "$WORK/build.log" qv7_cli qv7_sql
QV7=$BUILD/bin/qv7
cc -O2 -o "$WORK/duck" "$ROOT/bench/sql_duckdb_driver.c" -I"$DUCK_DIR/include" -L"$DUCK_DIR/package" -lduckdb \
  -Wl,-rpath,"$DUCK_DIR/package"
DUCK=$WORK/duck

CSV=$WORK/t.csv
awk -v n="$ROWS" 'BEGIN {
  srand(7); print "id,ts,status,latency,region,user";
  split("eu-west,us-east,us-west,ap-south,sa-east", reg, ",");
  for (i = 0; i < n; i++)
    printf "%d,%d,%d,%.3f,%s,user%d\n", i, 1700000000 + i * 3 + int(rand() * 3),
           (rand() < 0.99 ? 200 : 500), rand() * 250, reg[1 + int(rand() * 5)], int(rand() * 50000)
}' >"$CSV"
t0=$(now_ns)
"$QV7" compress qcolumnar "$CSV" "$WORK/t.qv7" --keep-queryable >/dev/null
enc_s=$(awk -v a="$t0" -v b="$(now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
"$DUCK" "COPY (SELECT * FROM read_csv('$CSV')) TO '$WORK/t.parquet' (FORMAT parquet, COMPRESSION zstd)" >/dev/null
printf 'rows %s | csv %s B | qv7 %s B (encode %s s) | parquet %s B\n\n' "$ROWS" "$(stat -c %s "$CSV")" \
  "$(stat -c %s "$WORK/t.qv7")" "$enc_s" "$(stat -c %s "$WORK/t.parquet")"

lo=$((ROWS / 2))
hi=$((lo + ROWS / 100 - 1))
# name | qv7 statement | the same condition in DuckDB's SQL
statements=(
  "1% by id|SELECT id, latency, region WHERE id BETWEEN $lo AND $hi|SELECT id, latency, region FROM SRC WHERE id BETWEEN $lo AND $hi"
  "0.1% by ts|SELECT * WHERE ts BETWEEN $((1700000000 + lo * 3)) AND $((1700000000 + lo * 3 + ROWS * 3 / 1000))|SELECT * FROM SRC WHERE ts BETWEEN $((1700000000 + lo * 3)) AND $((1700000000 + lo * 3 + ROWS * 3 / 1000))"
  "1% unsorted|SELECT id, user WHERE status = 500|SELECT id, \"user\" FROM SRC WHERE status = 500"
  "full|SELECT id, status WHERE id >= 0|SELECT id, status FROM SRC WHERE id >= 0"
)

best() {  # best of REPEATS for a command printing "<seconds> ..." lines; prints the best line
  local best_line="" b=""
  for ((r = 0; r < REPEATS; r++)); do
    local line
    line=$("$@")
    local s=${line%% *}
    if [[ -z $b ]] || awk -v a="$s" -v c="$b" 'BEGIN { exit !(a < c) }'; then b=$s; best_line=$line; fi
  done
  echo "$best_line"
}

qv7_run() {  # prints "<seconds> <matched> <bytes read>"
  local t0 t1 summary
  t0=$(now_ns)
  "$QV7" sql "$WORK/t.qv7" "$1" >/dev/null 2>"$WORK/err"
  t1=$(now_ns)
  summary=$(cat "$WORK/err")
  awk -v a="$t0" -v b="$t1" -v s="$summary" 'BEGIN {
    split(s, w, " "); m = w[3]; gsub(",", "", m); split(w[9], rb, "/"); r = rb[1]; gsub(",", "", r);
    printf "%.4f %s %s\n", (b - a) / 1e9, m, r }'
}

qsize=$(stat -c %s "$WORK/t.qv7")
printf '%-13s | %9s %8s %12s %7s | %8s %12s | %8s %12s | %s\n' statement matched "qv7 s" "qv7 read B" "read %" \
  "pq s" "pq read B" "csv s" "csv read B" "qv7 vs csv"
for st in "${statements[@]}"; do
  IFS='|' read -r name q dsql <<<"$st"
  read -r qs qm qb < <(best qv7_run "$q")
  read -r ps pm pb < <(best "$DUCK" "${dsql//SRC/read_parquet(\'$WORK/t.parquet\')}")
  read -r cs cm cb < <(best "$DUCK" "${dsql//SRC/read_csv(\'$CSV\')}")
  [[ $qm == "$pm" && $qm == "$cm" ]] || echo "bench_sql: row counts differ for $name: qv7 $qm parquet $pm csv $cm" >&2
  printf '%-13s | %9s %8s %12s %7s | %8s %12s | %8s %12s | %sx\n' "$name" "$qm" "$qs" "$qb" \
    "$(awk -v a="$qb" -v b="$qsize" 'BEGIN { printf "%.2f", 100 * a / b }')" "$ps" "$pb" "$cs" "$cb" \
    "$(awk -v a="$cs" -v b="$qs" 'BEGIN { printf "%.2f", a / b }')"
done
echo
echo "qv7 s: whole qv7 process (start, open, scan, print 50 rows); DuckDB s: the query inside an open process."
