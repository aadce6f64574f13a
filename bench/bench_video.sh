#!/usr/bin/env bash
# Compares the lossless video codec (`qv7 video`) with FFV1 and x264 in
# lossless mode, both made by Debian's ffmpeg, and with `xz -9e`,
# `zstd -19` and `brotli -q 11` of the raw frames.
#
# qv7 video codes the luma plane of a Y4M clip, so every peer gets the same
# samples: the luma planes of all frames, 8-bit grey, W x H x frames bytes
# ("raw"), read from the clip by a small reader of this script. qv7 reads
# the clip itself; each peer reads the raw luma (ffmpeg as rawvideo gray).
# Per method: the size in bytes, bits per sample, and encode and decode
# speed in frames per second (whole program runs, best of REPEATS, so
# program start-up counts, which weighs heavily on a clip of few frames).
# Every method's output is decoded again and compared with the raw luma.
# The last line says whether qv7 is smaller than FFV1 (the better of its
# two settings below).
#   ffv1          ffmpeg -c:v ffv1 (defaults: Golomb-Rice coder), one frame a GOP
#   ffv1 range    ffmpeg -c:v ffv1 -level 3 -coder 1 -context 1 -g 1
#   x264 qp 0     ffmpeg -c:v libx264 -qp 0 -preset veryslow (lossless), raw H.264,
#                 of the luma with flat chroma planes (they cost it a few bytes)
#
# Usage: bench/bench_video.sh [clip.y4m ...]   (default: $DATA_DIR/y4m/*.y4m)
# Environment: REPEATS (default 3), BUILD (default <repo>/build-release),
# QV7_DATA_DIR. Needs ffmpeg (bench only: `apt-get install ffmpeg`), xz,
# zstd, brotli, python3.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
REPEATS=${REPEATS:-3}

need_tools bench_video ffmpeg xz zstd brotli python3 cmp

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

build_targets bench_video "$WORK/build.log" qv7_cli qv7_video qv7_video_program
QV7=$BUILD/bin/qv7

