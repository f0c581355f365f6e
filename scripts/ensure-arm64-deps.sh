#!/bin/sh
# `make test-arm64` needs the arm64 cross compiler (with its C and C++ libraries), qemu-user to
# run arm64 programs, and the GoogleTest sources to build GoogleTest for arm64. On a Debian
# machine run as root they are installed from the distribution's packages; elsewhere the script
# says what to install.
set -e
if command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-aarch64 >/dev/null 2>&1 && \
   [ -f /usr/src/googletest/CMakeLists.txt ]; then
  exit 0
fi
packages="g++-aarch64-linux-gnu qemu-user googletest"
if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing the arm64 cross compiler, qemu-user and the GoogleTest sources ($packages)"
  # shellcheck disable=SC2086
  apt-get install -y -q $packages >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q $packages >/dev/null; }
  exit 0
fi
echo "The arm64 test build needs: $packages (Debian/Ubuntu: sudo apt-get install $packages); install them and retry." >&2
exit 1
