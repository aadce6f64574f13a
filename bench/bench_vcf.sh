#!/usr/bin/env bash
# Compares the VCF genotype codec with general-purpose and genomics
# compressors, and region extraction with tabix.
#
# For each input: the size of the qv7 container (`qv7 compress vcf`, xz
# preset 9) beside `bzip2 -9`, `xz -9e`, `zstd -19 --long`, `bgzip -l 9` and
# BCF (`bcftools view -Ob -l 9`), with the encode speed of each; the codec's
# own encode/decode speed (streams packed and unpacked, best of REPEATS runs,
# from qv7_bench_vcf). Then one region (the middle tenth of the first
# chromosome's positions) cut out three ways: `qv7 query --region --extract`
# (decompress, filter, compress and verify a new container), `tabix` on a
# bgzipped, indexed copy (records to a file), and `bcftools view -r -Ob`
# (a new BCF file). Speeds are input MB (10^6 bytes) per second.
#
# Usage: bench/bench_vcf.sh [vcf files...]
#   default: the sample VCFs under the data directory and a synthetic panel
#   of SITES sites (default 20000) written by codecs/vcf/tests/data/make_cohort.py
# Environment: REPEATS (default 3), SITES, BUILD, QV7_DATA_DIR.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
REPEATS=${REPEATS:-3}
SITES=${SITES:-20000}
need_tools bench_vcf xz zstd bzip2 bgzip tabix bcftools python3

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

