#!/usr/bin/env bash
# Media container: size of a container of a video's luma frames beside the
# raw luma planes under xz -9e, zstd -19 and brotli -q 11, and beside the same
# frames as a directory of PNG files (FFmpeg's encoder); times of build,
# verify, one query and one frame's extraction.
#   bench/bench_media.sh [file.y4m ...]   (default: the sample Y4M cut and a
#                                          generated 120-frame clip)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_tools bench_media.sh xz zstd brotli ffmpeg
REPEATS=${REPEATS:-3}
build_targets bench_media.sh /tmp/bench_media_build.log qv7_media_program
MEDIA=$BUILD/bin/qv7_media

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

inputs=("$@")
if [[ ${#inputs[@]} -eq 0 ]]; then
  inputs=("$DATA_DIR/y4m/bigbuckbunny-640x360-2frames.y4m")
  ffmpeg -loglevel error -f lavfi -i "testsrc=size=320x240:rate=30" -frames:v 120 -pix_fmt yuv420p \
    -f yuv4mpegpipe "$work/testsrc-320x240-120.y4m"
  inputs+=("$work/testsrc-320x240-120.y4m")
fi

printf '%-34s %7s %11s %11s %11s %11s %11s %11s %9s %9s %9s %9s\n' file frames raw_luma qv7m png_dir \
  xz-9e zstd-19 brotli-11 build_s verify_s cuts_s get_s
for f in "${inputs[@]}"; do
  name=$(basename "$f")
  ffmpeg -loglevel error -y -i "$f" -frames:v 120 -f rawvideo -pix_fmt gray "$work/luma.raw"
  raw=$(stat -c %s "$work/luma.raw")
  mkdir -p "$work/png"
  rm -f "$work/png"/*
  ffmpeg -loglevel error -y -i "$f" -frames:v 120 -pix_fmt gray "$work/png/%04d.png"
  pngs=$(cat "$work/png"/*.png | wc -c)
  frames=$(ls "$work/png" | wc -l)
  xzs=$(xz -9e -T1 -c "$work/luma.raw" | wc -c)
  zs=$(zstd -19 -q -c "$work/luma.raw" | wc -c)
  bs=$(brotli -q 11 -c "$work/luma.raw" | wc -c)
  tb=$(best_time /dev/null "$MEDIA" build "$f" "$work/m.qv7m")
  size=$(stat -c %s "$work/m.qv7m")
  tv=$(best_time /dev/null "$MEDIA" verify "$work/m.qv7m")
  tc=$(best_time /dev/null "$MEDIA" query "$work/m.qv7m" cuts)
  tg=$(best_time /dev/null "$MEDIA" get "$work/m.qv7m" -1)
  printf '%-34s %7s %11s %11s %11s %11s %11s %11s %9s %9s %9s %9s\n' "$name" "$frames" "$raw" "$size" "$pngs" \
    "$xzs" "$zs" "$bs" "$tb" "$tv" "$tc" "$tg"
done
