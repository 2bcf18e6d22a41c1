#!/usr/bin/env bash
# Installs every Debian package that building ostrel and running its tests needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # the libc++ compile check (make check-libcxx): the nearest match to Xcode 15's clang and libc++
  clang-16 libc++-16-dev libc++abi-16-dev
  # libraries
  libcurl4-openssl-dev libssl-dev libpugixml-dev libzstd-dev libarchive-dev
  libtomlplusplus-dev libabsl-dev libuv1-dev liblzma-dev libgtest-dev libgmock-dev googletest
  # tools the tests use to check what the program writes and to fake the world around it
  zstd tar libarchive-tools faketime python3 python3-cryptography openssl curl time
  procps tzdata
  # encrypted backups are read back with the reference age tool
  age
  # the exclude patterns are checked against `git check-ignore` on the same tree
  git
  # the libFuzzer build (make fuzz): clang 16 with its fuzzer and sanitizer runtimes
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
