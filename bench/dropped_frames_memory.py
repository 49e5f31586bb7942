#!/usr/bin/python3
"""The file server's resident memory under messages it drops (not a test).

One connection sends FRAMES messages that the server drops without a reply
(subtype 5, which only the server sends), in runs of 63 each followed by a
null administration request and its status, so that the connection stays
open; then one run of 64 dropped messages in a row, after which the server
must close the connection. Prints the server's resident size before and
after, and whether the connection was closed.

  /usr/bin/python3 bench/dropped_frames_memory.py [--build build/main] [--frames 3000000]

Build the programs first (scripts/build main); an unsanitised build is what
the numbers mean. Exit status 0 when the memory grew by less than 8 MiB and
the connection was closed after the run.
"""
import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def frame(*words):
    return struct.pack(">I", 4 * len(words)) + b"".join(struct.pack(">I", w & 0xFFFFFFFF) for w in words)


DROPPED = frame(0, 9, 5, 6)           # protocol version: only the server sends it
NULL_ADMIN = frame(0, 9, 0, 3, 0)     # administration operation 3 (null), empty text
STATUS_ZERO = frame(0, 9, 9, 0, 0)    # the client's status 0, empty text
RUN = 63


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p.add_argument("--build", default=os.path.join(top, "build", "main"))
    p.add_argument("--frames", type=int, default=3000000)
    args = p.parse_args()
    server = os.path.join(os.path.abspath(args.build), "QRNFileServer.m", "QRNFileServer")
    if not os.access(server, os.X_OK):
        print("missing %s (build it first: scripts/build main)" % server, file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="qrnfs-dropped-")
    data, files = os.path.join(work, "data"), os.path.join(work, "files")
    os.makedirs(data)
    os.makedirs(files)
    env = dict(os.environ, QRN_FS_DATA=data, QRN_FS_FILES=files)
    env.pop("QRN_TRACE", None)
    subprocess.run([server, "-format"], env=env, check=True, stdout=subprocess.DEVNULL)
    proc = subprocess.Popen([server, "-port", "0", "-bind", "127.0.0.1"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    port = None
    for line in proc.stdout:
        m = re.search(r"port ([0-9]+)", line)
        if m:
            port = int(m.group(1))
            break
    if port is None:
        print("the server did not start: %s" % proc.stderr.read(), file=sys.stderr)
        return 1
    threading.Thread(target=proc.stdout.read, daemon=True).start()
    err_lines = []
    threading.Thread(target=lambda: err_lines.extend(proc.stderr), daemon=True).start()
    try:
        sock = socket.create_connection(("127.0.0.1", port))
        received = bytearray()
        closed = threading.Event()

        def reader():
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    closed.set()
                    return
                received.extend(chunk)

        threading.Thread(target=reader, daemon=True).start()
        time.sleep(0.5)
        before = resident_kib(proc.pid)
        runs = args.frames // RUN
        block_runs = 1000
        block = (DROPPED * RUN + NULL_ADMIN + STATUS_ZERO) * block_runs
        started = time.time()
        sent = 0
        while sent + block_runs <= runs:
            sock.sendall(block)
            sent += block_runs
        if runs > sent:
            sock.sendall((DROPPED * RUN + NULL_ADMIN + STATUS_ZERO) * (runs - sent))
        # Every null request answered: all dropped messages have been read.
        deadline = time.time() + 600
        while received.count(STATUS_ZERO) < runs and time.time() < deadline and not closed.is_set():
            time.sleep(0.1)
        seconds = time.time() - started
        after = resident_kib(proc.pid)
        sock.sendall(DROPPED * 64)
        was_closed = closed.wait(30)
        sock.close()
        grown = after - before
        print("dropped %d messages in %.1f s on one connection" % (runs * RUN, seconds))
        print("server resident: %d KiB before, %d KiB after (%+d KiB)" % (before, after, grown))
        print("connection closed after 64 dropped in a row: %s" % ("yes" if was_closed else "NO"))
        reports = sum(1 for l in err_lines if " dropped: " in l)
        print("drop reports on the server's error stream so far: %d" % reports)
        return 0 if was_closed and grown < 8 * 1024 else 1
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
