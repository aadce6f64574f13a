#!/usr/bin/env bash
# The Parquet cold tier: `iceberg_portal tier` sizes, then `iceberg_portal
# serve` against nginx serving the original Parquet files.
#
# Per table: the Parquet size and the container size after tiering; the
# latency of a footer read (the last 64 KiB, as engines start) on first use
# (the container is converted), from the memory cache, and from the disk
# cache after a restart; ranged GETs per second (64 KiB at random offsets,
# THREADS clients, one request per connection, bench/range_load.c) from the
# gateway's memory cache and from nginx; and the gateway's resident memory
# (peak and after the load) against its cache bound (--max-cache-mb).
#
# Tables: the Parquet files of $DATA_DIR/parquet (QV7_DATA_DIR; nested columns, which the
# bridge refuses, dropped by DuckDB first: marked "*") and a synthetic
# log-like table of ROWS rows written by DuckDB.
# Usage: bench/bench_coldtier.sh
# Environment: ROWS (default 300000), THREADS (default 4), DURATION (seconds, default 3),
# MAX_CACHE_MB (default 256), BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-300000}
THREADS=${THREADS:-4}
DURATION=${DURATION:-3}
MAX_CACHE_MB=${MAX_CACHE_MB:-256}
need_tools bench_coldtier curl cc awk python3
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $NGINX ]] || { echo "bench_coldtier: nginx not found (scripts/setup.sh installs nginx-light)" >&2; exit 1; }

WORK=$(mktemp -d)
NGINX_PID="" PORTAL_PID=""
cleanup() {
  for p in $NGINX_PID $PORTAL_PID; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
build_targets bench_coldtier "$WORK/build.log" iceberg_portal_cli
PORTAL=$BUILD/bin/iceberg_portal
cc -O2 -pthread -o "$WORK/range_load" "$ROOT/bench/range_load.c"
find_duckdb "$WORK" "bench_coldtier: DuckDB not fetched"
[[ -n $DRIVER ]] || { echo "bench_coldtier: DuckDB is needed to write the tables" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
mkdir -p "$WORK/www" "$WORK/lake" "$WORK/tmp"
NPORT=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp/body; proxy_temp_path $WORK/tmp/proxy; fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi; scgi_temp_path $WORK/tmp/scgi;
  server { listen 127.0.0.1:$NPORT; root $WORK/www; }
}
CONF
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/error.log" &
NGINX_PID=$!

names=()
for f in "$DATA_DIR"/parquet/*.parquet; do
  [[ -f $f ]] || continue
  name=$(basename "$f")
  nested=$(duck "SELECT coalesce(string_agg('\"' || column_name || '\"', ','), '') FROM (DESCRIBE SELECT * FROM read_parquet('$f')) WHERE column_type LIKE '%[]%' OR column_type LIKE 'STRUCT%' OR column_type LIKE 'MAP%' OR column_type IN ('BLOB', 'TIME', 'INTERVAL', 'UUID', 'HUGEINT')" | cut -d' ' -f2-)
  if [[ -n $nested && $nested != "-" ]]; then
    name="${name%.parquet}_flat.parquet"
    duck "COPY (SELECT * EXCLUDE ($nested) FROM read_parquet('$f')) TO '$WORK/www/$name' (FORMAT parquet, COMPRESSION zstd)" >/dev/null
  else
    cp "$f" "$WORK/www/$name"
  fi
  names+=("$name")
done
synth_log_table "$ROWS" "$WORK/synthetic.csv"
duck "COPY (SELECT * FROM read_csv('$WORK/synthetic.csv')) TO '$WORK/www/synthetic.parquet' (FORMAT parquet)" >/dev/null
names+=(synthetic.parquet)
for n in "${names[@]}"; do cp "$WORK/www/$n" "$WORK/lake/$n"; done

t0=$(now_ns)
"$PORTAL" tier "$WORK/lake" | tail -1
t1=$(now_ns)
echo "tier: $(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.2f", ns / 1e9 }') s for ${#names[@]} table(s)"

start_portal() {
  PPORT=$(free_port)
  "$PORTAL" serve "$WORK/lake" --port "$PPORT" --cache "$WORK/cache" --max-cache-mb "$MAX_CACHE_MB" >"$WORK/portal.log" &
  PORTAL_PID=$!
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$PPORT/.ready" && break; sleep 0.05; done
}
stop_portal() { kill -INT "$PORTAL_PID"; wait "$PORTAL_PID" || true; PORTAL_PID=""; }
footer_ms() { curl -s -o /dev/null -w '%{time_total}' -r -65536 "$1" | awk '{ printf "%.1f", $1 * 1000 }'; }
kib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

printf '%-26s %10s %10s %9s %9s %9s %10s %10s %9s %9s %6s\n' table parquet qv7 first-ms mem-ms disk-ms \
  'portal r/s' 'nginx r/s' 'rss-MiB' 'peak-MiB' 'bound'
for n in "${names[@]}"; do
  rm -rf "$WORK/cache"
  start_portal
  url=http://127.0.0.1:$PPORT/$n
  first=$(footer_ms "$url")
  mem=$(footer_ms "$url")
  total=$(curl -sI "$url" | awk 'tolower($1) == "content-length:" { print $2 + 0 }')
  read -r prs _ perr < <("$WORK/range_load" "$PPORT" "/$n" "$total" 65536 "$THREADS" "$DURATION")
  read -r nrs _ nerr < <("$WORK/range_load" "$NPORT" "/$n" "$(stat -c %s "$WORK/www/$n")" 65536 "$THREADS" "$DURATION")
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$PORTAL_PID/status")
  peak=$(awk '/^VmHWM/ { print $2 }' "/proc/$PORTAL_PID/status")
  stop_portal
  start_portal
  disk=$(footer_ms "http://127.0.0.1:$PPORT/$n")
  stop_portal
  [[ $perr == 0 && $nerr == 0 ]] || echo "  ($n: $perr gateway errors, $nerr nginx errors)"
  printf '%-26s %10d %10d %9s %9s %9s %10s %10s %9s %9s %6s\n' "${n:0:26}" "$(stat -c %s "$WORK/www/$n")" \
    "$(stat -c %s "$WORK/lake/$n.qv7")" "$first" "$mem" "$disk" "$prs" "$nrs" "$(kib "$rss")" "$(kib "$peak")" \
    "$MAX_CACHE_MB"
done
