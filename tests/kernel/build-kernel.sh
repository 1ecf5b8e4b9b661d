#!/usr/bin/env bash
# Builds the test kernel (arm64 Image) and the test GPU driver for one kernel
# version (KERNEL_VERSION, 6.1 by default) under KERNEL_BUILD (build-kernel/
# by default). A finished build whose inputs are unchanged is reused. Nothing
# here is ever loaded into this machine's own kernel: the driver is built for
# the arm64 kernel next to it and booted only under qemu.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
version=${KERNEL_VERSION:-6.1}
out=${KERNEL_BUILD:-$top/build-kernel}/$version
jobs=${KERNEL_JOBS:-$(nproc)}
"$top/scripts/setup.sh" --kernel
mkdir -p "$out"
cross=(ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-)
obj=$out/obj

# The kernel's inputs: the source package's version, the fragment, the compiler.
kernel_key=$( { dpkg-query -W -f='${Version}' "linux-source-$version"; cat "$here/kernel.config";
                aarch64-linux-gnu-gcc --version | head -n1; } | sha256sum | cut -d' ' -f1)
if [[ -f $obj/arch/arm64/boot/Image && $(cat "$out/kernel.key" 2>/dev/null) == "$kernel_key" ]]; then
  echo "kernel $version: reusing $obj/arch/arm64/boot/Image"
else
  start=$SECONDS
  rm -rf "$out/src" "$obj" "$out/kernel.key"
  echo "kernel $version: unpacking the source"
  tar -xf "/usr/src/linux-source-$version.tar.xz" -C "$out"
  mv "$out/linux-source-$version" "$out/src"
  make -s -C "$out/src" O="$obj" "${cross[@]}" KCONFIG_ALLCONFIG="$here/kernel.config" allnoconfig
  # Kconfig silently drops a symbol whose dependencies are unmet.
  missing=0
  while read -r line; do
    [[ $line == CONFIG_* ]] || continue
    grep -qx "$line" "$obj/.config" || { echo "kernel $version: $line did not survive configuration"; missing=1; }
  done <"$here/kernel.config"
  ((missing == 0)) || exit 1
  echo "kernel $version: building Image and modules with $jobs jobs"
  build_log=$out/build.log
  # Several minutes of compiling: every HEARTBEAT_SECONDS the file it got to.
  # It ends with this script however that ends (a background job here
  # ignores Ctrl-C), and its sleep holds no pipe a caller waits on.
  (
    while sleep "${HEARTBEAT_SECONDS:-30}" </dev/null >/dev/null 2>&1 && kill -0 $$ 2>/dev/null; do
      echo "kernel $version: still building, $((SECONDS - start)) s, at: $(tail -n 1 "$build_log" | tr -s ' ' | sed 's/^ //' | cut -c1-100)"
    done
  ) &
  heartbeat=$!
  trap 'kill "$heartbeat" 2>/dev/null || true' EXIT
  made=0
  make -C "$out/src" O="$obj" "${cross[@]}" -j"$jobs" Image modules >"$build_log" 2>&1 || made=$?
  kill "$heartbeat" 2>/dev/null || true
  wait "$heartbeat" 2>/dev/null || true
  trap - EXIT
  if ((made != 0)); then
    tail -n 40 "$build_log"
    echo "kernel $version: the build failed (all of it in $build_log)"
    exit 1
  fi
  echo "$kernel_key" >"$out/kernel.key"
  echo "kernel $version: built in $((SECONDS - start)) s"
fi

# The driver, rebuilt whenever its source or the kernel changed.
driver_key=$( { echo "$kernel_key"; cat "$here"/driver/*; } | sha256sum | cut -d' ' -f1)
if [[ -f $out/driver/gpu_testdrv.ko && $(cat "$out/driver.key" 2>/dev/null) == "$driver_key" ]]; then
  echo "kernel $version: reusing the test driver"
else
  rm -rf "$out/driver" "$out/driver.key"
  cp -r "$here/driver" "$out/driver"
  make -s -C "$obj" "${cross[@]}" M="$out/driver" modules
  echo "$driver_key" >"$out/driver.key"
fi
