# Shared by the bench scripts (source it): where things are, tool checks and
# the Release build the benchmarks run.
#   ROOT      the repository
#   BUILD     the Release build directory (default <repo>/build-release)
#   DATA_DIR  the sample data (default <repo>/../shared/data, or $QV7_DATA_DIR)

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
