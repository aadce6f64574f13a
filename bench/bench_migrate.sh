#!/usr/bin/env bash
# Bulk migration throughput: qv7_migrate over a tree of the sample files with
# 1, 2, 4 and 8 workers in thread and process mode (aggregate MB/s, speed-up
# over one worker, efficiency against linear, stored size), beside
# `find | xargs -P N xz -9 -T1` and `find | xargs -P N zstd -19` on the same
# tree. Every container of the first run is decompressed and compared.
#
# Usage: bench/bench_migrate.sh
# Environment: BUILD, QV7_DATA_DIR, COPIES (copies of the data set in the
# tree, default 2), WORKERS (default "1 2 4 8").
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_tools bench_migrate xz zstd find xargs cmp python3

COPIES=${COPIES:-2}
WORKERS=${WORKERS:-1 2 4 8}
EXTS=csv,tsv,log,ndjson,json,osm,vcf,dcm

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench_migrate "$WORK/build.log" qv7_migrate_program qv7_cli
MIGRATE=$BUILD/bin/qv7_migrate
QV7=$BUILD/bin/qv7

TREE=$WORK/tree
for ((c = 1; c <= COPIES; c++)); do
  for fam in logs csv ndjson osm vcf dicom; do
    [[ -d $DATA_DIR/$fam ]] || continue
    mkdir -p "$TREE/copy$c/$fam"
    for f in "$DATA_DIR/$fam"/*; do
      case $f in *.csv | *.tsv | *.log | *.ndjson | *.json | *.osm | *.vcf | *.dcm) cp "$f" "$TREE/copy$c/$fam/" ;; esac
    done
  done
done
mapfile -t FILES < <(find "$TREE" -type f | sort)
TOTAL=$(cat "${FILES[@]}" | wc -c)
echo "tree: ${#FILES[@]} files, $TOTAL bytes ($COPIES copies of $DATA_DIR), $(nproc) processors"
echo

now_ns() { date +%s%N; }
secs() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }

printf '%-24s %7s %9s %9s %8s %6s %12s %7s\n' tool workers seconds MB/s speed-up eff stored ratio
declare -A BASE
row() {  # name workers ns stored
  local name=$1 n=$2 ns=$3 stored=$4 rate
  rate=$(awk -v b="$TOTAL" -v ns="$ns" 'BEGIN { printf "%.2f", b / 1e6 / (ns / 1e9) }')
  [[ $n -eq 1 ]] && BASE[$name]=$rate
  printf '%-24s %7s %9s %9s %8s %6s %12s %7s\n' "$name" "$n" "$(secs "$ns")" "$rate" \
    "$(awk -v r="$rate" -v b="${BASE[$name]:-$rate}" 'BEGIN { printf "%.2fx", r / b }')" \
    "$(awk -v r="$rate" -v b="${BASE[$name]:-$rate}" -v n="$n" 'BEGIN { printf "%.0f%%", 100 * r / b / n }')" \
    "$stored" "$(awk -v a="$TOTAL" -v b="$stored" 'BEGIN { printf "%.2f", a / b }')"
}

verified=0
for mode in thread process; do
  for n in $WORKERS; do
    rm -rf "$WORK/out"
    t0=$(now_ns)
    "$MIGRATE" "$TREE" "$WORK/out" --workers "$n" --mode "$mode" --ext "$EXTS" --manifest "$WORK/m.json" \
      >"$WORK/log"
    t1=$(now_ns)
    read -r failed stored < <(python3 -c '
import json, sys
m = json.load(open(sys.argv[1]))
print(m["failed"], sum(r["qv7"] for r in m["results"] if r["ok"]))' "$WORK/m.json")
    [[ $failed -eq 0 ]] || { grep '!! FAILED' "$WORK/log" >&2; echo "bench_migrate: $failed files failed" >&2; exit 1; }
    if [[ $verified -eq 0 ]]; then
      for f in "${FILES[@]}"; do
        "$QV7" decompress "$WORK/out${f#"$TREE"}.qv7" "$WORK/back" >/dev/null
        cmp -s "$f" "$WORK/back" || { echo "bench_migrate: $f did not round-trip" >&2; exit 1; }
      done
      verified=1
    fi
    row "qv7_migrate $mode" "$n" $((t1 - t0)) "$stored"
  done
done

# The general-purpose peers on a copy of the tree, one file per process.
peer() {  # name workers command...
  local name=$1 n=$2 t0 t1 stored
  shift 2
  rm -rf "$WORK/peer"
  cp -r "$TREE" "$WORK/peer"
  t0=$(now_ns)
  find "$WORK/peer" -type f -print0 | xargs -0 -P "$n" -n 1 "$@"
  t1=$(now_ns)
  stored=$(find "$WORK/peer" -type f \( -name '*.xz' -o -name '*.zst' \) -print0 | xargs -0 cat | wc -c)
  row "$name" "$n" $((t1 - t0)) "$stored"
}
for n in $WORKERS; do peer "xargs xz -9 -T1" "$n" xz -9 -T1 -k -q; done
for n in $WORKERS; do peer "xargs zstd -19" "$n" zstd -19 -k -q; done
