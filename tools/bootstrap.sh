#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine (run as root):
#   tools/bootstrap.sh serve [miranteld options...]   install, build, start the server
#   tools/bootstrap.sh test                           install, build, run every test
#   tools/bootstrap.sh package                        install, build and check the Debian packages
#   tools/bootstrap.sh install                        install the build dependencies only
# MIRANTEL_BUILD_DIR moves the build tree; MIRANTEL_CMAKE_ARGS adds configure options
# (CI passes -DMIRANTEL_WERROR=ON).
# Safe to run again: apt skips what is installed and the build is incremental.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${MIRANTEL_BUILD_DIR:-$top/build}

packages=(
  build-essential cmake ninja-build pkg-config
  libsodium-dev libssl-dev openssl libicu-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  python3 procps iproute2 zbar-tools python3-zeroconf
  clang libclang-rt-14-dev
  libopus-dev libsndfile1-dev espeak-ng
  portaudio19-dev
  # The audio test's own sound server (null sinks only) and ALSA's way to it.
  pulseaudio pulseaudio-utils libasound2-plugins
)
# Building and checking the Debian packages (tools/package.sh).
package_tools=(dpkg-dev lintian mandoc groff-base gzip systemd)
# (Trying the package in a throw-away root, tools/package-trial.sh, installs its own tools.)

install_deps() {
  local missing=()
  for p in "${packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# build DIR [TARGET]: configures DIR and builds TARGET (default: everything, tests included).
build() {
  local dir=$1 target=${2:-all}
  local extra=()
  read -r -a extra <<<"${MIRANTEL_CMAKE_ARGS:-}"
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target "$target"
}

cmd=${1:-test}
shift || true
case "$cmd" in
  install) install_deps ;;
  serve)
    install_deps
    # Only the server: the tests and benchmarks are built by `test`.
    build "$build_dir" miranteld
    exec "$build_dir/daemon/miranteld" "$@"
    ;;
  test)
    install_deps
    build "$build_dir"
    cd "$build_dir"
    ctest --output-on-failure -j"$(nproc)" --timeout 300
    ;;
  package)
    install_deps "${package_tools[@]}"
    exec "$top/tools/package.sh" "$@"
    ;;
  *) echo "usage: $0 install|serve [OPTIONS]|test|package" >&2; exit 2 ;;
esac
