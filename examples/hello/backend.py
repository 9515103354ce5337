#!/usr/bin/env python3
"""Backend of the "Hello kivo" example app.

It listens on a Unix socket in a private temporary directory, starts the
launcher on frontend/index.html in development mode, and talks to it over
that socket: one command per line, each ending in LF.

    python3 backend.py [--seconds N] [LAUNCHER]

LAUNCHER is the kivo-launcher executable; without it the KIVO_LAUNCHER
environment variable is used, then `kivo-launcher` from PATH. With
--seconds N the backend quits the launcher after N seconds; without it (or
with 0) it runs until the launcher goes away or you press Ctrl-C. It exits
with the launcher's exit status.

Only the Python standard library is used.
"""

import argparse
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

APP_TITLE = "Hello kivo"
WINDOW_SIZE = (800, 520)
PAGE = Path(__file__).resolve().parent / "frontend" / "index.html"

# How long the launcher gets to open its window and connect back to us, and
# to shut down once it has been told to.
CONNECT_TIMEOUT = 30.0
QUIT_TIMEOUT = 10.0


def log(msg):
    print(f"hello: {msg}", flush=True)


class Stop:
    """Set by SIGINT/SIGTERM/SIGHUP; the main loop polls it."""

    requested = False

    @classmethod
    def install(cls):
        def handler(signum, _frame):
            cls.requested = True

        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, handler)


def find_launcher(given):
    candidate = given or os.environ.get("KIVO_LAUNCHER") or shutil.which("kivo-launcher")
    if not candidate:
        sys.exit("hello: no launcher: pass its path or set KIVO_LAUNCHER")
    path = Path(candidate)
    if not (path.is_file() and os.access(path, os.X_OK)):
        sys.exit(f"hello: launcher {candidate} is not an executable file")
    return str(path.resolve())


def exit_status(returncode):
    # Popen reports death by signal N as -N; a shell would say 128+N.
    return 128 - returncode if returncode < 0 else returncode


class Link:
    """The backend's end of the launcher connection."""

    def __init__(self, conn):
        self.conn = conn
        self.buf = b""
        self.open = True

    def send(self, line):
        if "\n" in line or "\r" in line:
            raise ValueError("a command is a single line")
        if not self.open:
            return False
        log(f"-> {line}")
        try:
            self.conn.sendall(line.encode("utf-8") + b"\n")
            return True
        except OSError:
            self.open = False
            return False

    def receive(self):
        """Reads what is available; returns the complete lines in it."""
        try:
            data = self.conn.recv(65536)
        except (BlockingIOError, InterruptedError):
            return []
        except OSError:
            data = b""
        if not data:
            self.open = False
            return []
        self.buf += data
        *lines, self.buf = self.buf.split(b"\n")
        return [line.decode("utf-8", errors="replace") for line in lines]

    def close(self):
        self.open = False
        self.conn.close()


def wait_for_connection(listener, proc):
    """Accepts the launcher's connection; None if it exits or we give up."""
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ)
    deadline = time.monotonic() + CONNECT_TIMEOUT
    try:
        while not Stop.requested and time.monotonic() < deadline:
            if sel.select(timeout=0.2):
                conn, _ = listener.accept()
                return conn
            if proc.poll() is not None:
                return None
        return None
    finally:
        sel.close()


def serve(link, proc, seconds):
    """Prints what the launcher sends until it is time to stop."""
    link.send(f"TITLE {APP_TITLE} — connected")
    # The size is that of the page's area; the window frame comes on top.
    link.send("SIZE {} {}".format(*WINDOW_SIZE))

    if seconds > 0:
        log(f"quitting in {seconds:g} s")
    else:
        log("running; press Ctrl-C to quit")
    deadline = time.monotonic() + seconds if seconds > 0 else None

    sel = selectors.DefaultSelector()
    sel.register(link.conn, selectors.EVENT_READ)
    try:
        while link.open and not Stop.requested:
            if deadline is not None and time.monotonic() >= deadline:
                break
            if sel.select(timeout=0.2):
                for line in link.receive():
                    log(f"<- {line}")
            if proc.poll() is not None:
                break
    finally:
        sel.close()

    if not link.open:
        log("the launcher closed the connection")
    elif proc.poll() is None:
        link.send("QUIT")


def stop_launcher(proc):
    try:
        return proc.wait(timeout=QUIT_TIMEOUT)
    except subprocess.TimeoutExpired:
        log("the launcher did not quit in time; terminating it")
        proc.terminate()
        try:
            return proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.wait()


def main():
    parser = argparse.ArgumentParser(description="Backend of the Hello kivo example app.")
    parser.add_argument("launcher", nargs="?",
                        help="kivo-launcher executable (default: $KIVO_LAUNCHER, then PATH)")
    parser.add_argument("--seconds", type=float, default=0,
                        help="quit the launcher after this many seconds (0: keep running)")
    args = parser.parse_args()
    if args.seconds < 0:
        parser.error("--seconds must not be negative")

    launcher = find_launcher(args.launcher)
    Stop.install()

    # mkdtemp makes the directory readable by this user only; the socket
    # path must stay short (the kernel limit is about 100 bytes).
    sock_dir = tempfile.mkdtemp(prefix="hello-kivo-")
    sock_path = os.path.join(sock_dir, "app.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    link = None
    proc = None
    try:
        listener.bind(sock_path)
        listener.listen(1)

        cmd = [launcher, str(PAGE), sock_path, APP_TITLE, "{}x{}".format(*WINDOW_SIZE)]
        log(f"starting {' '.join(cmd)}")
        # Its own session keeps a terminal's Ctrl-C away from the launcher:
        # we catch it here and ask the launcher to quit instead.
        proc = subprocess.Popen(cmd, start_new_session=True)

        conn = wait_for_connection(listener, proc)
        listener.close()
        if conn is None:
            if proc.poll() is None:
                if not Stop.requested:
                    log("the launcher did not connect")
                proc.terminate()
            status = exit_status(stop_launcher(proc))
            log(f"the launcher exited with status {status} before connecting")
            return status if status else 1

        log("launcher connected")
        link = Link(conn)
        serve(link, proc, args.seconds)
        status = exit_status(stop_launcher(proc))
        log(f"launcher exited with status {status}")
        return status
    finally:
        if link is not None:
            link.close()
        listener.close()
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(sock_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
