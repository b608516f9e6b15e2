#!/usr/bin/env bash
# Builds the Debian packages, miranteld (server) and mirantel (client), and checks them (run from
# CI, or by hand on Debian 12 as root):
#   tools/package.sh [BUILD_DIR [CMAKE_ARGS...]]   default build-deb/; the packages land there
# tools/bootstrap.sh package installs the tools it needs (lintian, mandoc, dpkg-dev) and runs it.
# Checks, per package: the file list (dpkg-deb -c) against packaging/NAME.contents, lintian
# without errors, the manual pages with mandoc and groff; that the two can be installed side by
# side (no path in both, neither conflicts with the other); and systemd-analyze verify/security
# on the unit as installed from the server's package.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$top/build-deb}
shift || true
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

if [[ -f $dir/CMakeCache.txt ]]; then
  # An existing build tree (CI packages the tree it has just tested): only the install prefix
  # changes, which recompiles nothing.
  cmake -S "$top" -B "$dir" -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
else
  # A fresh Release tree with Debian's optimisation and hardening flags, as the distribution's
  # own builds use them (CMake reads no CPPFLAGS, so they join the compiler flags).
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DMIRANTEL_TESTS=OFF -DMIRANTEL_BENCH=OFF "$@" >/dev/null
fi
cmake --build "$dir" -j"$(nproc)"
rm -f "$dir"/miranteld_*.deb "$dir"/mirantel_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)

fail() { echo "package check failed: $*" >&2; exit 1; }

packages=(miranteld)
[[ -f $dir/packaging/mirantel.contents ]] && packages+=(mirantel)
for name in "${packages[@]}"; do
  deb=$(ls "$dir"/"${name}"_*.deb) || fail "cpack made no package $name"
  echo "package: $deb"

  # 1. Exactly the expected files, with their modes and owners.
  dpkg-deb -c "$deb" | awk '{ print $6, $1, $2 }' | LC_ALL=C sort > "$dir/$name.contents.actual"
  diff -u "$dir/packaging/$name.contents" "$dir/$name.contents.actual" \
    || fail "$name: file list differs (- expected, + actual)"

  # 2. lintian: no error (warnings are printed for the reader).
  lintian --fail-on error --display-info "$deb" || fail "lintian reports errors in $name"

  # 3. Manual pages.
  root="$dir/root-$name"
  rm -rf "$root" && mkdir -p "$root" && dpkg-deb -x "$deb" "$root"
  for page in "$root"/usr/share/man/man*/*.gz; do
    zcat "$page" > "$dir/page.tmp"
    mandoc -T lint -W warning "$dir/page.tmp" || fail "mandoc: $page"
    out=$(LC_ALL=C.UTF-8 groff -mandoc -ww -z -Tutf8 "$dir/page.tmp" 2>&1) || fail "groff: $page"
    [[ -z $out ]] || fail "groff: $page: $out"
  done
  rm -f "$dir/page.tmp"
done

# Side by side: dpkg refuses a second package that brings a path the first owns (directories
# aside), or that conflicts with, breaks or replaces it.
if ((${#packages[@]} == 2)); then
  shared=$(LC_ALL=C comm -12 <(grep -v '/ ' "$dir/miranteld.contents.actual" | cut -d' ' -f1) \
                             <(grep -v '/ ' "$dir/mirantel.contents.actual" | cut -d' ' -f1))
  [[ -z $shared ]] || fail "both packages install: $shared"
  for deb in "$dir"/miranteld_*.deb "$dir"/mirantel_*.deb; do
    relations=$(dpkg-deb -f "$deb" Conflicts Breaks Replaces)
    [[ -z $relations ]] || fail "$deb declares: $relations"
  done
fi
root="$dir/root-miranteld"

# The server's unit as installed, against the system's own units (copied beside it, so the check
#  resolves its dependencies and ExecStart inside the extracted package). verify exits 0 on
#  directives it ignores, so any output is a failure too.
cp -a --no-clobber /lib/systemd/system/. "$root/lib/systemd/system/"
out=$(systemd-analyze verify --man=no --root="$root" miranteld.service 2>&1) || fail "systemd-analyze verify: $out"
[[ -z $out ]] || fail "systemd-analyze verify: $out"
systemd-analyze security --offline=yes --root="$root" --threshold=11 --no-pager miranteld.service | tail -n 1 \
  || fail "systemd-analyze security: the unit is more exposed than expected"

# The unit names the program where the installation puts it, whatever prefix the tree was
# configured with (a packager's plain `cpack` installs under /usr from a /usr/local tree).
staged="$dir/staged"
rm -rf "$staged"
DESTDIR="$staged" cmake --install "$dir" --prefix /opt/prefix-check --component miranteld >/dev/null
unit=$(find "$staged" -name miranteld.service)
grep -qx 'ExecStart=/opt/prefix-check/bin/miranteld --home /var/lib/miranteld' "$unit" \
  || fail "ExecStart does not follow the install prefix"
rm -rf "$staged"

echo "package checks passed"
