#!/bin/sh
# ctest's emulator for the Windows test programs: runs one under Wine.
# Listing a program's tests (gtest discovery, once per program when ctest starts) is tried up to
# three times: once in a CI run a program listed nothing and exited 1 under a fresh Wine prefix,
# and a listing that fails stops the whole ctest run before any test. A program whose listing
# fails every time still fails the run; the tests themselves run once, as on Linux.
wine=/usr/lib/wine/wine64
case " $* " in
*" --gtest_list_tests "*)
  attempt=1
  while :; do
    if out=$("$wine" "$@"); then
      printf '%s\n' "$out"
      exit 0
    else
      rc=$?
    fi
    echo "wine-run.sh: listing $1 exited $rc (try $attempt of 3)" >&2
    [ "$attempt" -ge 3 ] && exit "$rc"
    attempt=$((attempt + 1))
  done
  ;;
esac
exec "$wine" "$@"
