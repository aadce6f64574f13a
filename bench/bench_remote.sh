#!/usr/bin/env bash
# Remote queries over HTTP range requests (qv7remote) against nginx on
# loopback.
#
# Per table: the sizes of the queryable container and of the whole file
# under xz -9e, zstd -19 and brotli -q 11 (what a client downloads when it
# cannot query in place); then for range queries on the first column that
# select about 0.1 %, 1 % and 10 % of the rows: the bytes and requests the
# remote reader used against the container size, and its wall time
# (opening included, best of REPEATS) against downloading the whole
# container with curl, on loopback at full speed and through a second
# listener that nginx limits to 100 Mbit/s per connection (a modest
# network link, where the bytes not moved count).
#
# DuckDB's httpfs extension is not part of the prebuilt library and would be
# downloaded at run time, which this machine cannot do; so the peer is the
# whole-file download.
#
# Usage: bench/bench_remote.sh [file.csv ...]
# Environment: ROWS (synthetic table rows, default 300000), RG (rows per
#              row group of the synthetic table, default 16384; 512 for the
#              given or sample files), REPEATS (default 3), BUILD.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-300000}
RG=${RG:-16384}
REPEATS=${REPEATS:-3}
need_tools bench_remote xz zstd brotli curl awk sort
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $NGINX ]] || { echo "bench_remote: nginx not found (scripts/setup.sh installs nginx-light)" >&2; exit 1; }

WORK=$(mktemp -d)
NGINX_PID=""
cleanup() {
  if [[ -n $NGINX_PID ]]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
build_targets bench_remote "$WORK/build.log" qv7_cli qv7remote_cli
QV7=$BUILD/bin/qv7
REMOTE=$BUILD/bin/qv7remote

# nginx in the foreground on a free loopback port, serving $WORK/www.
mkdir -p "$WORK/www" "$WORK/tmp"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
PORT=$(free_port)
SLOW=$(free_port)
cat >"$WORK/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp/body; proxy_temp_path $WORK/tmp/proxy; fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi; scgi_temp_path $WORK/tmp/scgi;
  server { listen 127.0.0.1:$PORT; root $WORK/www; }
  server { listen 127.0.0.1:$SLOW; root $WORK/www; limit_rate 12500k; }
}
EOF
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/error.log" &
NGINX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.05; done

inputs=() rgs=()
if [[ $# -gt 0 ]]; then
  for f in "$@"; do inputs+=("$f"); rgs+=(512); done
else
  if [[ -f $DATA_DIR/csv/covid_reference.csv ]]; then inputs+=("$DATA_DIR/csv/covid_reference.csv"); rgs+=(512); fi
  synth_log_table "$ROWS" "$WORK/synthetic.csv"
  inputs+=("$WORK/synthetic.csv")
  rgs+=("$RG")
fi

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b - a) / 1e9 }'; }
best() {  # best wall time of REPEATS runs of a command, output of the last in $WORK/last
  local b="" t0 t1
  for ((i = 0; i < REPEATS; i++)); do
    t0=$(now_ns); "$@" >"$WORK/last"; t1=$(now_ns)
    if [[ -z $b || $((t1 - t0)) -lt $b ]]; then b=$((t1 - t0)); fi
  done
  awk -v ns="$b" 'BEGIN { printf "%.4f", ns / 1e9 }'
}

for idx in "${!inputs[@]}"; do
  f=${inputs[$idx]}
  rg=${rgs[$idx]}
  name=$(basename "$f")
  "$QV7" compress qcolumnar "$f" "$WORK/www/t.qv7" --keep-queryable --row-group "$rg" >/dev/null
  size=$(stat -c %s "$f")
  q=$(stat -c %s "$WORK/www/t.qv7")
  x=$(xz -9e -T1 -c "$f" | wc -c)
  z=$(zstd -19 -q -c "$f" | wc -c)
  br=$(brotli -q 11 -c "$f" | wc -c)
  echo "== $name: input $size B; container $q B (row group $rg); whole file under xz -9e $x B, zstd -19 $z B, brotli -q 11 $br B"
  url="http://127.0.0.1:$PORT/t.qv7"
  slow="http://127.0.0.1:$SLOW/t.qv7"
  dl=$(best curl -s -o /dev/null "$url")
  dl_slow=$(best curl -s -o /dev/null "$slow")
  # Sorted integer values of the first column pick the query bounds.
  tail -n +2 "$f" | cut -d, -f1 | grep -E '^-?[0-9]+$' | sort -n >"$WORK/keys"
  n=$(wc -l <"$WORK/keys")
  printf '%-9s %9s %12s %9s %8s | %9s %9s %6s | %9s %9s %6s\n' selective matched "fetched B" requests "% file" \
    "remote s" "whole s" ratio "rem@100M" "whole@100M" ratio
  for sel in 0.001 0.01 0.1; do
    lo_i=$((n / 3 + 1))
    hi_i=$(awk -v a="$lo_i" -v n="$n" -v s="$sel" 'BEGIN { h = a + int(n * s); if (h > n) h = n; print h }')
    lo=$(sed -n "${lo_i}p" "$WORK/keys")
    hi=$(sed -n "${hi_i}p" "$WORK/keys")
    t=$(best "$REMOTE" "$url" "{\"0\": [$lo, $hi]}")
    line=$(tail -n 1 "$WORK/last")
    matched=$(sed -E 's/^\.\.\. ([0-9]+) matched.*/\1/' <<<"$line")
    fetched=$(sed -E 's/.*fetched ([0-9,]+) B over.*/\1/' <<<"$line" | tr -d ,)
    reqs=$(sed -E 's/.* over ([0-9]+) range-GETs.*/\1/' <<<"$line")
    pct=$(awk -v a="$fetched" -v b="$q" 'BEGIN { printf "%.2f", 100 * a / b }')
    t_slow=$(best "$REMOTE" "$slow" "{\"0\": [$lo, $hi]}")
    ratio=$(awk -v a="$t" -v b="$dl" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    ratio_slow=$(awk -v a="$t_slow" -v b="$dl_slow" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    printf '%-9s %9s %12s %9s %8s | %9s %9s %6s | %9s %9s %6s\n' "$(awk -v s="$sel" 'BEGIN { printf "%g %%", s * 100 }')" \
      "$matched" "$fetched" "$reqs" "$pct" "$t" "$dl" "$ratio" "$t_slow" "$dl_slow" "$ratio_slow"
  done
done
