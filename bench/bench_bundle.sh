#!/usr/bin/env bash
# Bundles against tarballs: one sample file of each family packed with
# `qv7 bundle` beside `tar` + `xz -9e` and `tar` + `zstd -19` of the same
# files, and the time to take one entry out of each (best of REPEATS runs).
#
# Usage: bench/bench_bundle.sh [files...]   (default: the sample files)
# Environment: REPEATS (default 5), ENTRY (the entry to extract; default
# the largest input), BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
REPEATS=${REPEATS:-5}

if [[ $# -gt 0 ]]; then
  inputs=("$@")
else
  inputs=("$DATA_DIR"/logs/Apache_2k.log "$DATA_DIR"/logs/OpenSSH_2k.log "$DATA_DIR"/logs/HDFS_2k.log
          "$DATA_DIR"/csv/covid_reference.csv "$DATA_DIR"/csv/unemployment.tsv
          "$DATA_DIR"/ndjson/zeek-smtp.ndjson "$DATA_DIR"/osm/osm_fixture.osm
          "$DATA_DIR"/vcf/1000g-phase3-chr22-169samples.vcf "$DATA_DIR"/dicom/CT_small.dcm)
fi
for f in "${inputs[@]}"; do [[ -f $f ]] || { echo "bench_bundle: no such file: $f" >&2; exit 1; }; done
need_tools bench_bundle tar xz zstd

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench_bundle "$WORK/build.log" qv7_cli qv7_bundle qv7_bundle_program
QV7=$BUILD/bin/qv7
QB=$BUILD/bin/qv7_bundle

mkdir -p "$WORK/files"
names=()
for f in "${inputs[@]}"; do
  cp "$f" "$WORK/files/"
  names+=("files/$(basename "$f")")
done
entry=${ENTRY:-}
if [[ -z $entry ]]; then
  entry=$(cd "$WORK" && ls -S "${names[@]}" | head -1)
fi

now_ns() { date +%s%N; }
# best_time <command...>: best wall time in seconds over REPEATS runs.
best_time() {
  local best="" t0 t1 dt i
  for ((i = 0; i < REPEATS; i++)); do
    rm -rf "$WORK/out" && mkdir -p "$WORK/out"
    t0=$(now_ns)
    "$@" >/dev/null 2>&1
    t1=$(now_ns)
    dt=$((t1 - t0))
    if [[ -z $best || $dt -lt $best ]]; then best=$dt; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.4f", ns / 1e9 }'
}

cd "$WORK"
t0=$(now_ns)
"$QV7" bundle b.qv7 "${names[@]}" >bundle.log
t1=$(now_ns)
tar cf files.tar "${names[@]}"
xz -9e -k -T1 files.tar
zstd -19 -q files.tar -o files.tar.zst

raw=$(cat "${names[@]}" | wc -c)
size() { stat -c %s "$1"; }
qb=$(size b.qv7) txz=$(size files.tar.xz) tzs=$(size files.tar.zst)

echo "bundle of ${#names[@]} files, $raw bytes (create $(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.1f", ns / 1e9 }') s)"
sed -n 's/^  + /  /p' bundle.log
printf '%-22s %12s %8s\n' "format" "bytes" "ratio"
for row in "qv7 bundle:$qb" "tar + xz -9e:$txz" "tar + zstd -19:$tzs"; do
  printf '%-22s %12s %8s\n' "${row%%:*}" "${row##*:}" "$(awk -v r="$raw" -v b="${row##*:}" 'BEGIN { printf "%.2fx", r / b }')"
done

# One entry out of each, into an empty directory.
t_qb=$(best_time "$QB" extract b.qv7 "$entry" -C out)
t_txz=$(best_time tar -xJf files.tar.xz -C out "$entry")
t_tzs=$(best_time tar --zstd -xf files.tar.zst -C out "$entry")
# Check the extraction really happened.
"$QB" extract b.qv7 "$entry" -C check >/dev/null
cmp -s "check/$entry" "$entry" || { echo "bench_bundle: extracted entry differs" >&2; exit 1; }

echo "extract one entry ($entry, $(size "$entry") bytes), best of $REPEATS:"
printf '  %-20s %8s s\n' "qv7_bundle extract" "$t_qb" "tar.xz" "$t_txz" "tar.zst" "$t_tzs"
awk -v q="$qb" -v x="$txz" -v z="$tzs" -v tq="$t_qb" -v tx="$t_txz" 'BEGIN {
  printf "smaller than tar.xz: %s, smaller than tar.zst: %s, one entry faster than from tar.xz: %s (%.2fx)\n",
    (q < x ? "yes" : "no"), (q < z ? "yes" : "no"), (tq < tx ? "yes" : "no"), tx / tq }'
