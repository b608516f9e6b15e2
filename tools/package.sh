#!/usr/bin/env bash
# Builds the Debian package and checks it (run from CI, or by hand on Debian 12 as root):
#   tools/package.sh [BUILD_DIR [CMAKE_ARGS...]]   default build-deb/; the package lands there
# tools/bootstrap.sh package installs the tools it needs (lintian, mandoc, dpkg-dev) and runs it.
# Checks: the file list (dpkg-deb -c) against packaging/deb-contents.txt, lintian without errors,
# the manual pages with mandoc and groff, and systemd-analyze verify/security on the unit as
# installed from the package.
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
rm -f "$dir"/miranteld_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/miranteld_*.deb)
echo "package: $deb"

fail() { echo "package check failed: $*" >&2; exit 1; }

# 1. Exactly the expected files, with their modes and owners.
dpkg-deb -c "$deb" | awk '{ print $6, $1, $2 }' | LC_ALL=C sort > "$dir/deb-contents.actual"
diff -u "$dir/packaging/deb-contents.txt" "$dir/deb-contents.actual" || fail "file list differs (- expected, + actual)"

# 2. lintian: no error (warnings are printed for the reader).
lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"

# 3. Manual pages.
root="$dir/deb-root"
rm -rf "$root" && mkdir -p "$root" && dpkg-deb -x "$deb" "$root"
for page in "$root"/usr/share/man/man*/*.gz; do
  zcat "$page" > "$dir/page.tmp"
  mandoc -T lint -W warning "$dir/page.tmp" || fail "mandoc: $page"
  out=$(LC_ALL=C.UTF-8 groff -mandoc -ww -z -Tutf8 "$dir/page.tmp" 2>&1) || fail "groff: $page"
  [[ -z $out ]] || fail "groff: $page: $out"
done
rm -f "$dir/page.tmp"

# 4. The unit as installed, against the system's own units (copied beside it, so the check
#    resolves its dependencies and ExecStart inside the extracted package). verify exits 0 on
#    directives it ignores, so any output is a failure too.
cp -a --no-clobber /lib/systemd/system/. "$root/lib/systemd/system/"
out=$(systemd-analyze verify --man=no --root="$root" miranteld.service 2>&1) || fail "systemd-analyze verify: $out"
[[ -z $out ]] || fail "systemd-analyze verify: $out"
systemd-analyze security --offline=yes --root="$root" --threshold=11 --no-pager miranteld.service | tail -n 1 \
  || fail "systemd-analyze security: the unit is more exposed than expected"

echo "package checks passed"
