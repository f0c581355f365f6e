#!/bin/sh
# The fuzz targets need clang 16 and its libFuzzer runtime. On a Debian machine run as root
# they are installed from the distribution's packages; elsewhere the script says what to install.
set -e
if command -v clang++-16 >/dev/null 2>&1 && \
   ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
  exit 0
fi
if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing clang 16 and libFuzzer (clang-16, libclang-rt-16-dev) for the fuzz targets"
  apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null 2>&1 || \
    { apt-get update -q >/dev/null && apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null; }
  exit 0
fi
echo "clang 16 with libFuzzer is missing: install it (Debian/Ubuntu: sudo apt-get install clang-16 libclang-rt-16-dev) and retry." >&2
exit 1
