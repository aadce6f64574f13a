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
  libcpp-httplib-dev   # vault: the data plane's HTTP server (tests: a loopback control plane)
  libicu-dev
  python3
  osmium-tool   # bench/bench_osm.sh: canonical OSM XML and PBF sizes
  libopenjp2-7-dev libcharls-dev   # dicom: optional lossless image re-encoding
  dcmtk libopenjp2-tools            # dicom: test fixtures, outside decoders, bench peers
  jq              # bundle tests: the manifest read back by an outside JSON reader
  bcftools tabix  # VCF region tests against an indexed copy; bench/bench_vcf.sh (BCF, bgzip, tabix)
  jq            # query results checked against jq filters; bundle manifests read back
  libpng-dev libgif-dev   # media: PNG payloads, GIF export
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev   # media: optional video-file reader
  ffmpeg gifsicle imagemagick   # media tests: video fixtures and outside GIF/PNG decoders
  chromium      # doctor tests: the HTML report opened headless (--dump-dom, --screenshot)
  nginx-light     # remote reader tests: a real range-serving web server on loopback
  openssl         # remote reader tests: a self-signed certificate for the https listener
  libeigen3-dev   # qv7_optimize: least-squares fit of the linear predictor
  python3-numpy   # qv7_optimize tests: NPY files read and written by numpy itself
  libexpat1-dev   # S3 client: XML replies
  awscli          # S3 tests: buckets seeded and checked from outside
  s3cmd           # S3 tests: a second real S3 client
  libpoppler-cpp-dev libzip-dev   # qv7_page: the text layer of PDF and DOCX documents
  poppler-utils zip   # qv7_page tests: PDF/DOCX fixtures checked by outside tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ "${#missing[@]}" -ne 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# DuckDB (Parquet and SQL): Debian has no package, so the prebuilt shared
# library and its C header come from the npm registry into a build cache
# outside the tree. Nothing of it is committed.
DUCKDB_DIR=${QV7_DUCKDB_DIR:-$HOME/.cache/qv7-duckdb}
DUCKDB_VERSION=1.4.4
if [ ! -f "$DUCKDB_DIR/package/libduckdb.so" ] || [ ! -f "$DUCKDB_DIR/include/duckdb.h" ]; then
  if ! command -v npm >/dev/null; then
    # A machine with its own Node.js has npm already; otherwise Debian's.
    ${SUDO:-} apt-get install -y -qq --no-install-recommends npm || true
  fi
  if ! command -v npm >/dev/null; then
    echo "setup: npm is missing, so DuckDB cannot be fetched; SQL and Parquet features stay out of the build" >&2
  else
    mkdir -p "$DUCKDB_DIR/include"
    tmp=$(mktemp -d)
    (
      cd "$tmp"
      npm pack --silent "@duckdb/node-bindings-linux-x64@${DUCKDB_VERSION}-r.4" >/dev/null
      npm pack --silent "duckdb@${DUCKDB_VERSION}" >/dev/null
      tar -xzf "duckdb-node-bindings-linux-x64-${DUCKDB_VERSION}-r.4.tgz"
      tar -xzf "duckdb-${DUCKDB_VERSION}.tgz" package/src/duckdb/src/include/duckdb.h
      rm -rf "$DUCKDB_DIR/package"
      mv package "$DUCKDB_DIR/package"
      mv "$DUCKDB_DIR/package/src/duckdb/src/include/duckdb.h" "$DUCKDB_DIR/include/duckdb.h"
      rm -rf "$DUCKDB_DIR/package/src"
    ) || echo "setup: DuckDB could not be fetched; SQL and Parquet features stay out of the build" >&2
    rm -rf "$tmp"
  fi
fi

# S3 tests: a real S3-compatible server (s3rver, from the npm registry into a
# cache outside the tree; nothing of it is committed) and Debian's awscli to
# seed and check buckets from outside (in the package list above).
S3RVER_DIR=${QV7_S3RVER_DIR:-$HOME/.cache/qv7-s3rver}
if [ ! -f "$S3RVER_DIR/node_modules/s3rver/bin/s3rver.js" ]; then
  if command -v npm >/dev/null; then
    mkdir -p "$S3RVER_DIR"
    npm install --silent --no-audit --no-fund --prefix "$S3RVER_DIR" s3rver@3.7.1 >/dev/null ||
      echo "setup: s3rver could not be fetched; the S3 tests will skip" >&2
  else
    echo "setup: npm is missing, so s3rver cannot be fetched; the S3 tests will skip" >&2
  fi
fi

# qv7_page inlines a zstd and an xz decoder in its pages: the fzstd (MIT)
# and xz-decompress (MIT; WebAssembly build of a public-domain xz decoder)
# packages, fetched into a cache outside the tree, never committed.
PAGE_DECODER_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/qv7-npm"
FZSTD_VERSION=0.1.1
XZ_DECOMPRESS_VERSION=0.2.3
if [ ! -f "$PAGE_DECODER_DIR/node_modules/fzstd/umd/index.js" ] ||
   [ ! -f "$PAGE_DECODER_DIR/node_modules/xz-decompress/dist/package/xz-decompress.min.js" ]; then
  if command -v npm >/dev/null; then
    mkdir -p "$PAGE_DECODER_DIR"
    (cd "$PAGE_DECODER_DIR" && npm install --silent --no-audit --no-fund "fzstd@${FZSTD_VERSION}" \
      "xz-decompress@${XZ_DECOMPRESS_VERSION}") ||
      echo "setup: the page decoders could not be fetched; qv7 page will fail to read them" >&2
  else
    echo "setup: npm is missing, so the page decoders cannot be fetched; qv7 page will fail to read them" >&2
  fi
fi
