#!/usr/bin/env python3
"""Builds the extension and installs the package into the running interpreter's environment,
showing how far the build has come instead of pip's silence.

Runs `pip install -v --no-build-isolation --no-deps .` and condenses its output: the stages
(configure, SimSIMD download, compile, stub, install) and the compiler's [done/total] count,
on one line that updates in place on a terminal and as occasional lines otherwise. Warnings
and errors pass through whole; on failure the full log is printed. Exits with pip's status.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time

STEP = re.compile(r"^\[(\d+)/(\d+)\]\s+(.*)$")
STAGES = [
    (re.compile(r"Preparing metadata"), "reading the project metadata"),
    (re.compile(r"\*\*\* Configuring CMake"), "configuring the build (CMake)"),
    (re.compile(r"Downloading SimSIMD"), "downloading SimSIMD (once; kept in build/downloads)"),
    (re.compile(r"\*\*\* Building project"), "compiling"),
    (re.compile(r"\*\*\* Installing project|\*\*\* Making wheel"), "making the wheel"),
    (re.compile(r"^Installing collected packages"), "installing into the environment"),
]
NOTICE = re.compile(r"\bwarning:|\berror:|^FAILED:|CMake Error")


def main() -> int:
    tty = sys.stderr.isatty()
    cmd = [sys.executable, "-m", "pip", "install", "-v", "--disable-pip-version-check", "--no-build-isolation",
           "--no-deps", "."]
    start = time.monotonic()
    log: list[str] = []
    last_shown = -1.0
    stage = ""

    def show(text: str, final: bool = False) -> None:
        elapsed = f"{time.monotonic() - start:5.0f} s"
        if tty:
            sys.stderr.write("\r\033[K" + f"build: {text} [{elapsed}]" + ("\n" if final else ""))
        else:
            sys.stderr.write(f"build: {text} [{elapsed}]\n")
        sys.stderr.flush()

    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    assert proc.stdout is not None
    for raw in proc.stdout:
        line = raw.rstrip("\n")
        log.append(line)
        step = STEP.match(line.strip())
        if step:
            done, total = int(step.group(1)), int(step.group(2))
            # Every step on a terminal; every tenth of the way otherwise.
            if tty or done == total or done * 10 // total != last_shown:
                last_shown = done * 10 // total
                what = step.group(3).split(" ")[-1] if tty else ""
                show(f"compiling {done}/{total} {what[-60:]}".rstrip())
            continue
        for pattern, name in STAGES:
            if pattern.search(line.strip()) and name != stage:
                stage = name
                show(name)
                break
        if NOTICE.search(line.strip()):
            if tty:
                sys.stderr.write("\r\033[K")
            sys.stderr.write(line + "\n")
    rc = proc.wait()
    if rc != 0:
        if tty:
            sys.stderr.write("\n")
        sys.stderr.write("\n".join(log[-200:]) + "\n")
        sys.stderr.write(f"build failed (pip exited with {rc}); the last 200 lines of its output are above\n")
        return rc
    show("done", final=True)
    return 0


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    sys.exit(main())
