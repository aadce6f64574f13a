# Shared by the bench scripts (source it): where things are, tool checks and
# the Release build the benchmarks run.
#   ROOT      the repository
#   BUILD     the Release build directory (default <repo>/build-release)
#   DATA_DIR  the sample data (default <repo>/../shared/data, or $QV7_DATA_DIR)
# and the timing helpers (now_ns, best_time, mbps), the DuckDB driver
# (find_duckdb, duck) and a synthetic table (synth_log_table).

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-release}
DATA_DIR=${QV7_DATA_DIR:-$ROOT/../shared/data}

# need_tools <script name> <tool>...: fails unless every tool is on PATH.
need_tools() {
  local who=$1
  shift
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$who: $tool not found" >&2; exit 1; }
  done
}

# build_targets <script name> <log file> <target>...: configures the Release
# tree when needed (again when it exists, to pick up new directories) and
# builds the targets; prints the build log and fails when the build fails.
build_targets() {
  local who=$1 log=$2
  shift 2
  if ! {
    if [[ ! -f $BUILD/CMakeCache.txt ]]; then
      cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQV7_BUILD_TESTS=OFF
    else
      cmake -S "$ROOT" -B "$BUILD"
    fi
    cmake --build "$BUILD" -j "${QV7_JOBS:-4}" --target "$@"
  } >"$log" 2>&1; then
    cat "$log" >&2
    echo "$who: build failed" >&2
    exit 1
  fi
}

now_ns() { date +%s%N; }

# best_time <out-file> <command...>: best wall time in seconds over REPEATS
# runs, standard output of the last run into <out-file> (/dev/null to drop it).
best_time() {
  local out=$1 best="" t0 t1 dt
  shift
  for ((i = 0; i < REPEATS; i++)); do
    t0=$(now_ns)
    "$@" >"$out"
    t1=$(now_ns)
    dt=$((t1 - t0))
    if [[ -z $best || $dt -lt $best ]]; then best=$dt; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.6f", ns / 1e9 }'
}

# mbps <bytes> <seconds>: megabytes per second with MBPS_DECIMALS (default 1)
# decimals, "inf" for no time.
mbps() {
  awk -v b="$1" -v s="$2" -v fmt="%.${MBPS_DECIMALS:-1}f" 'BEGIN { if (s > 0) printf fmt, b / s / 1e6; else printf "inf" }'
}

# find_duckdb <work dir> <message when it cannot be fetched>: sets DUCKDB_LIB
# (by default the library in the build cache ~/.cache/qv7-duckdb, fetched
# there from the npm registry once when missing; never committed) and DRIVER,
# bench/duckdb_driver.c built into <work dir>, or "" when there is no library.
# duck <sql...> runs SQL through the driver.
find_duckdb() {
  local work=$1 missing=$2 cache=$HOME/.cache/qv7-duckdb
  DUCKDB_LIB=${DUCKDB_LIB:-$cache/package/libduckdb.so}
  DRIVER=""
  if [[ ! -f $DUCKDB_LIB && $DUCKDB_LIB == "$cache/package/libduckdb.so" ]] && command -v npm >/dev/null; then
    mkdir -p "$cache"
    (cd "$cache" && npm pack --silent @duckdb/node-bindings-linux-x64@1.4.4-r.4 >/dev/null \
       && tar -xzf duckdb-node-bindings-linux-x64-1.4.4-r.4.tgz) || echo "$missing" >&2
  fi
  if [[ -f $DUCKDB_LIB ]]; then
    cc -O2 -o "$work/duckdb_driver" "$ROOT/bench/duckdb_driver.c" -ldl && DRIVER=$work/duckdb_driver
  fi
  return 0
}
duck() { "$DRIVER" "$DUCKDB_LIB" "$@"; }

# synth_log_table <rows> <out.csv>: a synthetic log-like table (sorted ids,
# timestamps, a status code, a decimal latency, a few regions and
# high-cardinality user names), the same for the same row count.
synth_log_table() {
  awk -v n="$1" 'BEGIN {
    srand(7); print "id,ts,status,latency,region,user";
    split("eu-west,us-east,us-west,ap-south,sa-east", reg, ",");
    for (i = 0; i < n; i++)
      printf "%d,%d,%d,%.3f,%s,user%d\n", i, 1700000000 + i * 3 + int(rand() * 3),
             (rand() < 0.9 ? 200 : 500), rand() * 250, reg[1 + int(rand() * 5)], int(rand() * 50000)
  }' >"$2"
}
