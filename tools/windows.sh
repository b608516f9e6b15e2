#!/usr/bin/env bash
# The Windows build, cross-compiled on Debian 12 (run as root):
#   tools/windows.sh build   install mingw-w64 and Wine, build the static libraries the programs
#                            link from Debian's sources into a cached prefix, build the tree into
#                            build-windows/ (miranteld.exe, mirantel.exe and the test programs)
#   tools/windows.sh test    the same, then the tests under Wine, and the Windows server and
#                            client under Wine with this machine's client and server (from the
#                            Linux tree build/)
#   tools/windows.sh server-test   only miranteld.exe and mirantel.exe, under Wine with this
#                            machine's clients and server
#   tools/windows.sh libraries     only the cached libraries
# MIRANTEL_WINDOWS_BUILD_DIR moves the build tree, MIRANTEL_BUILD_DIR the Linux one;
# MIRANTEL_CMAKE_ARGS adds configure options (CI passes -DMIRANTEL_WERROR=ON);
# MIRANTEL_WINDOWS_CACHE moves the library cache (default build-windows-libs/ in this checkout).
# Safe to run again: built libraries are skipped and the builds are incremental.
set -euo pipefail
shopt -s inherit_errexit

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${MIRANTEL_WINDOWS_BUILD_DIR:-$top/build-windows}
linux_dir=${MIRANTEL_BUILD_DIR:-$top/build}
cache_root=${MIRANTEL_WINDOWS_CACHE:-$top/build-windows-libs}
host=x86_64-w64-mingw32
jobs=$(nproc)
# The Windows test programs under Wine, two at a time: each has a Wine process tree of its own.
test_jobs=2

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 dpkg-dev autoconf automake libtool make cmake ninja-build pkg-config
)

install_deps() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

source "$top/tools/windows-libs.sh"

# Builds `build-windows/` (the targets named, or everything).
build_tree() {
  local extra=()
  read -r -a extra <<<"${MIRANTEL_CMAKE_ARGS:-}"
  # A tree configured against another library prefix (a changed recipe or compiler) keeps that
  # prefix's paths in its cache: configure it afresh.
  local fresh=() stamp=$build_dir/.libraries-prefix
  if [[ -f $build_dir/CMakeCache.txt && $(cat "$stamp" 2>/dev/null) != "$prefix" ]]; then
    fresh=(--fresh)
  fi
  # No debug information: static test programs with it take minutes each to link.
  cmake "${fresh[@]}" -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
    -DCMAKE_TOOLCHAIN_FILE="$top/tools/mingw-w64.cmake" -DMIRANTEL_WINDOWS_PREFIX="$prefix" \
    -DMIRANTEL_BENCH=OFF "${extra[@]}" >/dev/null
  echo "$prefix" >"$stamp"
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake --build "$build_dir" -j"$jobs" "${targets[@]}"
}

# Wine in a private prefix of the Windows tree; one wine server for the whole run.
start_wine() {
  export WINEPREFIX=$build_dir/wineprefix WINEDEBUG=-all WINEARCH=win64
  # A server still running in this prefix (an interrupted run, or wineboot's own for a few
  # seconds after it returns) makes `wineserver -p` fail.
  wineserver -k 2>/dev/null || true
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    local started=$SECONDS
    /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
    wineserver -w
    echo "windows.sh: Wine prefix made in $((SECONDS - started)) s" >&2
  fi
  wineserver -p
  # The first program of a server starts Wine's own services, which inherit its standard
  # handles: started by a test, they would hold ctest's pipes open until the run ends.
  /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1
}

# The Windows programs under Wine with this machine's own clients and server: daemon_wine_server_test
# and client_wine_client_test of the Linux tree.
run_server_test() {
  "$top/tools/bootstrap.sh" install
  local extra=()
  read -r -a extra <<<"${MIRANTEL_CMAKE_ARGS:-}"
  cmake -S "$top" -B "$linux_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" \
    -DMIRANTEL_WINDOWS_SERVER="$build_dir/daemon/miranteld.exe" \
    -DMIRANTEL_WINDOWS_CLIENT="$build_dir/client/mirantel.exe" >/dev/null
  cmake --build "$linux_dir" -j"$jobs" --target daemon_wine_server_test client_wine_client_test
  (cd "$linux_dir" && ctest --output-on-failure --timeout 300 -R '^(daemon_wine_server_test|client_wine_client_test)\.')
}

# The Windows test programs through CMake's emulator, then the server test.
run_tests() {
  start_wine
  local rc=0
  (cd "$build_dir" && ctest --output-on-failure -j"$test_jobs" --timeout 300 "$@") || rc=$?
  ((rc == 0)) && { run_server_test || rc=$?; }
  wineserver -k || true
  return $rc
}

cmd=${1:-build}
shift || true
case "$cmd" in
  libraries) install_deps; build_libraries ;;
  build) install_deps; build_libraries; build_tree ;;
  test) install_deps; build_libraries; build_tree; run_tests "$@" ;;
  server-test)
    install_deps; build_libraries; build_tree miranteld mirantel
    start_wine
    rc=0
    run_server_test || rc=$?
    wineserver -k || true
    exit $rc
    ;;
  *) echo "usage: $0 libraries|build|test [ctest options...]|server-test" >&2; exit 2 ;;
esac
