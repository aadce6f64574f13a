#!/usr/bin/env bash
# Installs every system package the build and the tests need. Safe to run
# again: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  googletest libgtest-dev libgmock-dev
  liblzma-dev xz-utils libgmp-dev
  libzstd-dev zstd
  libbrotli-dev brotli
  libbz2-dev bzip2
  zlib1g-dev
  libssl-dev
  libpcre2-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev
  libicu-dev
  python3
  osmium-tool   # bench/bench_osm.sh: canonical OSM XML and PBF sizes
  libopenjp2-7-dev libcharls-dev   # dicom: optional lossless image re-encoding
  dcmtk libopenjp2-tools            # dicom: test fixtures, outside decoders, bench peers
  jq              # bundle tests: the manifest read back by an outside JSON reader
  bcftools tabix  # VCF region tests against an indexed copy; bench/bench_vcf.sh (BCF, bgzip, tabix)
  jq            # query results checked against jq filters; bundle manifests read back
  libeigen3-dev   # qv7_optimize: least-squares fit of the linear predictor
  python3-numpy   # qv7_optimize tests: NPY files read and written by numpy itself
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
