#!/usr/bin/env bash
# Installs the build tree as a host vendor gets it and builds small consumer projects
# against the installed files, outside the source tree.
#   consumer_test.sh install BUILD_DIR VERSION   cmake --install into a temporary prefix
#   consumer_test.sh deb BUILD_DIR VERSION       the Debian packages: lintian, then
#                                                dpkg-deb -x into a temporary root
# Either way the tree is checked (headers as C one by one, soname links, RUNPATH,
# no absolute prefix in the pkg-config and CMake files, the tools' --version), then a
# consumer project built with pkg-config and another with find_package each load the
# plug-in, send one page to a loopback collector, and forward one record to "stdout";
# last, the CMake version files must refuse the next major version.
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
version=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/consumer-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case $mode in
install)
  # Installed into one prefix and used from another: the tree must be relocatable.
  cmake --install "$build" --prefix "$work/first" >/dev/null
  mv "$work/first" "$work/prefix"
  prefix=$work/prefix
  ;;
deb)
  cpack --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" ||
    { cat "$work/cpack.log"; fail "cpack"; }
  debs=("$work"/debs/*.deb)
  [ ${#debs[@]} -eq 5 ] || fail "expected 5 packages, got: ${debs[*]##*/}"
  for deb in "${debs[@]}"; do
    echo "--- ${deb##*/}"
    dpkg-deb -f "$deb" Package Version Depends | sed 's/^/    /'
    # Errors fail the test; the warnings kept are listed in the README.
    lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian errors in ${deb##*/}"
    dpkg-deb -x "$deb" "$work/root"
  done
  prefix=$work/root/usr
  ;;
*)
  fail "mode is install or deb"
  ;;
esac

libdir=$(dirname "$(find "$prefix" -name libsentrel.so.1 | head -n 1)")
[ -d "$libdir" ] || fail "no libsentrel.so.1 under $prefix"
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"

# Soname links, and the engine beside libpostvane, found through its RUNPATH.
for lib in sentrel postvane; do
  [ "$(readlink "$libdir/lib$lib.so")" = "lib$lib.so.1" ] || fail "lib$lib.so link"
  [ "$(readlink "$libdir/lib$lib.so.1")" = "lib$lib.so.$version" ] || fail "lib$lib.so.1 link"
done
[ "$(readlink "$libdir/libpvengine.so.1")" = "libpvengine.so.$version" ] || fail "libpvengine.so.1 link"
# Output taken whole before it is searched: under pipefail, grep -q leaving early would
# fail the pipeline whenever the writer gets SIGPIPE.
dynamic=$(readelf -d "$libdir/libpostvane.so.1")
grep -q 'RUNPATH.*\[\$ORIGIN\]' <<<"$dynamic" || fail "libpostvane RUNPATH"
resolved=$(cd / && ldd "$libdir/libpostvane.so.1")
grep -q "libpvengine.so.1 => $libdir/" <<<"$resolved" ||
  fail "libpostvane does not find the engine beside itself"

# Each installed header compiles as C on its own.
for header in "$prefix"/include/sentrel/*.h "$prefix"/include/postvane/*.h; do
  name=${header#"$prefix/include/"}
  printf '#include <%s>\nint main(void) { return 0; }\n' "$name" |
    cc -std=c11 -Wall -Wextra -Werror -fsyntax-only -I "$prefix/include" -x c - ||
    fail "$name does not compile as C on its own"
done

# Nothing in the package files names the prefix they were installed to or the build tree.
for f in "$libdir"/pkgconfig/*.pc "$libdir"/cmake/*/*.cmake; do
  if grep -nE "$work/first|$build|=/|\"/" "$f"; then
    fail "${f##*/} holds an absolute path"
  fi
done

for tool in sentrel-demo postvane-send postvane-send-demo; do
  out=$(LD_LIBRARY_PATH=$libdir "$prefix/bin/$tool" --version)
  [ "$out" = "$tool $version" ] || fail "$tool --version printed '$out'"
done

check_consumers() {
  local dir=$1 plugin=$2
  (cd "$dir" && ./exporter_host "$plugin") || fail "exporter_host in $dir"
  local out
  out=$(cd "$dir" && ./forward_one) || fail "forward_one in $dir"
  grep -qE '"consumer": ?"installed"' <<<"$out" || fail "forward_one printed: $out"
  echo "forward_one: $(echo "$out" | grep -m1 consumer)"
}

# A project built with pkg-config alone.
cp -r "$here/consumer/pkgconfig" "$work/with-pkgconfig"
cp "$here"/consumer/*.c "$work/with-pkgconfig/"
PKG_CONFIG_PATH=$libdir/pkgconfig make -s -C "$work/with-pkgconfig"
plugin=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=plugin sentrel)
[ "$(realpath "$plugin")" = "$(realpath "$libdir/libsentrel.so.1")" ] || fail "plugin variable: $plugin"
check_consumers "$work/with-pkgconfig" "$plugin"

# A project built with find_package.
cp -r "$here/consumer/cmake" "$work/with-cmake"
cp "$here"/consumer/*.c "$work/with-cmake/"
cmake -S "$work/with-cmake" -B "$work/with-cmake/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake/build" >/dev/null
check_consumers "$work/with-cmake/build" "$(cat "$work/with-cmake/build/plugin-path")"

# The version files accept the same major version only.
for package in sentrel postvane; do
  next=$(( ${version%%.*} + 1 )).0
  mkdir -p "$work/next-$package"
  printf 'cmake_minimum_required(VERSION 3.16)\nproject(next NONE)\nfind_package(%s %s CONFIG REQUIRED)\n' \
    "$package" "$next" >"$work/next-$package/CMakeLists.txt"
  if cmake -S "$work/next-$package" -B "$work/next-$package/build" -DCMAKE_PREFIX_PATH="$prefix" \
    >/dev/null 2>&1; then
    fail "find_package($package $next) accepted version $version"
  fi
done

echo "$mode: consumers built and ran against $mode files"
