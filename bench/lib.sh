# Shared by the bench scripts (source it): where things are, tool checks and
# the Release build the benchmarks run.
#   ROOT      the repository
#   BUILD     the Release build directory (default <repo>/build-release)
#   DATA_DIR  the sample data (default <repo>/../shared/data, or $QV7_DATA_DIR)
# and the timing helpers (now_ns, best_time, mbps).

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