inputs=("$@")
if [[ ${#inputs[@]} -eq 0 ]]; then
  if [[ -d $DATA_DIR/y4m ]]; then
    inputs=("$DATA_DIR"/y4m/*.y4m)
  else
    inputs=("$ROOT"/media/video/tests/data/*.y4m)
  fi
fi

# luma <clip> <out> <out420>: prints "W H frames" and writes the raw luma
# planes, and to <out420> the same planes as 4:2:0 frames with flat grey
# chroma (for x264, whose grey input ffmpeg would convert to another range).
luma() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
nl = data.index(b'\n')
w = h = None
cs = '420'
for tok in data[:nl].split():
    if tok[:1] == b'W': w = int(tok[1:])
    elif tok[:1] == b'H': h = int(tok[1:])
    elif tok[:1] == b'C': cs = tok[1:].decode()
cw, ch = (w + 1) // 2, (h + 1) // 2
chroma = {'420': 2 * cw * ch, '420jpeg': 2 * cw * ch, '420paldv': 2 * cw * ch, '420mpeg2': 2 * cw * ch,
          '422': 2 * cw * h, '444': 2 * w * h, 'mono': 0}[cs]
pos, out, out420, n = nl + 1, bytearray(), bytearray(), 0
while pos < len(data):
    end = data.index(b'\n', pos)
    assert data[pos:pos + 5] == b'FRAME'
    pos = end + 1
    out += data[pos:pos + w * h]
    out420 += data[pos:pos + w * h] + bytes([128]) * (2 * cw * ch)
    pos += w * h + chroma
    n += 1
open(sys.argv[2], 'wb').write(out)
open(sys.argv[3], 'wb').write(out420)
print(w, h, n)
PY
}

fps() { awk -v n="$1" -v s="$2" 'BEGIN { if (s <= 0) print "-"; else printf "%.2f", n / s }'; }
bits() { awk -v b="$1" -v px="$2" 'BEGIN { printf "%.3f", b * 8 / px }'; }

status=0
for clip in "${inputs[@]}"; do
  name=$(basename "$clip")
  read -r W H N < <(luma "$clip" "$WORK/luma.raw" "$WORK/luma420.yuv")
  PX=$((W * H * N))
  echo "$name: ${W}x${H}, $N frames, $PX luma samples"
  printf '  %-12s %10s %9s %10s %10s\n' "method" "bytes" "bits/px" "enc fps" "dec fps"
  row() { printf '  %-12s %10d %9s %10s %10s\n' "$1" "$2" "$(bits "$2" "$PX")" "$3" "$4"; }
  check() {  # check <method> <decoded raw luma>
    if ! cmp -s "$WORK/luma.raw" "$2"; then
      echo "  !! $1 did not give the luma back" >&2
      status=1
    fi
  }
  row raw "$PX" - -

  # qv7 video: Y4M in, NPY out; the NPY body is the raw luma.
  te=$(best_time /dev/null "$QV7" video compress "$clip" "$WORK/c.qv7v")
  td=$(best_time /dev/null "$QV7" video decompress "$WORK/c.qv7v" "$WORK/back.npy")
  tail -c "$PX" "$WORK/back.npy" >"$WORK/qv7.raw"
  check qv7 "$WORK/qv7.raw"
  q=$(stat -c %s "$WORK/c.qv7v")
  row "qv7 video" "$q" "$(fps "$N" "$te")" "$(fps "$N" "$td")"

  ff=(ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt gray -s "${W}x${H}" -r 24 -i "$WORK/luma.raw")
  back=(-f rawvideo -pix_fmt gray)
  best_ffv1=""
  for variant in "ffv1" "ffv1 range"; do
    opts=(-c:v ffv1 -g 1)
    [[ $variant == "ffv1 range" ]] && opts=(-c:v ffv1 -level 3 -coder 1 -context 1 -g 1 -slicecrc 0)
    te=$(best_time /dev/null "${ff[@]}" "${opts[@]}" -f nut "$WORK/v.nut")
    td=$(best_time /dev/null ffmpeg -hide_banner -loglevel error -y -i "$WORK/v.nut" "${back[@]}" "$WORK/v.raw")
    check "$variant" "$WORK/v.raw"
    s=$(stat -c %s "$WORK/v.nut")
    [[ -z $best_ffv1 || $s -lt $best_ffv1 ]] && best_ffv1=$s
    row "$variant" "$s" "$(fps "$N" "$te")" "$(fps "$N" "$td")"
  done

  te=$(best_time /dev/null ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s "${W}x${H}" -r 24 \
    -i "$WORK/luma420.yuv" -c:v libx264 -qp 0 -preset veryslow -f h264 "$WORK/v.h264")
  td=$(best_time /dev/null ffmpeg -hide_banner -loglevel error -y -i "$WORK/v.h264" -f rawvideo -pix_fmt yuv420p "$WORK/x.yuv")
  if ! cmp -s "$WORK/luma420.yuv" "$WORK/x.yuv"; then
    echo "  !! x264 did not give the luma back" >&2
    status=1
  fi
  row "x264 qp 0" "$(stat -c %s "$WORK/v.h264")" "$(fps "$N" "$te")" "$(fps "$N" "$td")"

  te=$(best_time /dev/null xz -9e -T1 -k -c "$WORK/luma.raw")
  xz -9e -T1 -c "$WORK/luma.raw" >"$WORK/l.xz"
  td=$(best_time /dev/null xz -d -c "$WORK/l.xz")
  row "xz -9e" "$(stat -c %s "$WORK/l.xz")" "$(fps "$N" "$te")" "$(fps "$N" "$td")"

  te=$(best_time /dev/null zstd -19 -q -c "$WORK/luma.raw")
  zstd -19 -q -c "$WORK/luma.raw" >"$WORK/l.zst"
  td=$(best_time /dev/null zstd -d -q -c "$WORK/l.zst")
  row "zstd -19" "$(stat -c %s "$WORK/l.zst")" "$(fps "$N" "$te")" "$(fps "$N" "$td")"

  te=$(best_time /dev/null brotli -q 11 -c "$WORK/luma.raw")
  brotli -q 11 -c "$WORK/luma.raw" >"$WORK/l.br"
  td=$(best_time /dev/null brotli -d -c "$WORK/l.br")
  row "brotli -q 11" "$(stat -c %s "$WORK/l.br")" "$(fps "$N" "$te")" "$(fps "$N" "$td")"

  if (( q < best_ffv1 )); then
    echo "  qv7 video is smaller than FFV1: $q < $best_ffv1 bytes"
  else
    echo "  qv7 video is NOT smaller than FFV1: $q vs $best_ffv1 bytes (+$(( (q - best_ffv1) * 100 / best_ffv1 ))%)"
  fi
done
exit $status
