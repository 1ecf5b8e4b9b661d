#!/usr/bin/env bash
# Installs what building and testing need on Debian 12; quiet when all is there.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libfuse3-dev fuse3 valgrind strace file clang libclang-rt-14-dev lintian man-db
          python3-matplotlib python3-hypothesis)
# --cross: what building for and testing on AArch64 needs as well.
# --kernel: that, and what building and booting the test kernels needs
# (Debian's sources of 6.1 and 6.12, and of KERNEL_VERSION when it names another).
case ${1:-} in
  --cross) packages+=(g++-aarch64-linux-gnu qemu-user-static) ;;
  --kernel) packages+=(g++-aarch64-linux-gnu qemu-user-static gcc-aarch64-linux-gnu libc6-dev-arm64-cross
                       qemu-system-arm make flex bison bc cpio xz-utils linux-source-6.1 linux-source-6.12)
            case ${KERNEL_VERSION:-6.1} in 6.1 | 6.12) ;; *) packages+=("linux-source-$KERNEL_VERSION") ;; esac ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
