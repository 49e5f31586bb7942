#!/usr/bin/python3
"""The daemons' accept rates under rapid connect-and-close (not a test).

Runs the file server, the transfer manager and the proxy (`-proxyfor`, to a
sink that accepts and closes) one after the other on loopback, and for each
one a client that connects and closes at once, one connection after the
other, for SECONDS. The rate is the connections made divided by the time
until the daemon had taken every one of them from its listen queue (the
queue's length is read from /proc/net/tcp); a connect that the kernel drops
(a full listen queue) and retries a second later counts in that time.

  /usr/bin/python3 bench/accept_rate.py [--build build/main] [--seconds 5] [--repeat 3]
                                        [--only fileserver|transfer|proxy] [--transfer PROGRAM]

Build the programs first (scripts/build main); an unsanitised build is what
the numbers mean. `--transfer` names another transfer manager program to
measure in its place (an older build, to compare).
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_listening(port, proc, limit=60):
    end = time.time() + limit
    while time.time() < end:
        if proc.poll() is not None:
            sys.exit("the daemon ended at its start (status %d)" % proc.returncode)
        if listening(port):
            return
        time.sleep(0.05)
    sys.exit("the daemon never listened on port %d" % port)


def accept_queue(port):
    """Connections waiting in the listen queue of 127.0.0.1:port."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":  # listening
                return int(fields[4].split(":")[1], 16)
    return 0


def rate(port, seconds):
    made = 0
    start = time.time()
    while time.time() - start < seconds:
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        s.close()
        made += 1
    while accept_queue(port) > 0:
        time.sleep(0.001)
    return made / (time.time() - start)


def run_daemon(args, env, port, cwd=None, quiet=False):
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_listening(port, proc)
    except SystemExit:
        if not quiet:
            log.seek(0)
            sys.stderr.write(log.read().decode(errors="replace")[-2000:])
        raise
    return proc


def file_server(build, work):
    data, files = os.path.join(work, "data"), os.path.join(work, "files")
    os.makedirs(data)
    os.makedirs(files)
    env = dict(os.environ, QRN_FS_DATA=data, QRN_FS_FILES=files)
    program = os.path.join(build, "QRNFileServer.m", "QRNFileServer")
    subprocess.run([program, "-format"], env=env, check=True, stdout=subprocess.DEVNULL)
    port = free_port()
    return run_daemon([program, "-port", str(port), "-bind", "127.0.0.1"], env, port), port


def transfer_manager(program, work):
    os.makedirs(os.path.join(work, "user", "admin"))
    os.makedirs(os.path.join(work, "tmp"))
    with open(os.path.join(work, "user", "admin", "qrn_transfer_ch_ws.sh"), "w") as f:
        f.write("#!/bin/sh\n")
    env = dict(os.environ, QRN_PATH="/prod", QRN_USER_PATH=os.path.join(work, "user"),
               QRN_TMP=os.path.join(work, "tmp"), QRN_TM_LISTEN_ADDRESS="127.0.0.1")
    env.pop("QRN_DEBUG", None)
    port = free_port()
    return run_daemon([program, "-port", str(port)], env, port, cwd=work), port


def proxy(build, work):
    sink = socket.socket()
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sink.bind(("127.0.0.1", 0))
    sink.listen(4096)

    def serve():
        while True:
            try:
                c, _ = sink.accept()
            except OSError:
                return
            c.close()

    threading.Thread(target=serve, daemon=True).start()
    program = os.path.join(build, "proxy", "KVXRelayProxy")
    # The proxy binds without SO_REUSEADDR: a port that the connections of
    # an earlier measurement left in TIME_WAIT is refused, and another taken.
    for attempt in range(20):
        port = free_port()
        try:
            proc = run_daemon([program, "-proxyfor", "127.0.0.1:%d" % sink.getsockname()[1], str(port)],
                              dict(os.environ), port, cwd=work, quiet=attempt < 19)
            return proc, port
        except SystemExit:
            continue
    sys.exit("the proxy found no port to bind")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build/main")
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only")
    p.add_argument("--transfer")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    transfer = os.path.abspath(a.transfer) if a.transfer else os.path.join(build, "transfer", "QRNTransferMngr")
    daemons = [("fileserver", lambda w: file_server(build, w)), ("transfer", lambda w: transfer_manager(transfer, w)),
               ("proxy", lambda w: proxy(build, w))]
    for name, start in daemons:
        if a.only and a.only != name:
            continue
        rates = []
        for _ in range(a.repeat):
            with tempfile.TemporaryDirectory() as work:
                proc, port = start(work)
                try:
                    rates.append(rate(port, a.seconds))
                finally:
                    proc.kill()
                    proc.wait()
        rates.sort()
        print("%-10s connections accepted a second: median %.0f, worst %.0f (%s)" %
              (name, rates[len(rates) // 2], rates[0], ", ".join("%.0f" % r for r in rates)), flush=True)


if __name__ == "__main__":
    main()
