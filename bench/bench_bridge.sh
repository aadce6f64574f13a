#!/usr/bin/env bash
# The Parquet bridge on real tables: `parquet_bridge to` and `from`.
#
# Per table: the source Parquet size, the container (`parquet_bridge to`,
# queryable, with its value-exact CSV inside), the same table rewritten by
# DuckDB as Parquet with zstd level 19, and the value-exact CSV under
# `xz -9e`, `zstd -19` and `brotli -q 11`; conversion speed (source Parquet
# MB per second, best of REPEATS) both ways, and whether the container is no
# larger than the source file.
#
# Tables: every *.parquet under $DATA_DIR/parquet, and the CSV/TSV files of
# $DATA_DIR/csv written as Parquet (snappy, DuckDB's default) first.
# A name marked "*" is a table with nested columns, measured on its other
# columns (rewritten by DuckDB with zstd, which is then the source size).
# Usage: bench/bench_bridge.sh [file.parquet ...]
# Environment: REPEATS (default 3), BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
REPEATS=${REPEATS:-3}
need_tools bench_bridge xz zstd awk cc

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench_bridge "$WORK/build.log" parquet_bridge
BRIDGE=$BUILD/bin/parquet_bridge
[[ -x $BRIDGE ]] || { echo "bench_bridge: parquet_bridge was not built (DuckDB missing? run scripts/setup.sh)" >&2; exit 1; }

DUCKDB_LIB=${DUCKDB_LIB:-$HOME/.cache/qv7-duckdb/package/libduckdb.so}
cc -O2 -o "$WORK/duckdb_driver" "$ROOT/bench/duckdb_driver.c" -ldl
duck() { "$WORK/duckdb_driver" "$DUCKDB_LIB" "$@"; }

tables=("$@")
if [[ ${#tables[@]} -eq 0 ]]; then
  for f in "$DATA_DIR"/parquet/*.parquet; do [[ -f $f ]] && tables+=("$f"); done
  for f in "$DATA_DIR"/csv/*.csv "$DATA_DIR"/csv/*.tsv; do
    [[ -f $f ]] || continue
    out="$WORK/$(basename "${f%.*}").parquet"
    duck "COPY (SELECT * FROM read_csv('$f')) TO '$out' (FORMAT parquet)" >/dev/null
    tables+=("$out")
  done
fi

size() { stat -c %s "$1"; }
printf '%-28s %10s %10s %10s %10s %10s %10s %8s %8s %6s\n' table parquet qv7 pq-zstd19 xz-9e zstd-19 brotli11 \
  to-MB/s from-MB/s 'qv7<=pq'
for src in "${tables[@]}"; do
  name=$(basename "$src")
  cp "$src" "$WORK/src.parquet"
  # Nested columns (lists, structs, maps) are refused by the bridge; such a
  # table is measured on its other columns, rewritten by DuckDB with zstd.
  nested=$(duck "SELECT coalesce(string_agg('\"' || column_name || '\"', ','), '') FROM (DESCRIBE SELECT * FROM read_parquet('$src')) WHERE column_type LIKE '%[]%' OR column_type LIKE 'STRUCT%' OR column_type LIKE 'MAP%' OR column_type IN ('BLOB', 'TIME', 'INTERVAL', 'UUID', 'HUGEINT')" | cut -d' ' -f2-)
  if [[ -n $nested && $nested != "-" ]]; then
    duck "COPY (SELECT * EXCLUDE ($nested) FROM read_parquet('$src')) TO '$WORK/src.parquet' (FORMAT parquet, COMPRESSION zstd)" >/dev/null
    name="${name%.parquet}*"
  fi
  src=$WORK/src.parquet
  t_to=$(best_time /dev/null "$BRIDGE" to "$WORK/src.parquet" "$WORK/t.qv7")
  t_from=$(best_time /dev/null "$BRIDGE" from "$WORK/t.qv7" "$WORK/t.csv")
  "$WORK/duckdb_driver" "$DUCKDB_LIB" "COPY (SELECT * FROM read_parquet('$WORK/src.parquet')) TO '$WORK/z19.parquet' (FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 19)" >/dev/null
  xz -9e -T1 -c "$WORK/t.csv" >"$WORK/t.xz"
  zstd -19 -q -c "$WORK/t.csv" >"$WORK/t.zst"
  if command -v brotli >/dev/null; then brotli -q 11 -c "$WORK/t.csv" >"$WORK/t.br"; br=$(size "$WORK/t.br"); else br=-; fi
  pq=$(size "$src"); q=$(size "$WORK/t.qv7")
  printf '%-28s %10d %10d %10d %10d %10d %10s %8s %8s %6s\n' "${name:0:28}" "$pq" "$q" "$(size "$WORK/z19.parquet")" \
    "$(size "$WORK/t.xz")" "$(size "$WORK/t.zst")" "$br" "$(mbps "$pq" "$t_to")" "$(mbps "$pq" "$t_from")" \
    "$([[ $q -le $pq ]] && echo yes || echo NO)"
done
