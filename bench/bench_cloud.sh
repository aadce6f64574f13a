#!/usr/bin/env bash
# The object store (qv7_cloud library): per sample file the stored size
# beside xz -9e, zstd -19 and brotli -q 11 of the same bytes, write and read
# throughput (a write runs the codec choice, the verified compression and a
# second full decode; a read decodes the whole object), and the time ratio of
# a write to xz -9e alone. Then SQL over a synthetic log-like table: the
# latency of a selective statement and of a full scan, the share of block
# bytes the zone maps let it skip, beside DuckDB answering the same statement
# on the CSV.
#
# Usage: bench/bench_cloud.sh
# Environment: ROWS (default 300000), REPEATS (default 3), BUILD, QV7_DATA_DIR.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-300000}
REPEATS=${REPEATS:-3}
need_tools bench_cloud awk cc xz zstd brotli

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench_cloud "$WORK/build.log" qv7_bench_cloud
DRV=$BUILD/bin/qv7_bench_cloud
ROOTDIR=$WORK/store

result() { grep '^RESULT ' | tail -1 | cut -d' ' -f2-; }
size_of() { stat -c %s "$1"; }

printf '%-34s %10s %10s %10s %10s %10s %-10s %8s %8s %8s\n' \
  file bytes qv7 xz-9e zstd-19 brotli-11 codec put-MB/s get-MB/s put/xz
for f in csv/covid_reference.csv csv/unemployment.tsv logs/Linux_2k.log logs/OpenSSH_2k.log \
         logs/HDFS_2k.log ndjson/zeek-smtp.ndjson ndjson/gharchive-2021-07-21-06.ndjson osm/osm_fixture.osm \
         vcf/1000g-phase3-chr22-169samples.vcf dicom/CT_small.dcm; do
  src=$DATA_DIR/$f
  [[ -f $src ]] || continue
  read -r put_s orig stored codec < <("$DRV" "$ROOTDIR" 1 put "$f" "$src" | result)
  read -r get_s _ < <("$DRV" "$ROOTDIR" "$REPEATS" get "$f" | result)
  xz_s=$(best_time "$WORK/x.xz" xz -9e -c "$src")
  zstd -19 -q -c "$src" >"$WORK/x.zst"
  brotli -q 11 -c "$src" >"$WORK/x.br"
  printf '%-34s %10d %10d %10d %10d %10d %-10s %8s %8s %8s\n' "$f" "$orig" "$stored" "$(size_of "$WORK/x.xz")" \
    "$(size_of "$WORK/x.zst")" "$(size_of "$WORK/x.br")" "$codec" "$(mbps "$orig" "$put_s")" \
    "$(mbps "$orig" "$get_s")" "$(awk -v a="$put_s" -v b="$xz_s" 'BEGIN { printf "%.2f", a / b }')"
done

echo
synth_log_table "$ROWS" "$WORK/table.csv"
read -r put_s orig stored codec < <("$DRV" "$ROOTDIR" 1 put table.csv "$WORK/table.csv" text/csv | result)
echo "table: $ROWS rows, $orig bytes stored as $stored bytes ($codec) in ${put_s}s"
find_duckdb "$WORK" "bench_cloud: DuckDB not available; its column prints -"
LO=$((ROWS / 2))
HI=$((LO + ROWS / 100 - 1))
printf '%-58s %8s %10s %12s %12s %10s\n' statement rows seconds block-bytes bytes-read duckdb-s
while IFS='|' read -r ours theirs; do
  read -r s rows read_b total_b < <("$DRV" "$ROOTDIR" "$REPEATS" sql "$ours" | result)
  d="-"
  if [[ -n $DRIVER ]]; then d=$(duck "$theirs" | awk '{ print $1 }'); fi
  printf '%-58s %8s %10s %12s %12s %10s\n' "$ours" "$rows" "$s" "$total_b" "$read_b" "$d"
done <<SQL
SELECT id, latency FROM table.csv WHERE id BETWEEN $LO AND $HI|SELECT id, latency FROM read_csv('$WORK/table.csv') WHERE id BETWEEN $LO AND $HI
SELECT user FROM table.csv WHERE status = 500 AND latency > 240|SELECT "user" FROM read_csv('$WORK/table.csv') WHERE status = 500 AND latency > 240
SELECT * FROM table.csv WHERE region = 'ap-south' LIMIT 100|SELECT * FROM read_csv('$WORK/table.csv') WHERE region = 'ap-south' LIMIT 100
SQL
