#!/usr/bin/env bash
# The savings scan on a tree of real files: how its measured sample ratios
# and projected total compare with whole-file compression by `qv7 compress
# auto`, `xz -9e`, `zstd -19`, `brotli -q 11` and `gzip -9`, and what a scan
# costs per file.
#
# The scan runs twice over the tree, with the default 8 MiB samples and with
# 1 MiB samples. For a file larger than 1 MiB the second projection is an
# extrapolation from its head; the "1MiB err" column compares it with the
# whole file's qv7 container (files that fit the sample show "-"). The
# default tree is a copy of the sample data with two larger files added:
# all sample logs, and all NDJSON files, each concatenated into one.
#
# Usage: bench/bench_doctor.sh [DIR]   (default: the sample data, see above)
# Environment: BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
need_tools bench_doctor xz zstd brotli gzip python3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
if [[ $# -gt 0 ]]; then
  TREE=$1
else
  [[ -d $DATA_DIR ]] || { echo "bench_doctor: no sample data in $DATA_DIR (set QV7_DATA_DIR)" >&2; exit 1; }
  TREE=$WORK/tree
  cp -r "$DATA_DIR" "$TREE"
  chmod -R u+w "$TREE"
  cat "$DATA_DIR"/logs/*.log >"$TREE/all-logs.log"
  cat "$DATA_DIR"/ndjson/*.ndjson >"$TREE/all-ndjson.ndjson"
fi
[[ -d $TREE ]] || { echo "bench_doctor: no directory $TREE" >&2; exit 1; }
build_targets bench_doctor "$WORK/build.log" qv7_doctor qv7_cli
DOCTOR=$BUILD/bin/qv7_doctor
QV7=$BUILD/bin/qv7

for mb in 8 1; do
  t0=$(now_ns)
  "$DOCTOR" scan "$TREE" --sample-mb "$mb" >"$WORK/scan$mb.txt"
  t1=$(now_ns)
  echo "$(( (t1 - t0) / 1000000 ))" >"$WORK/ms$mb"
done

# Whole-file sizes of every file the scan measured (the names of its report,
# which are short enough here never to be cut).
python3 - "$WORK/scan8.txt" >"$WORK/files.txt" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
for l in lines[1:]:
    if not l:
        break
    print(l[:50].rstrip())
PY
: >"$WORK/whole.tsv"
while IFS= read -r rel; do
  f=$TREE/$rel
  q=$("$QV7" compress auto "$f" "$WORK/c.qv7" >/dev/null && stat -c %s "$WORK/c.qv7")
  x=$(xz -9e -c "$f" | wc -c)
  z=$(zstd -19 -q -c "$f" | wc -c)
  b=$(brotli -q 11 -c "$f" | wc -c)
  g=$(gzip -9 -c "$f" | wc -c)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rel" "$(stat -c %s "$f")" "$q" "$x" "$z" "$b" "$g" >>"$WORK/whole.tsv"
done <"$WORK/files.txt"

python3 - "$WORK" <<'PY'
import sys
work = sys.argv[1]

def rows(path):
    out = {}
    lines = open(path, encoding="utf-8").read().split("\n")
    for l in lines[1:]:
        if not l:
            break
        name, rest = l[:50].rstrip(), l[50:].split()
        size = int(rest[0].replace(",", ""))
        ratio = float(rest[2][:-1]) if rest[2] != "-" else 0.0
        out[name] = (size, rest[1], ratio)
    return out, [l for l in lines if l.startswith(("scanned", "projected"))]

s8, sum8 = rows(f"{work}/scan8.txt")
s1, sum1 = rows(f"{work}/scan1.txt")
ms8 = int(open(f"{work}/ms8").read()); ms1 = int(open(f"{work}/ms1").read())
head = f"{'file':<44} {'size':>9} {'codec':>9} {'ratio':>7} {'qv7':>8} {'xz-9e':>8} {'zstd-19':>8} {'brotli':>8} {'gzip-9':>8} {'1MiB err':>8}"
print(head)
tot = [0] * 6
for line in open(f"{work}/whole.tsv", encoding="utf-8"):
    rel, size, q, x, z, b, g = line.rstrip("\n").split("\t")
    size, q, x, z, b, g = map(int, (size, q, x, z, b, g))
    _, codec, ratio = s8[rel]
    r1 = s1[rel][2]
    p1 = size / r1 if r1 else size
    for i, v in enumerate((size, q, x, z, b, g)):
        tot[i] += v
    err = f"{100 * (p1 - q) / q:>7.2f}%" if size > 1 << 20 else f"{'-':>8}"
    print(f"{rel[:44]:<44} {size:>9} {codec:>9} {ratio:>6.2f}x {q:>8} {x:>8} {z:>8} {b:>8} {g:>8} {err}")
print(f"{'total':<44} {tot[0]:>9} {'':>9} {'':>7} {tot[1]:>8} {tot[2]:>8} {tot[3]:>8} {tot[4]:>8} {tot[5]:>8}")
n = len(s8)
print()
print(f"8 MiB samples: {n} files in {ms8 / 1000:.2f} s ({ms8 / max(n, 1):.0f} ms/file)")
for l in sum8:
    print("  " + l)
print(f"1 MiB samples: {n} files in {ms1 / 1000:.2f} s ({ms1 / max(n, 1):.0f} ms/file)")
for l in sum1:
    print("  " + l)
PY
