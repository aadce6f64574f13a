#!/usr/bin/env bash
# Compares the two OSM codecs with general-purpose compressors and with the
# OSM PBF format.
#
# Inputs: the OSM XML fixture as JOSM writes it (every element is stored
# verbatim by the codecs) and its canonical form as osmium writes it (the
# structured path). Per input: the container-equivalent size of `codec_osm`
# (its eight-stream blob) and of the registered "osm" codec (`codec_osm2`,
# 31 streams), each stream xz-compressed at preset 9, with encode and decode
# speed (best of CODEC_REPEATS; decode is streams to bytes, without xz);
# beside them `xz -9e` and `zstd -19` of the XML with their compression
# speed (best of REPEATS), and
# the size of `osmium cat -o x.osm.pbf` of the same data. Speeds are input
# MB (10^6 bytes) per second.
#
# Usage: bench/bench_osm.sh [file.osm ...]
# Environment: REPEATS (default 3), CODEC_REPEATS (default 20),
#              BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
REPEATS=${REPEATS:-3}
CODEC_REPEATS=${CODEC_REPEATS:-20}
FIXTURE=$DATA_DIR/osm/osm_fixture.osm
CANON_CUT=$ROOT/codecs/osm/tests/data/canonical.osm

need_tools bench_osm xz zstd
HAVE_OSMIUM=0
command -v osmium >/dev/null && HAVE_OSMIUM=1

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

build_targets bench_osm "$WORK/build.log" codec_osm_bench codec_osm2_bench codec_osm_timing
TIMING=$BUILD/bin/codec_osm_timing

inputs=()
labels=()
if [[ $# -gt 0 ]]; then
  for f in "$@"; do inputs+=("$f"); labels+=("$(basename "$f")"); done
else
  [[ -f $FIXTURE ]] || { echo "bench_osm: no fixture at $FIXTURE" >&2; exit 1; }
  inputs+=("$FIXTURE"); labels+=("fixture (JOSM style)")
  if [[ $HAVE_OSMIUM -eq 1 ]]; then
    osmium cat "$FIXTURE" -f osm,add_metadata=version+timestamp -o "$WORK/canonical.osm" --overwrite
    inputs+=("$WORK/canonical.osm"); labels+=("fixture, osmium canonical")
  else
    inputs+=("$CANON_CUT"); labels+=("canonical cut (committed)")
  fi
fi

now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { if (s <= 0) print "-"; else printf "%.1f", b / 1e6 / s }'; }
# best_time <output file> <command...>: best wall time of REPEATS runs.
best_time() {
  local out=$1 best="" t0 t1 d
  shift
  for ((i = 0; i < REPEATS; i++)); do
    t0=$(now); "$@" >"$out"; t1=$(now)
    d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    if [[ -z $best ]] || awk -v d="$d" -v b="$best" 'BEGIN { exit !(d < b) }'; then best=$d; fi
  done
  echo "$best"
}

status=0
canon_osm="" canon_pbf=""
for i in "${!inputs[@]}"; do
  f=${inputs[$i]}
  size=$(stat -c %s "$f")
  echo
  echo "== ${labels[$i]}: $f ($size bytes)"
  printf '  %-22s %12s %8s %12s %12s\n' "method" "bytes" "ratio" "enc MB/s" "dec MB/s"
  row() { printf '  %-22s %12s %8s %12s %12s\n' "$1" "$2" "$(awk -v a="$size" -v b="$2" 'BEGIN { printf "%.2f", a / b }')" "$3" "$4"; }

  if ! "$TIMING" "$f" "$CODEC_REPEATS" >"$WORK/timing.txt"; then
    echo "  !! round trip not exact" >&2
    status=1
  fi
  while read -r name enc dec blob verdict; do
    row "$name (xz -9 blob)" "$blob" "$(mbps "$size" "$enc")" "$(mbps "$size" "$dec")"
    [[ $verdict == exact ]] || echo "  !! $name: $verdict"
    if [[ $name == osm && ${labels[$i]} == *canonical* ]]; then canon_osm=$blob; fi
  done <"$WORK/timing.txt"

  t=$(best_time "$WORK/x.xz" xz -9e -T1 -c "$f")
  row "xz -9e" "$(stat -c %s "$WORK/x.xz")" "$(mbps "$size" "$t")" ""
  t=$(best_time "$WORK/x.zst" zstd -19 -q -c "$f")
  row "zstd -19" "$(stat -c %s "$WORK/x.zst")" "$(mbps "$size" "$t")" ""

  if [[ $HAVE_OSMIUM -eq 1 ]]; then
    osmium cat "$f" -o "$WORK/x.osm.pbf" --overwrite
    pbf=$(stat -c %s "$WORK/x.osm.pbf")
    row "PBF (osmium cat)" "$pbf" "" ""
    if [[ ${labels[$i]} == *canonical* ]]; then canon_pbf=$pbf; fi
  else
    echo "  (PBF skipped: osmium not installed; apt-get install osmium-tool)"
  fi
done

echo
if [[ -n $canon_osm && -n $canon_pbf ]]; then
  if (( canon_osm < canon_pbf )); then
    echo "canonical extract: \"osm\" ($canon_osm bytes) is smaller than its PBF ($canon_pbf bytes)"
  else
    echo "canonical extract: \"osm\" ($canon_osm bytes) is not smaller than its PBF ($canon_pbf bytes)"
  fi
fi
exit $status
