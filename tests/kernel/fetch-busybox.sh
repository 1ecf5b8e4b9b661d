#!/usr/bin/env bash
# Fetches busybox-static for arm64 into DEST (the guest's shell) through a
# private apt configuration that knows only arm64: the machine's own dpkg
# architectures and package state are left as they are.
set -euo pipefail
dest=$1
[[ -x $dest/bin/busybox ]] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
touch "$work/status"
cat >"$work/apt.conf" <<CONF
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
Dir::State::Lists "$work/lists";
Dir::Cache "$work/cache";
Dir::State::status "$work/status";
APT::Sandbox::User "root";
CONF
export APT_CONFIG=$work/apt.conf
apt-get -qq update
(cd "$work" && apt-get -qq download busybox-static:arm64)
mkdir -p "$dest"
dpkg-deb -x "$work"/busybox-static_*_arm64.deb "$dest"
file "$dest/bin/busybox" | grep -q 'ARM aarch64' || { echo "fetch-busybox: not an arm64 busybox"; exit 1; }
