#!/usr/bin/env bash
# Compares the SSH log codec with general-purpose compressors on one sshd
# log: the size of `xz -9e`, `zstd -19`, `brotli -q 11` and the codec's
# named-stream blob (every stream xz-compressed at preset 9), each with its
# ratio to the xz -9e size and its wall time. The codec's time is that of
# the whole benchmark command (encode, pack, unpack, decode, compare and the
# whole-file xz of its own report), so it overstates the codec alone.
#
# Usage: bench/bench_ssh.sh [log [template CSV]]
#        (default: the OpenSSH sample log and its templates)
# Environment: BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
DATA=$DATA_DIR/logs
LOG=${1:-$DATA/OpenSSH_2k.log}
CSV=${2:-$DATA/OpenSSH_2k.log_templates.csv}

[[ -f $LOG ]] || { echo "bench_ssh: no such log: $LOG" >&2; exit 1; }
[[ -f $CSV ]] || { echo "bench_ssh: no such template CSV: $CSV" >&2; exit 1; }
need_tools bench_ssh xz zstd brotli

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

build_targets bench_ssh "$WORK/build.log" codec_ssh_bench
CODEC=$BUILD/bin/codec_ssh

now_ns() { date +%s%N; }
secs() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }

# timed <out-file> <command...>: runs the command once, its standard output
# into <out-file>; prints the wall time in nanoseconds.
timed() {
  local out=$1 t0 t1
  shift
  t0=$(now_ns)
  "$@" >"$out"
  t1=$(now_ns)
  echo $((t1 - t0))
}

orig=$(stat -c %s "$LOG")
t_xz=$(timed "$WORK/xz" xz -9e -T1 -c "$LOG")
t_zstd=$(timed "$WORK/zstd" zstd -19 -q -c "$LOG")
t_br=$(timed "$WORK/br" brotli -q 11 -c "$LOG")
status=0
t_codec=$(timed "$WORK/report" "$CODEC" "$LOG" "$CSV" 9) || status=$?
if [[ $status -ne 0 ]] || ! grep -q '^LOSSLESS (byte-for-byte): True$' "$WORK/report"; then
  cat "$WORK/report" >&2
  echo "bench_ssh: the codec's round trip failed (status $status)" >&2
  exit 1
fi
codec=$(sed -n 's/^QV-7 lossless: *\([0-9,]*\) bytes.*/\1/p' "$WORK/report" | tr -d ,)
xz_size=$(stat -c %s "$WORK/xz")

echo "input: $LOG ($orig bytes)"
echo "templates: $CSV"
printf '%-26s %12s %10s %9s\n' "method" "bytes" "vs xz-9e" "seconds"
row() { printf '%-26s %12s %10s %9s\n' "$1" "$2" "$(awk -v a="$2" -v b="$xz_size" 'BEGIN { printf "%.3f", a / b }')" "$(secs "$3")"; }
row "xz -9e" "$xz_size" "$t_xz"
row "zstd -19" "$(stat -c %s "$WORK/zstd")" "$t_zstd"
row "brotli -q 11" "$(stat -c %s "$WORK/br")" "$t_br"
row "codec_ssh blob (preset 9)" "$codec" "$t_codec"
if [[ $codec -lt $xz_size ]]; then
  echo "codec_ssh is smaller than xz -9e by $((xz_size - codec)) bytes"
else
  echo "codec_ssh is not smaller than xz -9e (larger by $((codec - xz_size)) bytes)"
fi
