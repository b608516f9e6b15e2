#!/bin/sh
# ctest's emulator for the Windows test programs: runs one under Wine.
# Now and then Wine loses a program before it starts: it exits non-zero having printed nothing
# (seen on a test listing in CI, which stops the whole ctest run, and on a test run). Every test
# program prints a line as soon as its main() runs, so a run that printed nothing and failed is
# tried again, up to three times, and said so on standard error. A program that fails after it
# started, or that never starts in three tries, fails as it would on Linux.
wine=/usr/lib/wine/wine64
attempt=1
while :; do
  if out=$("$wine" "$@"); then
    rc=0
  else
    rc=$?
  fi
  if [ "$rc" -eq 0 ] || [ -n "$out" ]; then
    [ -n "$out" ] && printf '%s\n' "$out"
    exit "$rc"
  fi
  echo "wine-run.sh: $1 printed nothing and exited $rc (try $attempt of 3)" >&2
  [ "$attempt" -ge 3 ] && exit "$rc"
  attempt=$((attempt + 1))
done
