#!/usr/bin/env bash
# The object store over HTTP (qv7-cloud serve, SigV4 on) beside an S3 peer
# that stores objects as sent (s3rver, from the setup script's cache): per
# sample file the PUT and GET throughput of each through curl's SigV4
# signing, the bytes each keeps on disk and xz -9 of the same file; every GET
# is compared with the file. Then SQL over HTTP on a synthetic table: the
# latency of a selective statement, the block bytes the zone maps spared
# (from the stats endpoint), beside DuckDB on the CSV.
#
# Usage: bench/bench_cloud_service.sh
# Environment: ROWS (default 200000), REPEATS (default 3), BUILD, QV7_DATA_DIR.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-200000}
REPEATS=${REPEATS:-3}
need_tools bench_cloud_service curl node xz awk cmp cc
S3RVER=${QV7_S3RVER_DIR:-$HOME/.cache/qv7-s3rver}/node_modules/s3rver/bin/s3rver.js
[[ -f $S3RVER ]] || { echo "bench_cloud_service: s3rver missing (scripts/setup.sh)" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
build_targets bench_cloud_service "$WORK/build.log" qv7_cloud_program

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }

QPORT=$(free_port)
"$BUILD/bin/qv7-cloud" serve "$WORK/qv7" --port "$QPORT" --access-key BENCHKEY --secret-key BENCHSECRET \
  >"$WORK/qv7.log" 2>&1 &
PIDS+=($!)
SPORT=$(free_port)
node --openssl-legacy-provider "$S3RVER" -d "$WORK/s3rver" -a 127.0.0.1 -p "$SPORT" --silent \
  --configure-bucket qv7 >"$WORK/s3rver.log" 2>&1 &
PIDS+=($!)
wait_port "$QPORT"
wait_port "$SPORT"

# s3put <port> <key> <file>, s3get <port> <key> <out>: signed requests.
s3put() {
  local user=BENCHKEY:BENCHSECRET
  [[ $1 == "$SPORT" ]] && user=S3RVER:S3RVER
  curl -sf --aws-sigv4 aws:amz:us-east-1:s3 --user "$user" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' \
    -T "$3" -o /dev/null "http://127.0.0.1:$1/qv7/$2"
}
s3get() {
  local user=BENCHKEY:BENCHSECRET
  [[ $1 == "$SPORT" ]] && user=S3RVER:S3RVER
  curl -sf --aws-sigv4 aws:amz:us-east-1:s3 --user "$user" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' \
    -o "$3" "http://127.0.0.1:$1/qv7/$2"
}
stored_s3rver() { find "$WORK/s3rver/qv7" -name "$1._S3rver_object" -printf '%s\n' 2>/dev/null | head -1; }

printf '%-40s %10s %10s %10s %10s %8s %8s %8s %8s %7s\n' file bytes qv7-disk s3rver-disk xz-9 \
  qv7-put s3r-put qv7-get s3r-get ratio
echo "(throughput in MB/s; ratio = bytes / qv7-disk; qv7-disk is the container plus its sidecar)"
tot_in=0 tot_q=0 tot_x=0
for f in csv/covid_reference.csv csv/unemployment.tsv logs/Linux_2k.log logs/OpenSSH_2k.log logs/HDFS_2k.log \
         ndjson/zeek-smtp.ndjson ndjson/gharchive-2021-07-21-06.ndjson osm/osm_fixture.osm \
         vcf/1000g-phase3-chr22-169samples.vcf dicom/CT_small.dcm; do
  src=$DATA_DIR/$f
  [[ -f $src ]] || continue
  key=$(basename "$f")
  bytes=$(stat -c %s "$src")
  qput=$(best_time /dev/null s3put "$QPORT" "$key" "$src")
  sput=$(best_time /dev/null s3put "$SPORT" "$key" "$src")
  qget=$(best_time /dev/null s3get "$QPORT" "$key" "$WORK/back")
  cmp -s "$src" "$WORK/back" || { echo "bench_cloud_service: $f did not read back exactly" >&2; exit 1; }
  sget=$(best_time /dev/null s3get "$SPORT" "$key" "$WORK/back")
  qdisk=$(( $(stat -c %s "$WORK/qv7/$key.qv7") + $(stat -c %s "$WORK/qv7/$key.qv7meta") ))
  sdisk=$(stored_s3rver "$key")
  xz -9 -c "$src" >"$WORK/x.xz"
  xzb=$(stat -c %s "$WORK/x.xz")
  tot_in=$((tot_in + bytes)) tot_q=$((tot_q + qdisk)) tot_x=$((tot_x + xzb))
  printf '%-40s %10d %10d %10s %10d %8s %8s %8s %8s %7s\n' "$f" "$bytes" "$qdisk" "${sdisk:--}" "$xzb" \
    "$(mbps "$bytes" "$qput")" "$(mbps "$bytes" "$sput")" "$(mbps "$bytes" "$qget")" "$(mbps "$bytes" "$sget")" \
    "$(awk -v a="$bytes" -v b="$qdisk" 'BEGIN { printf "%.2f", a / b }')"
done
printf 'all files: %d bytes, qv7 keeps %d (%.1f%%), xz -9 gives %d (%.1f%%), s3rver keeps them as sent\n' \
  "$tot_in" "$tot_q" "$(awk -v a="$tot_q" -v b="$tot_in" 'BEGIN { print 100 * a / b }')" "$tot_x" \
  "$(awk -v a="$tot_x" -v b="$tot_in" 'BEGIN { print 100 * a / b }')"

echo
synth_log_table "$ROWS" "$WORK/table.csv"
t0=$(now_ns)
s3put "$QPORT" table.csv "$WORK/table.csv"
t1=$(now_ns)
echo "table: $ROWS rows, $(stat -c %s "$WORK/table.csv") bytes, stored as $(stat -c %s "$WORK/qv7/table.csv.qv7") bytes in $(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.2f", d / 1e9 }')s"
find_duckdb "$WORK" "bench_cloud_service: DuckDB not available; its column prints -"
LO=$((ROWS / 2))
HI=$((LO + ROWS / 100 - 1))
printf '%-62s %8s %10s %14s %10s\n' statement rows http-s pushdown-saved duckdb-s
while IFS='|' read -r ours theirs; do
  before=$(curl -s "http://127.0.0.1:$QPORT/_qv7/stats")
  body=$(printf '{"sql": "%s"}' "$ours")
  s=$(best_time "$WORK/answer.json" curl -sf -d "$body" "http://127.0.0.1:$QPORT/sql")
  after=$(curl -s "http://127.0.0.1:$QPORT/_qv7/stats")
  saved=$(python3 -c 'import json,sys; b=json.loads(sys.argv[1]); a=json.loads(sys.argv[2]); print((a["pushdown_bytes_saved"]-b["pushdown_bytes_saved"])//int(sys.argv[3]))' "$before" "$after" "$REPEATS")
  rows=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["row_count"])' "$WORK/answer.json")
  d="-"
  if [[ -n $DRIVER ]]; then d=$(duck "$theirs" | awk '{ print $1 }'); fi
  printf '%-62s %8s %10s %14s %10s\n' "$ours" "$rows" "$s" "$saved" "$d"
done <<SQL
SELECT id, latency FROM table.csv WHERE id BETWEEN $LO AND $HI|SELECT id, latency FROM read_csv('$WORK/table.csv') WHERE id BETWEEN $LO AND $HI
SELECT id FROM table.csv WHERE status = 500 AND latency > 249.9|SELECT id FROM read_csv('$WORK/table.csv') WHERE status = 500 AND latency > 249.9
SQL
