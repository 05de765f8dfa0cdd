#!/usr/bin/python3
"""A loopback GFS archive for trying vorlant offline, as `make demo` serves it.

Debian's python-grib-doc GFS example (2011-01-10 12z f120, 2.5 degrees) is
laid out where the catalogue looks for the 0.25-degree product of that hour
on the GFS object store, with an `.idx` inventory written from ecCodes
offsets, and served by the download tests' file server (byte ranges
honoured) on 127.0.0.1 at a port the system picks.

gfs_archive.py [--dir DIR] [--lifetime SECONDS] [--background]

Prints the setting that points the catalogue at the archive, and the id of
the process serving it:

  export VORLANT_GFS_AWS_BASE_URL=http://127.0.0.1:PORT
  export GFS_ARCHIVE_PID=PID

then serves until interrupted (Ctrl-C, `kill PID`) or the lifetime ends
(default one hour). With --background it returns once the archive answers
and leaves the server running, so that `eval "$(gfs_archive.py --background)"`
sets both in the calling shell.
"""

import argparse
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = REPO / "libs/kelvane-core/tests/fixtures"
GFS_FILE = pathlib.Path("/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2")
GFS_PATH = "gfs.20110110/12/atmos/gfs.t12z.pgrb2.0p25.f120"


def make_archive(root):
    """The example file and its inventory under the object store's path."""
    target = root / GFS_PATH
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(GFS_FILE, target)
    idx = subprocess.run([sys.executable, str(FIXTURES / "make_idx.py"), str(target)], check=True,
                         capture_output=True, text=True).stdout
    (root / (GFS_PATH + ".idx")).write_text(idx)


def start_archive(root, work, lifetime=900):
    """The file server over `root` (it serves until its standard input
    closes) and its base URL; requests are logged to work/requests.log."""
    script = work / "script.json"
    script.write_text("{}")
    server = subprocess.Popen(
        [sys.executable, str(FIXTURES / "fixture_server.py"), "--root", str(root), "--script", str(script),
         "--log", str(work / "requests.log"), "--lifetime", str(lifetime)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    return server, f"http://127.0.0.1:{port}"


def serve(args, announce):
    """Lays the archive out, calls announce(base_url) once it answers, and
    serves until a signal or the lifetime ends."""
    work = pathlib.Path(args.dir).resolve() if args.dir else pathlib.Path(tempfile.mkdtemp(prefix="vorlant-gfs-"))
    work.mkdir(parents=True, exist_ok=True)
    # The handler only notes the signal: one that took a lock (as
    # threading.Event.set does) could deadlock against the main thread
    # holding it when a second signal follows the first (`kill` twice).
    signals = []
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _frame: signals.append(number))
    try:
        make_archive(work / "archive")
        server, base = start_archive(work / "archive", work, args.lifetime)
        try:
            announce(base)
            deadline = time.monotonic() + args.lifetime
            while not signals and time.monotonic() < deadline:
                time.sleep(0.1)
        finally:
            server.stdin.close()
            server.wait(timeout=10)
    finally:
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)


def settings(base, pid):
    return f"export VORLANT_GFS_AWS_BASE_URL={base}\nexport GFS_ARCHIVE_PID={pid}\n"


def main():
    ap = argparse.ArgumentParser(description="Serve the python-grib-doc GFS example as a loopback archive.")
    ap.add_argument("--dir", help="lay the archive out here and keep it (default: a temporary directory)")
    ap.add_argument("--lifetime", type=float, default=3600, help="seconds to serve (default 3600)")
    ap.add_argument("--background", action="store_true", help="return once serving; the server goes on")
    args = ap.parse_args()
    if not args.background:
        def announce(base):
            sys.stdout.write(settings(base, os.getpid()))
            sys.stdout.flush()
        serve(args, announce)
        return
    ready_read, ready_write = os.pipe()
    if os.fork() > 0:
        # The caller's process: wait for the server's address (nothing comes
        # when it failed to start).
        os.close(ready_write)
        with os.fdopen(ready_read) as ready:
            text = ready.read()
        if not text:
            raise SystemExit("gfs_archive.py: the archive did not start")
        sys.stdout.write(text)
        return
    os.close(ready_read)
    os.setsid()
    # Let go of the caller's standard streams so that `$(...)` ends.
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    code = 0
    try:
        def announce(base):
            os.write(ready_write, settings(base, os.getpid()).encode())
            os.close(ready_write)
        serve(args, announce)
    except BaseException:
        code = 1
    os._exit(code)


if __name__ == "__main__":
    main()
