#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12 or 13, as root.
# Safe to run again: it installs only what is missing. With package names as
# arguments it installs only those (no Wine, no 32-bit setup).
set -euo pipefail

log() { printf 'setup: %s\n' "$*" >&2; }

if [[ $(id -u) -ne 0 ]]; then
  log "run as root (it installs Debian packages)"; exit 1
fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  cmake make
  g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-i686-dev
  doctest-dev
  wine wine64 wine32:i386 fonts-wine
  xvfb xauth x11-utils imagemagick tmux
  python3
  osslsigncode openssl
)
only=$#
if [[ $only -gt 0 ]]; then packages=("$@"); fi

apt_updated=0
apt_update_once() {
  if [[ $apt_updated -eq 0 ]]; then
    apt-get update -qq
    apt_updated=1
  fi
}

missing() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || printf '%s\n' "$pkg"
  done
}

if [[ $only -eq 0 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "adding the i386 architecture (for wine32)"
  dpkg --add-architecture i386
  apt_updated=0
fi

mapfile -t todo < <(missing "${packages[@]}")
if [[ ${#todo[@]} -gt 0 ]]; then
  log "installing: ${todo[*]}"
  apt_update_once
  apt-get install -y -qq --no-install-recommends "${todo[@]}" >/dev/null
fi

# 32-bit Linux programs (Wine's 32-bit half) must run: natively where the
# kernel can, otherwise through qemu-user registered in binfmt_misc.
if [[ $only -eq 0 ]]; then "$(dirname "$0")/setup-i386.sh"; fi
