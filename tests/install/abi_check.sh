#!/usr/bin/env bash
# Compares the binary interface of the built libraries with the baseline under abi/, or
# writes a new baseline.
#   abi_check.sh check BUILD_DIR SOURCE_DIR    abidiff against abi/<lib>.abi
#   abi_check.sh update BUILD_DIR SOURCE_DIR   abidw into abi/<lib>.abi
# BUILD_DIR/abi-headers.txt lists "<lib> <public header>" pairs: only types declared in a
# library's public headers count, so changes to internal types never show. Both sides are
# taken from the plain RelWithDebInfo gcc build (tools/check.sh's build/ tree).
# abidiff's exit status is a bit set: 4 any change (an added export too), 8 a change that
# breaks the interface. Any change fails the check until the baseline is updated in the
# same commit as the change, so that every added or changed interface is reviewed.
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
source=$(cd "$3" && pwd)
status=0

for lib in sentrel postvane pvengine; do
  so=$build/lib/lib$lib.so.1
  baseline=$source/abi/lib$lib.abi
  headers=()
  while read -r owner header; do
    [ "$owner" = "$lib" ] && headers+=(--hf "$source/$header")
  done <"$build/abi-headers.txt"
  case $mode in
  update)
    mkdir -p "$source/abi"
    abidw --exported-interfaces-only --no-corpus-path --short-locs --no-comp-dir-path \
      --drop-private-types --type-id-style hash \
      "${headers[@]}" --out-file "$baseline" "$so"
    echo "wrote abi/lib$lib.abi"
    ;;
  check)
    [ -f "$baseline" ] || { echo "no baseline abi/lib$lib.abi" >&2; status=1; continue; }
    set +e
    abidiff --exported-interfaces-only "$baseline" "$so"
    rc=$?
    set -e
    if [ $rc -eq 0 ]; then
      echo "lib$lib: no change from abi/lib$lib.abi"
    else
      if (( rc & 8 )); then
        echo "lib$lib: INCOMPATIBLE change from abi/lib$lib.abi" >&2
      elif (( rc & 4 )); then
        echo "lib$lib: interface changed; if intended, update abi/ in the same commit:" >&2
        echo "  tests/install/abi_check.sh update build ." >&2
      else
        echo "lib$lib: abidiff failed ($rc)" >&2
      fi
      status=1
    fi
    ;;
  *)
    echo "mode is check or update" >&2
    exit 2
    ;;
  esac
done
exit $status
