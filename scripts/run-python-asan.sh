#!/bin/sh
# Runs the Python tests against the native module built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
#   scripts/run-python-asan.sh PYTHON BUILD_DIR SITE_DIR [pytest arguments...]
#
# SITE_DIR holds the package corvasta with the sanitized _corvasta of BUILD_DIR; it goes first
# on PYTHONPATH, ahead of any corvasta installed into PYTHON's environment. The interpreter does
# not link ASan's runtime, so it is preloaded; the processes the tests start inherit the
# environment and load the same module under the same runtimes. Every report, from any of those
# processes (children whose stderr a test swallows included), is written to BUILD_DIR/reports/
# and fails the run.
set -eu

if [ $# -lt 3 ]; then
  echo "usage: $0 PYTHON BUILD_DIR SITE_DIR [pytest arguments...]" >&2
  exit 2
fi
python=$1
build=$(cd "$2" && pwd)
site=$(cd "$3" && pwd)
shift 3

# The runtimes of the compiler that built the module.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
asan_rt=$("$cxx" -print-file-name=libasan.so)
ubsan_rt=$("$cxx" -print-file-name=libubsan.so)
stdcxx=$("$cxx" -print-file-name=libstdc++.so)
for lib in "$asan_rt" "$ubsan_rt" "$stdcxx"; do
  if [ ! -e "$lib" ]; then
    echo "$cxx does not provide $lib (the sanitized module is built with GCC)" >&2
    exit 1
  fi
done

reports=$build/reports
rm -rf "$reports"
mkdir -p "$reports"

# libstdc++ is preloaded too: ASan looks up the real __cxa_throw when its runtime starts, and
# the interpreter does not link libstdc++, so without it the first C++ exception thrown in the
# module stops the process in the runtime's interceptor.
LD_PRELOAD="$asan_rt $stdcxx"
# The interpreter does not free everything at exit: leak reports would only be about it.
# Reports in code that is not ours are suppressed by name (python-asan/asan.supp).
ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan:suppressions=$(cd "$(dirname "$0")" && pwd)/python-asan/asan.supp${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# libubsan takes its report path from python-asan/sitecustomize.py (see there why).
CORVASTA_UBSAN_RUNTIME=$ubsan_rt
CORVASTA_UBSAN_LOG_PATH=$reports/ubsan
PYTHONPATH="$site:$(cd "$(dirname "$0")" && pwd)/python-asan"
export LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS CORVASTA_UBSAN_RUNTIME CORVASTA_UBSAN_LOG_PATH PYTHONPATH

# An interpreter started like the tests', and a child it starts, both import the sanitized
# module, with ASan loaded and UBSan reporting into the report directory.
"$python" - "$site" "$reports" <<'EOF'
import subprocess, sys

PROBE = """
import ctypes, os
import corvasta._corvasta as m
ubsan = ctypes.CDLL(os.environ["CORVASTA_UBSAN_RUNTIME"])
ubsan.__sanitizer_get_report_path.restype = ctypes.c_char_p
print("libasan" in open("/proc/self/maps").read(), ubsan.__sanitizer_get_report_path().decode(),
      m.__file__, sep="\\n")
"""
site, reports = sys.argv[1:]
for who, cmd in (("interpreter", [sys.executable, "-c", PROBE]),
                 ("child process", [sys.executable, "-c", "import subprocess, sys; "
                                    f"subprocess.run([sys.executable, '-c', {PROBE!r}], check=True)"])):
    asan, ubsan_path, module = subprocess.run(cmd, check=True, capture_output=True,
                                              text=True).stdout.splitlines()
    if not module.startswith(site + "/") or asan != "True" or not ubsan_path.startswith(reports + "/"):
        sys.exit(f"the {who} is not set up as the tests need: module {module}, "
                 f"ASan loaded {asan}, UBSan reports to {ubsan_path or 'stderr'}")
    print(f"{who}: {module} (ASan loaded, UBSan reports into {reports})")
EOF
# The probe's own (empty) report files.
rm -rf "$reports"
mkdir -p "$reports"

status=0
"$python" -m pytest "$@" || status=$?

if [ -n "$(find "$reports" -type f -size +0)" ]; then
  for f in $(find "$reports" -type f -size +0); do
    echo "=== $f" >&2
    cat "$f" >&2
  done
  echo "sanitizer reports above (kept in $reports)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
