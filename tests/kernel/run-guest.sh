#!/usr/bin/env bash
# Boots the test kernel under qemu-system-aarch64 with an initramfs holding
# busybox, the static AArch64 tool, the test driver and the guest side of
# the tests; prints what the guest reported and ends with one
# "N passed, N failed" line. A panic, a hang or a guest that never reports
# is a failure. Usage: run-guest.sh TOOL (an AArch64 static binary).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
tool=$1
version=${KERNEL_VERSION:-6.1}
build=${KERNEL_BUILD:-$top/build-kernel}
out=$build/$version
limit=${GUEST_SECONDS:-600}

file "$tool" | grep -q 'ARM aarch64.*statically linked' || { echo "run-guest: $tool is not a static AArch64 binary"; exit 1; }
"$here/fetch-busybox.sh" "$build/busybox"
aarch64-linux-gnu-g++ -std=c++20 -O2 -static -Wall -Wextra -Werror -o "$out/contract_replay" "$here/contract_replay.cpp"
aarch64-linux-gnu-g++ -std=c++20 -O2 -static -Wall -Wextra -Werror -o "$out/gpu_client" "$here/gpu_client.cpp"

root=$out/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,lib,tests,etc,proc,sys,dev,run,tmp}
cp "$build/busybox/bin/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$tool" "$root/bin/gpu_utilization_clock_tracing"
cp "$out/contract_replay" "$root/bin/contract_replay"
cp "$out/gpu_client" "$root/bin/gpu_client"
cp "$out/driver/gpu_testdrv.ko" "$root/lib/"
cp "$here/guest/init" "$root/init"
cp "$here/guest/scenarios.sh" "$here/guest/clients.sh" "$here/guest/thermal.sh" "$here/devfreq_contract.txt" "$root/tests/"
chmod 755 "$root/init"
printf 'root:x:0:0:root:/:/bin/sh\ntester:x:1000:1000:tester:/tmp:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\ntester:x:1000:\n' >"$root/etc/group"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$out/initrd.cpio"

log=$out/console.log
start=$SECONDS
status=0
timeout "$limit" qemu-system-aarch64 -M virt -cpu cortex-a53 -smp 1 -m 256M -nographic -nic none -no-reboot \
  -kernel "$out/obj/arch/arm64/boot/Image" -initrd "$out/initrd.cpio" \
  -append "console=ttyAMA0 panic=-1 quiet layouts=${GUEST_LAYOUTS:-dt,acpi,panthor,panfrost,vendor}${GUEST_SCENARIOS:+ scenarios=$GUEST_SCENARIOS}" </dev/null >"$log" 2>&1 || status=$?
echo "guest on $version: booted, ran and powered off in $((SECONDS - start)) s (qemu status $status)"
tr -d '\r' <"$log" | grep -E '^(PASS|FAIL|TIME) ' || true
passed=$(tr -d '\r' <"$log" | grep -c '^PASS ' || true)
failed=$(tr -d '\r' <"$log" | grep -c '^FAIL ' || true)
if ! tr -d '\r' <"$log" | grep -q '^GUEST-END'; then
  echo "run-guest: the guest never finished (panic, hang or time-out); its console:"
  tail -n 40 "$log"
  failed=$((failed + 1))
fi
echo "kernel $version: $passed passed, $failed failed"
((failed == 0 && passed > 0))
