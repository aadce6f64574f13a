#!/usr/bin/env bash
# The read-only S3 gateway (s3_portal) on loopback.
#
# A synthetic log table (ROWS rows) is written as Parquet by DuckDB and
# tiered into a container by parquet_bridge; the gateway serves it as the
# Parquet its core makes. Printed:
#   - sizes: the original Parquet (zstd), the container at rest, and the
#     served Parquet under xz -9e, zstd -19 and brotli -q 11;
#   - whole-object GET and ranged GET (64 KiB) throughput with 1, 4 and 16
#     keep-alive clients, for SECONDS each (anonymous loopback gateway, so
#     the figures are the gateway's, not the signer's);
#   - select latency and bytes read for a selective predicate, against a GET
#     of the whole object followed by the same query in a local DuckDB.
#
# Usage: bench/bench_s3_portal.sh
# Environment: ROWS (default 500000), DURATION (seconds per run, default 3), REPEATS (default 5), BUILD.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-500000}
SECONDS_EACH=${DURATION:-3}
REPEATS=${REPEATS:-5}
need_tools bench_s3_portal python3 xz zstd brotli curl awk cc

WORK=$(mktemp -d)
GW_PID=""
cleanup() {
  if [[ -n $GW_PID ]]; then kill -INT "$GW_PID" 2>/dev/null || true; wait "$GW_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
build_targets bench_s3_portal "$WORK/build.log" s3_portal_program parquet_bridge
find_duckdb "$WORK" "bench_s3_portal: DuckDB could not be fetched"
[[ -n $DRIVER ]] || { echo "bench_s3_portal: no DuckDB library (run scripts/setup.sh)" >&2; exit 1; }

mkdir -p "$WORK/root" "$WORK/cache"
synth_log_table "$ROWS" "$WORK/logs.csv"
duck "COPY (SELECT * FROM read_csv('$WORK/logs.csv')) TO '$WORK/logs.parquet' (FORMAT parquet, COMPRESSION zstd)" >/dev/null
"$BUILD/bin/parquet_bridge" to "$WORK/logs.parquet" "$WORK/root/logs.parquet.qv7" >/dev/null

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
env -u QV7_S3_ACCESS_KEY -u QV7_S3_SECRET_KEY "$BUILD/bin/s3_portal" serve "$WORK/root" --port "$PORT" \
  --cache "$WORK/cache" >"$WORK/gw.log" 2>&1 &
GW_PID=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/_qv7/stats" >/dev/null && break; sleep 0.1; done

URL=http://127.0.0.1:$PORT/qv7/logs.parquet
t0=$(now_ns)
curl -sf -o "$WORK/served.parquet" "$URL"
t_first=$(awk -v a="$t0" -v b="$(now_ns)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
SIZE=$(stat -c %s "$WORK/served.parquet")

echo "== sizes (bytes), $ROWS rows"
printf "%-28s %12s\n" "original parquet (zstd)" "$(stat -c %s "$WORK/logs.parquet")"
printf "%-28s %12s\n" "container at rest (.qv7)" "$(stat -c %s "$WORK/root/logs.parquet.qv7")"
printf "%-28s %12s\n" "served parquet" "$SIZE"
printf "%-28s %12s\n" "served parquet | xz -9e" "$(xz -9e -c "$WORK/served.parquet" | wc -c)"
printf "%-28s %12s\n" "served parquet | zstd -19" "$(zstd -19 -q -c "$WORK/served.parquet" | wc -c)"
printf "%-28s %12s\n" "served parquet | brotli" "$(brotli -q 11 -c "$WORK/served.parquet" | wc -c)"
echo "first GET (materialisation): ${t_first} s"

echo "== throughput (keep-alive clients, ${SECONDS_EACH} s each)"
printf "%-8s %-14s %10s %10s\n" clients request "req/s" "MB/s"
for n in 1 4 16; do
  read -r rps mb < <(python3 "$ROOT/bench/s3_portal_client.py" get "$PORT" /qv7/logs.parquet "$n" "$SECONDS_EACH")
  printf "%-8s %-14s %10s %10s\n" "$n" "GET whole" "$rps" "$mb"
  read -r rps mb < <(python3 "$ROOT/bench/s3_portal_client.py" range "$PORT" /qv7/logs.parquet "$n" "$SECONDS_EACH" "$SIZE" 65536)
  printf "%-8s %-14s %10s %10s\n" "$n" "GET 64 KiB" "$rps" "$mb"
done

echo "== select vs GET + local DuckDB (best of $REPEATS)"
LO=$((ROWS / 2)); HI=$((ROWS / 2 + ROWS / 1000))
BODY="{\"where\": {\"0\": [$LO, $HI], \"2\": [\"=\", 500]}, \"select\": [0, 3, 4], \"limit\": 100000}"
read -r t_sel answer < <(python3 "$ROOT/bench/s3_portal_client.py" select "$PORT" "/qv7/logs.parquet?select" "$BODY" "$REPEATS")
echo "select: ${t_sel} s  $answer"
best_get=""
for _ in $(seq "$REPEATS"); do
  t0=$(now_ns)
  curl -sf -o "$WORK/dl.parquet" "$URL"
  t=$(awk -v a="$t0" -v b="$(now_ns)" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
  best_get=$(awk -v a="$best_get" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
done
col0=$(duck "SELECT column_name FROM (DESCRIBE SELECT * FROM read_parquet('$WORK/dl.parquet')) LIMIT 1" | cut -d' ' -f2-)
q=$(duck "SELECT count(*) FROM read_parquet('$WORK/dl.parquet') WHERE \"$col0\" BETWEEN $LO AND $HI AND status = 500")
t_duck=$(echo "$q" | awk '{ print $1 }')
echo "GET whole object: ${best_get} s, $SIZE bytes; then DuckDB query: ${t_duck} s (rows: $(echo "$q" | cut -d' ' -f2))"
awk -v s="$t_sel" -v g="$best_get" -v d="$t_duck" 'BEGIN { printf "select / (GET + DuckDB) time ratio: %.3f\n", s / (g + d) }'
