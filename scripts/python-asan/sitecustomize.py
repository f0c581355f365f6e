"""Imported at start-up by every interpreter of `make test-python-asan` (scripts/run-python-asan.sh
puts this directory on PYTHONPATH).

GCC's UndefinedBehaviorSanitizer runtime (libubsan), loaded beside a preloaded libasan, ignores
log_path in UBSAN_OPTIONS and writes its reports to stderr, where pytest's capture or a test's
pipe would swallow them when the report stops the process. Here its own report path is set, by
calling the function of libubsan itself (a call by name alone would reach libasan's copy).
"""

import ctypes
import os

_path = os.environ.get("CORVASTA_UBSAN_LOG_PATH")
_runtime = os.environ.get("CORVASTA_UBSAN_RUNTIME")
if _path and _runtime:
    ctypes.CDLL(_runtime).__sanitizer_set_report_path(_path.encode())