if [[ $# -gt 0 ]]; then
  inputs=("$@")
else
  inputs=()
  for f in "$DATA_DIR"/vcf/*.vcf; do [[ -f $f ]] && inputs+=("$f"); done
  python3 "$ROOT/codecs/vcf/tests/data/make_cohort.py" "$SITES" >"$WORK/synthetic-$SITES-sites.vcf"
  inputs+=("$WORK/synthetic-$SITES-sites.vcf")
fi

build_targets bench_vcf "$WORK/build.log" qv7_cli qv7_bench_vcf
QV7=$BUILD/bin/qv7
DRIVER=$BUILD/bin/qv7_bench_vcf

all_smaller=yes
for p in "${inputs[@]}"; do
  name=$(basename "$p")
  size=$(stat -c %s "$p")
  echo "== $name ($size bytes)"

  "$QV7" compress vcf "$p" "$WORK/x.qv7" >"$WORK/report" || { echo "bench_vcf: qv7 compress failed on $name" >&2; exit 1; }
  grep -q 'LOSSLESS (byte-for-byte): True' "$WORK/report" || { echo "bench_vcf: not lossless on $name" >&2; exit 1; }
  "$QV7" decompress "$WORK/x.qv7" "$WORK/back.vcf" >/dev/null
  cmp -s "$WORK/back.vcf" "$p" || { echo "bench_vcf: decompressed bytes differ on $name" >&2; exit 1; }
  qv7_size=$(stat -c %s "$WORK/x.qv7")
  mode=$(sed -n 's/.*\[\(.*\)\]$/\1/p' "$WORK/report" | head -1)
  "$DRIVER" "$p" "$REPEATS" >"$WORK/timing" || { echo "bench_vcf: timing driver failed on $name" >&2; exit 1; }
  enc_s=$(sed -n '1s/.*encode_s=\([0-9.]*\).*/\1/p' "$WORK/timing")
  dec_s=$(sed -n '1s/.*decode_s=\([0-9.]*\).*/\1/p' "$WORK/timing")
  cenc_s=$(sed -n '2s/.*codec_encode_s=\([0-9.]*\).*/\1/p' "$WORK/timing")
  cdec_s=$(sed -n '2s/.*codec_decode_s=\([0-9.]*\).*/\1/p' "$WORK/timing")
  t_qv7=$(best_time /dev/null "$QV7" compress vcf "$p" "$WORK/y.qv7")

  printf '  %-30s %10s %8s %9s\n' method bytes ratio "enc MB/s"
  printf '  %-30s %10s %7.2f%% %9s   (%s)\n' "qv7 vcf" "$qv7_size" \
    "$(awk -v a="$qv7_size" -v b="$size" 'BEGIN { print 100 * a / b }')" "$(mbps "$size" "$t_qv7")" "$mode"
  printf '  %-30s encode %s MB/s, decode %s MB/s (codec alone: %s / %s MB/s)\n' "  streams packed with xz -9" \
    "$(mbps "$size" "$enc_s")" "$(mbps "$size" "$dec_s")" "$(mbps "$size" "$cenc_s")" "$(mbps "$size" "$cdec_s")"
  peers=("bzip2 -9" "xz -9e -T1" "zstd -19 --long -q" "bgzip -l 9" "bcftools view -Ob -l 9")
  labels=("bzip2 -9" "xz -9e" "zstd -19 --long" "bgzip -l 9" "BCF (bcftools -Ob -l 9)")
  for i in "${!peers[@]}"; do
    read -r -a cmd <<<"${peers[$i]}"
    if [[ ${cmd[0]} == bcftools ]]; then
      t=$(best_time /dev/null "${cmd[@]}" -o "$WORK/peer" "$p")
    else
      t=$(best_time /dev/null sh -c '"$@" -c "$0" > "'"$WORK"'/peer"' "$p" "${cmd[@]}")
    fi
    s=$(stat -c %s "$WORK/peer")
    [[ $qv7_size -lt $s ]] || all_smaller=no
    printf '  %-30s %10s %7.2f%% %9s\n' "${labels[$i]}" "$s" "$(awk -v a="$s" -v b="$size" 'BEGIN { print 100 * a / b }')" \
      "$(mbps "$size" "$t")"
  done
  echo "  streams (raw bytes, xz-9 bytes):"
  sed -n '3,$p' "$WORK/timing"

  # Region: the middle tenth of the first chromosome's positions.
  read -r chrom lo hi < <(grep -v '^#' "$p" | awk -F'\t' 'NR == 1 { c = $1 } $1 == c { pos[n++] = $2 }
    END { a = int(n * 0.45); b = int(n * 0.55); if (b >= n) b = n - 1; print c, pos[a], pos[b] }')
  region="$chrom:$lo-$hi"
  bgzip -c "$p" >"$WORK/x.vcf.gz"
  tabix -f -p vcf "$WORK/x.vcf.gz"
  t_region=$(best_time /dev/null "$QV7" query "$WORK/x.qv7" --region "$region" --extract "$WORK/sub.qv7")
  n_qv7=$("$QV7" query "$WORK/x.qv7" --region "$region" --extract "$WORK/sub.qv7" | sed -n 's/^extracted \([0-9,]*\) variants.*/\1/p' | tr -d ,)
  t_tabix=$(best_time /dev/null sh -c 'tabix "$0" "$1" > "$2"' "$WORK/x.vcf.gz" "$region" "$WORK/tabix.out")
  n_tabix=$(wc -l <"$WORK/tabix.out")
  t_bcf=$(best_time /dev/null bcftools view -r "$region" -Ob -l 9 -o "$WORK/sub.bcf" "$WORK/x.vcf.gz")
  printf '  region %s: qv7 query --region --extract %.3f s (%s records, new container %s bytes); tabix %.3f s (%s records); bcftools view -r -Ob %.3f s (%s bytes)\n' \
    "$region" "$t_region" "$n_qv7" "$(stat -c %s "$WORK/sub.qv7")" "$t_tabix" "$n_tabix" "$t_bcf" "$(stat -c %s "$WORK/sub.bcf")"
  echo
done
echo "sizes in bytes; speeds in MB/s of input, best of $REPEATS runs (programs include process start-up;"
echo "qv7 compress includes its verification decode and the RAW candidate)"
echo "qv7 smaller than every peer on every input: $all_smaller"
