#!/usr/bin/env bash
# Installs what building and testing need on Debian 12; quiet when all is there.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libfuse3-dev fuse3 valgrind strace file clang libclang-rt-14-dev lintian man-db
          python3-matplotlib python3-hypothesis prometheus prometheus-node-exporter)
# --cross: what building for and testing on AArch64 needs as well.
# --kernel: that, and what building and booting the test kernels needs
# (Debian's sources of 6.1 and 6.12, and of KERNEL_VERSION when it names another).
case ${1:-} in
  --cross) packages+=(g++-aarch64-linux-gnu qemu-user-static) ;;
  --kernel) packages+=(g++-aarch64-linux-gnu qemu-user-static gcc-aarch64-linux-gnu libc6-dev-arm64-cross
                       qemu-system-arm make flex bison bc cpio xz-utils linux-source-6.1 linux-source-6.12)
            case ${KERNEL_VERSION:-6.1} in 6.1 | 6.12) ;; *) packages+=("linux-source-$KERNEL_VERSION") ;; esac ;;
esac
sudo=""
[[ $(id -u) -eq 0 ]] || sudo=sudo
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  $sudo apt-get update
  # The metrics tests run their own node exporter and Prometheus on ports of
  # their own: the packages' services must not start on install (and hold
  # 9100 and 9090 during CI). A policy that forbids starting services does
  # that, unless the machine has one already.
  policy=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
  fi
  status=0
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}" || status=$?
  [[ -z $policy ]] || $sudo rm -f "$policy"
  ((status == 0)) || exit "$status"
fi
# Installed before this script kept them from starting, or by hand: under
# systemd they stay stopped and off.
if [[ -d /run/systemd/system ]]; then
  for unit in prometheus prometheus-node-exporter; do
    if systemctl is-active --quiet "$unit" || systemctl is-enabled --quiet "$unit" 2>/dev/null; then
      $sudo systemctl disable --now "$unit"
    fi
  done
fi
