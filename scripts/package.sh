#!/usr/bin/env bash
# Builds the statically linked tool for amd64 and for arm64 (AArch64 boards),
# packs each with its man page, changelog, copyright and lintian override
# into a .deb under packages/, and checks both with lintian: any error,
# warning or info tag that no override explains fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --cross
mkdir -p packages
for arch in amd64 arm64; do
  build=build-$arch
  args=(-DSTATIC_BINARY=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release)
  [[ $arch == arm64 ]] && args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
  cmake -S . -B "$build" -G Ninja "${args[@]}" >/dev/null
  cmake --build "$build"
  (cd "$build" && cpack -G DEB >/dev/null)
  cp "$build"/*.deb packages/
done
for deb in packages/*.deb; do
  echo "== $deb"
  dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Maintainer\|Recommends\|Description\):/&/p'
  dpkg-deb --contents "$deb" | awk '{print "  " $NF}'
  echo "-- lintian"
  # lintian says it would rather not run as root; the package is only read.
  lintian --display-info --pedantic --fail-on error,warning,info "$deb" 2> >(grep -v 'root privileges' >&2)
  echo "lintian: no error, warning or info tag on $deb"
  # Shown apart: with overrides shown, lintian counts them towards --fail-on.
  echo "-- lintian overrides, each with why"
  lintian --show-overrides "$deb" 2>/dev/null | grep -E '^(O|N):' || true
done
echo "The packages are in $PWD/packages/:"
for deb in packages/*.deb; do echo "  $PWD/$deb"; done
