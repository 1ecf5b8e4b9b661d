#!/usr/bin/env bash
# Installs what building and testing need on Debian 12; quiet when all is there.
#   scripts/setup.sh [--demo | --cross | --kernel]
# --demo:   only what the demo needs: the tool, the simulated board, the picture.
# (none):   that, and what the suites need.
# --cross:  that, and what building for and testing on AArch64 needs.
# --kernel: that, and what building and booting the test kernels needs
#           (Debian's sources of 6.1 and 6.12, and of KERNEL_VERSION when it names another).
# Nothing here starts, stops, disables or blocks a service of the machine: the
# Prometheus server and the node exporter, whose packages would start theirs on
# install, are unpacked into build-tools/ instead of installed, and the tests
# start their own on ports of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
demo=(g++ cmake ninja-build pkg-config libfuse3-dev fuse3 python3-matplotlib)
# systemd for systemd-analyze, which checks the exporter's units without
# running them; nothing here starts it.
tests=(libgtest-dev libgmock-dev libbenchmark-dev valgrind strace file clang libclang-rt-14-dev lintian man-db
       python3-hypothesis systemd)
case ${1:-} in
  --demo) packages=("${demo[@]}") ;;
  "") packages=("${demo[@]}" "${tests[@]}") ;;
  --cross) packages=("${demo[@]}" "${tests[@]}" g++-aarch64-linux-gnu qemu-user-static) ;;
  --kernel) packages=("${demo[@]}" "${tests[@]}" g++-aarch64-linux-gnu qemu-user-static gcc-aarch64-linux-gnu
                      libc6-dev-arm64-cross qemu-system-arm make flex bison bc cpio xz-utils
                      linux-source-6.1 linux-source-6.12)
            case ${KERNEL_VERSION:-6.1} in 6.1 | 6.12) ;; *) packages+=("linux-source-$KERNEL_VERSION") ;; esac ;;
  *) echo "setup.sh: unknown option $1 (--demo, --cross or --kernel)" >&2; exit 2 ;;
esac
sudo=""
[[ $(id -u) -eq 0 ]] || sudo=sudo
updated=0
update_once() {
  ((updated)) || $sudo apt-get update
  updated=1
}
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  update_once
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
[[ ${1:-} == --demo ]] && exit 0

# The servers' binaries, from Debian's packages but never installed as
# services: build-tools/prometheus/usr/bin holds prometheus, promtool and
# prometheus-node-exporter.
tools=build-tools/prometheus
if [[ ! -x $tools/usr/bin/prometheus || ! -x $tools/usr/bin/promtool || ! -x $tools/usr/bin/prometheus-node-exporter ]]; then
  update_once
  debs=$(mktemp -d)
  trap 'rm -rf "$debs"' EXIT
  # apt's download sandbox user must be able to write where it downloads.
  chmod 777 "$debs"
  (cd "$debs" && apt-get download prometheus prometheus-node-exporter)
  rm -rf "$tools"
  mkdir -p "$tools"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$tools"; done
  echo "setup: prometheus, promtool and prometheus-node-exporter unpacked into $tools/usr/bin"
fi
