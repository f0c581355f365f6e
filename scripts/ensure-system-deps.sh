#!/bin/sh
# The C++ tests need GoogleTest. On a Debian machine run as root it is installed from the
# distribution's packages; elsewhere the script says what to install.
set -e
if [ -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || \
   [ -f /usr/lib/aarch64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || \
   [ -f /usr/lib/cmake/GTest/GTestConfig.cmake ] || [ -f /usr/local/lib/cmake/GTest/GTestConfig.cmake ]; then
  exit 0
fi
if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing GoogleTest (libgtest-dev) for the C++ tests"
  apt-get install -y -q libgtest-dev >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q libgtest-dev >/dev/null; }
  exit 0
fi
echo "GoogleTest is missing: install it (Debian/Ubuntu: sudo apt-get install libgtest-dev) and retry." >&2
exit 1
