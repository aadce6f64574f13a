#!/usr/bin/env bash
# The adaptive numeric compressor against general-purpose compressors on
# columns of 64-bit integers: generated series (smooth and noisy) and integer
# columns of the sample tables. Peers get the raw little-endian int64 bytes:
# xz -9e, zstd -19 (--ultra -19), brotli -q 11. Prints sizes, best peer /
# qv7o, the chosen method and codec, the compress and decompress times and
# the compress time over that of xz -9e.
#
# Usage: bench/bench_optimize.sh
# Environment: N (values per generated series, default 100000),
# QV7_DATA_DIR (sample data), BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
N=${N:-100000}
need_tools bench_optimize xz zstd brotli python3

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench_optimize "$WORK/build.log" qv7_optimize qv7_optimize_program
OPT=$BUILD/bin/qv7-optimize

# Each series as <name>.npy (the compressor's input) and <name>.raw (the
# peers' input: the same values as 8-byte little-endian integers).
python3 - "$WORK" "$N" "$DATA_DIR" <<'PY'
import csv, math, random, struct, sys
work, n, data = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rnd = random.Random(37)
series = {}
series["constant"] = [1234567] * n
series["ramp"] = [1_000_000 + 17 * i for i in range(n)]
series["quadratic"] = [3 * i * i - 5 * i for i in range(n)]
series["seasonal"] = [round(900 * math.sin(2 * math.pi * i / 24) + 300 * math.sin(2 * math.pi * i / 168))
                      for i in range(n)]
series["sensor_noise"] = [round(2150 + 40 * math.sin(i / 900) + rnd.gauss(0, 3)) for i in range(n)]
series["timestamps_ms"] = []
t = 1_700_000_000_000
for i in range(n):
    t += 1000 + rnd.randint(-3, 3)
    series["timestamps_ms"].append(t)
w = 0
series["random_walk"] = []
for i in range(n):
    w += rnd.randint(-100, 100)
    series["random_walk"].append(w)
series["uniform_int64"] = [rnd.randint(-2**63, 2**63 - 1) for _ in range(n // 10)]
def column(path, name, delim=","):
    with open(path, newline="") as f:
        r = csv.DictReader(f, delimiter=delim)
        return [int(row[name]) for row in r if row[name].strip().lstrip("-").isdigit()]
series["covid_uid"] = column(data + "/csv/covid_reference.csv", "UID")
series["covid_population"] = column(data + "/csv/covid_reference.csv", "Population")
series["county_id"] = column(data + "/csv/unemployment.tsv", "id", "\t")
for name, vals in series.items():
    raw = struct.pack("<%dq" % len(vals), *vals)
    h = "{'descr': '<i8', 'fortran_order': False, 'shape': (%d,), }" % len(vals)
    h += " " * (64 - (10 + len(h) + 1) % 64) + "\n"
    with open(f"{work}/{name}.npy", "wb") as f:
        f.write(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(h)) + h.encode() + raw)
    with open(f"{work}/{name}.raw", "wb") as f:
        f.write(raw)
    print(name)
PY
names=$(cd "$WORK" && ls *.raw | sed 's/\.raw$//')

size() { stat -c %s "$1"; }
printf '%-17s %8s %9s %9s %9s %9s %9s %8s  %-22s %6s %6s %7s\n' series values raw xz-9e zstd-19 brotli11 qv7o best/qv7 \
  method/codec c_s d_s c/xz
for name in sensor_noise seasonal ramp quadratic constant timestamps_ms random_walk uniform_int64 covid_uid covid_population county_id; do
  raw=$WORK/$name.raw
  tx0=$(now_ns)
  xz_s=$(xz -9e -c "$raw" | wc -c)
  tx1=$(now_ns)
  zs_s=$(zstd -q --ultra -19 -c "$raw" | wc -c)
  br_s=$(brotli -q 11 -c "$raw" | wc -c)
  t0=$(now_ns)
  report=$("$OPT" compress "$WORK/$name.npy" "$WORK/$name.qv7o")
  t1=$(now_ns)
  "$OPT" decompress "$WORK/$name.qv7o" "$WORK/$name.back.npy" >/dev/null
  t2=$(now_ns)
  cmp -s <(tail -c "$(size "$raw")" "$WORK/$name.back.npy") "$raw" || { echo "bench_optimize: $name did not round trip" >&2; exit 1; }
  q=$(size "$WORK/$name.qv7o")
  best=$(printf '%s\n' "$xz_s" "$zs_s" "$br_s" | sort -n | head -1)
  method=$(sed -n 's/.*method=\([^ ]*\) codec=\([^ ]*\).*/\1\/\2/p' <<<"$report")
  printf '%-17s %8d %9d %9d %9d %9d %9d %8s  %-22s %6s %6s %7s\n' "$name" $(( $(size "$raw") / 8 )) "$(size "$raw")" \
    "$xz_s" "$zs_s" "$br_s" "$q" "$(awk -v b="$best" -v q="$q" 'BEGIN { printf "%.2f", b / q }')" "$method" \
    "$(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.2f", ns / 1e9 }')" \
    "$(awk -v ns=$((t2 - t1)) 'BEGIN { printf "%.2f", ns / 1e9 }')" \
    "$(awk -v a=$((t1 - t0)) -v b=$((tx1 - tx0)) 'BEGIN { if (b > 0) printf "%.1f", a / b; else printf "-" }')"
done
