#!/usr/bin/env bash
# The queryable columnar codec ("qcolumnar") on real and synthetic tables.
#
# Per table: the size of the qv7 container (`qv7 compress qcolumnar
# --keep-queryable`, default row groups of 16384 rows), of `xz -9e`, of
# `zstd -19` and of the same table written as Parquet with zstd by DuckDB;
# whole-file encode and decode speed (input MB per second) with one worker
# and with N (QV7_ENCODE_WORKERS / QV7_DECODE_WORKERS); and for a range query on the first column that selects about 1 %
# of the rows (taken through a read_block callback), the block bytes the
# query read against all block bytes, with its wall time beside DuckDB's on
# the Parquet file.
#
# DuckDB: the machine has no DuckDB program; when DUCKDB_LIB names a
# libduckdb.so (or the build cache ~/.cache/qv7-duckdb holds the one from
# `npm pack @duckdb/node-bindings-linux-x64@1.4.4-r.4`), a small C driver
# runs the SQL through it; otherwise the Parquet columns print "-".
#
# Usage: bench/bench_qtabular.sh [file.csv ...]
# Environment: ROWS (synthetic table rows, default 300000), WORKERS (N,
#              default min(nproc, 8)), BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-300000}
NPROC=$(nproc)
WORKERS=${WORKERS:-$((NPROC < 8 ? NPROC : 8))}
need_tools bench_qtabular xz zstd awk cc

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench_qtabular "$WORK/build.log" qv7_cli qtabular_timing
QV7=$BUILD/bin/qv7
TIMING=$BUILD/bin/qtabular_timing

find_duckdb "$WORK" "bench_qtabular: DuckDB not fetched; Parquet columns print -"

inputs=()
if [[ $# -gt 0 ]]; then
  inputs=("$@")
else
  [[ -f $DATA_DIR/csv/covid_reference.csv ]] && inputs+=("$DATA_DIR/csv/covid_reference.csv")
  synth_log_table "$ROWS" "$WORK/synthetic.csv"
  inputs+=("$WORK/synthetic.csv")
fi

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { if (s <= 0) print "-"; else printf "%.2f", b / 1e6 / s }'; }

printf '%-22s %10s %10s %10s %10s %10s | %7s %7s %7s %7s | %7s %7s %8s %7s\n' table input qv7 xz-9e zstd-19 parquet \
  "enc1" "enc$WORKERS" "dec1" "dec$WORKERS" "read %" "q s" "duck q s" "matched"
for f in "${inputs[@]}"; do
  name=$(basename "$f")
  size=$(stat -c %s "$f")
  "$QV7" compress qcolumnar "$f" "$WORK/t.qv7" --keep-queryable >/dev/null
  q=$(stat -c %s "$WORK/t.qv7")
  x=$(xz -9e -T1 -c "$f" | wc -c)
  z=$(zstd -19 -q -c "$f" | wc -c)
  pq=-
  if [[ -n $DRIVER ]]; then
    duck "COPY (SELECT * FROM read_csv('$f', all_varchar=true)) TO '$WORK/t.parquet' (FORMAT parquet, COMPRESSION zstd)" >/dev/null
    pq=$(stat -c %s "$WORK/t.parquet")
  fi
  read -r _ e1 _ _ _ _ _ d1 < <(QV7_ENCODE_WORKERS=1 QV7_DECODE_WORKERS=1 "$TIMING" encode "$f")
  read -r _ en _ _ _ _ _ dn < <(QV7_ENCODE_WORKERS=$WORKERS QV7_DECODE_WORKERS=$WORKERS "$TIMING" encode "$f")
  # About 1 % of the rows: a window of the first (sorted) column.
  read -r lo hi < <(awk -F, 'NR > 1 && $1 ~ /^[0-9]+$/ { v[n++] = $1 } END { a = int(n * 0.5); b = a + int(n / 100); print v[a], v[b] }' "$f")
  read -r _ qs _ matched _ bread _ btotal < <("$TIMING" query "$f" 0 "$lo" "$hi")
  pct=$(awk -v a="$bread" -v b="$btotal" 'BEGIN { printf "%.2f", b ? 100 * a / b : 0 }')
  dq=-
  if [[ -n $DRIVER ]]; then
    # Same rows, every column materialised; the parquet columns are text.
    dq=$(duck "SELECT count(*) FROM (SELECT * FROM '$WORK/t.parquet' WHERE TRY_CAST(\"$(head -1 "$f" | cut -d, -f1)\" AS BIGINT) BETWEEN $lo AND $hi)" | awk '{print $1}')
  fi
  printf '%-22s %10s %10s %10s %10s %10s | %7s %7s %7s %7s | %7s %7s %8s %7s\n' "${name:0:22}" "$size" "$q" "$x" "$z" \
    "$pq" "$(mbps "$size" "$e1")" "$(mbps "$size" "$en")" "$(mbps "$size" "$d1")" "$(mbps "$size" "$dn")" "$pct" "$qs" \
    "$dq" "$matched"
done
