#!/usr/bin/env bash
# Compares the "dicom" codec with general-purpose compressors and with
# JPEG-LS re-encoding of the same DICOM file.
#
# Per sample file: the size of the qv7 container (`qv7 compress dicom`, xz
# backend at preset 9) with the image step off and on
# (QV7_DICOM_IMAGE_CODECS=1), each checked by `qv7 decompress` against the
# input, with its compression speed; beside them `bzip2 -9`, `xz -9e` and
# `zstd -19` of the file, and `dcmcjpls` of the file (a lossless JPEG-LS
# DICOM file; skipped for files whose pixels are already compressed or that
# dcmcjpls refuses). The last column says whether qv7 with the image step on
# is no larger than the smallest of the others. Speeds are input MB (10^6
# bytes) per second, best of REPEATS.
#
# Usage: bench/bench_dicom.sh [file.dcm ...]   (default: $DATA_DIR/dicom/*.dcm)
# Environment: REPEATS (default 3), BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
REPEATS=${REPEATS:-3}

need_tools bench_dicom bzip2 xz zstd
HAVE_DCMCJPLS=0
command -v dcmcjpls >/dev/null && HAVE_DCMCJPLS=1

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

build_targets bench_dicom "$WORK/build.log" qv7_cli
QV7=$BUILD/bin/qv7

inputs=("$@")
if [[ ${#inputs[@]} -eq 0 ]]; then
  if [[ -d $DATA_DIR/dicom ]]; then
    inputs=("$DATA_DIR"/dicom/*.dcm)
  else
    inputs=("$ROOT"/codecs/dicom/tests/data/*.dcm)
  fi
fi

now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { if (s <= 0) print "-"; else printf "%.1f", b / 1e6 / s }'; }
# best_time <command...>: best wall time of REPEATS runs (output discarded).
best_time() {
  local best="" t0 t1 d
  for ((i = 0; i < REPEATS; i++)); do
    t0=$(now); "$@" >/dev/null; t1=$(now)
    d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    if [[ -z $best ]] || awk -v d="$d" -v b="$best" 'BEGIN { exit !(d < b) }'; then best=$d; fi
  done
  echo "$best"
}

status=0
printf '%-14s %9s | %9s %9s | %9s %9s %9s %9s | %s\n' \
  "file" "bytes" "qv7 off" "qv7 on" "bzip2 -9" "xz -9e" "zstd -19" "dcmcjpls" "on <= best"
details=()
for f in "${inputs[@]}"; do
  name=$(basename "$f")
  size=$(stat -c %s "$f")
  declare -A got=()
  for mode in off on; do
    env=()
    [[ $mode == on ]] && env=(QV7_DICOM_IMAGE_CODECS=1)
    out=$WORK/$mode.qv7
    t=$(best_time env "${env[@]}" "$QV7" compress dicom "$f" "$out")
    "$QV7" decompress "$out" "$WORK/back" >/dev/null
    if ! cmp -s "$f" "$WORK/back"; then
      echo "  !! $name: qv7 ($mode) did not give the file back" >&2
      status=1
    fi
    got[$mode]=$(stat -c %s "$out")
    got[${mode}_speed]=$(mbps "$size" "$t")
  done
  t=$(best_time bzip2 -9 -k -c "$f"); bzip2 -9 -c "$f" >"$WORK/x.bz2"; bz=$(stat -c %s "$WORK/x.bz2"); bzs=$(mbps "$size" "$t")
  t=$(best_time xz -9e -T1 -c "$f"); xz -9e -T1 -c "$f" >"$WORK/x.xz"; x=$(stat -c %s "$WORK/x.xz"); xs=$(mbps "$size" "$t")
  t=$(best_time zstd -19 -q -c "$f"); zstd -19 -q -c "$f" >"$WORK/x.zst"; z=$(stat -c %s "$WORK/x.zst"); zs=$(mbps "$size" "$t")
  jls="-" jlss=""
  if [[ $HAVE_DCMCJPLS -eq 1 ]] && dcmcjpls -q "$f" "$WORK/x.jls.dcm" 2>/dev/null; then
    jls=$(stat -c %s "$WORK/x.jls.dcm")
    t=$(best_time dcmcjpls -q "$f" "$WORK/x.jls.dcm"); jlss=$(mbps "$size" "$t")
  fi
  best=$bz
  for v in "$x" "$z" "$jls"; do
    [[ $v != - ]] && (( v < best )) && best=$v
  done
  verdict=yes
  (( got[on] <= best )) || verdict="NO (+$(( got[on] - best )) B)"
  printf '%-14s %9d | %9d %9d | %9d %9d %9d %9s | %s\n' \
    "$name" "$size" "${got[off]}" "${got[on]}" "$bz" "$x" "$z" "$jls" "$verdict"
  details+=("$(printf '%-14s MB/s: qv7 off %s, on %s; bzip2 %s, xz %s, zstd %s, dcmcjpls %s' \
    "$name" "${got[off_speed]}" "${got[on_speed]}" "$bzs" "$xs" "$zs" "${jlss:--}")")
  unset got
done
echo
printf '%s\n' "${details[@]}"
[[ $HAVE_DCMCJPLS -eq 1 ]] || echo "(dcmcjpls not installed: apt-get install dcmtk)"
exit $status
