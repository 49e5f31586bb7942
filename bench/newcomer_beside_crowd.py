#!/usr/bin/python3
"""A newcomer's answer time beside a crowd of local users (not a test; root).

For the file server, `KVXRelayProxy -forward` (to an echo server) and the
transfer manager, one after the other on loopback: 32 local users (child
processes that each take a uid of their own before they make a socket) each
keep as many connections open as the daemon lets one peer hold (its cap:
98 of the file server's 197 tasks, 122 of the proxy's 2048 records with
KVXProxyPeerShare=6, 31 of the manager's 63 slots) and reopen each one the
daemon closes, at most 1000 a second each; so the crowd wants many times what
the daemon holds, and evicts all the time. The newcomer is this process's
user: its time is from its connect until the daemon's first answer (the file
server's version greeting, the manager's ACK greeting, the proxy's echo of a
relayed message), on the quiet daemon and beside the crowd. The transfer
manager, which decides a connection as it accepts it, is the peer; the table
ends with ours / the manager's beside the crowd.

  /usr/bin/python3 bench/newcomer_beside_crowd.py [--build build/main] [--repeat 3] [--only NAME]
"""
import argparse
import errno
import os
import select
import signal
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accept_rate import file_server, free_port, run_daemon, transfer_manager  # noqa: E402

USERS = 32
REOPENS_PER_S = 1000
FIRST_UID = 61000


def crowd_user(port, uid, count, ready):
    """In the child: hold `count` connections, reopen what closes."""
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)
    socks = [None] * count
    made = [False] * count
    filled = 0
    told = False
    gap = 1.0 / REOPENS_PER_S
    next_open = 0.0
    cursor = 0
    poller = select.poll()
    by_fd = {}
    while True:
        for k in range(count):
            i = (cursor + k) % count
            if socks[i] is not None or time.monotonic() < next_open:
                continue
            s = socket.socket()
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", port))
            if err not in (0, errno.EINPROGRESS):
                s.close()
                continue
            socks[i] = (s, err != 0)
            by_fd[s.fileno()] = i
            poller.register(s, select.POLLOUT if err else select.POLLIN)
            cursor = (i + 1) % count
            next_open = time.monotonic() + gap
        for fd, ev in poller.poll(5):
            i = by_fd.get(fd)
            if i is None or socks[i] is None:
                continue
            s, connecting = socks[i]
            gone = False
            if connecting:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    gone = True
                else:
                    socks[i] = (s, False)
                    poller.modify(s, select.POLLIN)
                    if not made[i]:
                        made[i] = True
                        filled += 1
            else:
                try:
                    gone = s.recv(256) == b""
                except BlockingIOError:
                    pass
                except OSError:
                    gone = True
            if gone:
                poller.unregister(s)
                del by_fd[fd]
                s.close()
                socks[i] = None
        if not told and filled == count:
            os.write(ready, b"x")
            told = True


class Crowd:
    def __init__(self, port, count):
        r, w = os.pipe()
        self.pids = []
        for u in range(USERS):
            pid = os.fork()
            if pid == 0:
                os.close(r)
                try:
                    crowd_user(port, FIRST_UID + u, count, w)
                finally:
                    os._exit(0)
            self.pids.append(pid)
        os.close(w)
        self.ready = r

    def wait_full(self, limit=120):
        seen, end = 0, time.time() + limit
        while seen < USERS and time.time() < end:
            if select.select([self.ready], [], [], 1)[0]:
                got = os.read(self.ready, 64)
                if not got:
                    break
                seen += len(got)
        return seen == USERS

    def stop(self):
        for pid in self.pids:
            os.kill(pid, signal.SIGKILL)
        for pid in self.pids:
            os.waitpid(pid, 0)
        os.close(self.ready)


def answer_time(port, ask):
    begun = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        ask(s)
    finally:
        s.close()
    return time.monotonic() - begun


def read_n(s, n):
    got = b""
    while len(got) < n:
        part = s.recv(n - len(got))
        if not part:
            raise OSError("closed before the answer")
        got += part
    return got


def greeting(s):
    # A length-framed message: its 4-byte length, then the rest.
    (length,) = struct.unpack(">I", read_n(s, 4))
    read_n(s, length - 4)


def first_bytes(s):
    read_n(s, 1)


def echo_server():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)

    def serve(c):
        with c:
            while True:
                data = c.recv(65536)
                if not data:
                    return
                c.sendall(data)

    def loop():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv.getsockname()[1]


def forward_proxy(build, work, echo_port):
    program = os.path.join(build, "proxy", "KVXRelayProxy")
    env = dict(os.environ, KVXProxyListenAddress="127.0.0.1", KVXProxyPeerShare="6")
    for attempt in range(20):
        port = free_port()
        try:
            return run_daemon([program, "-forward", "127.0.0.1:%d" % port], env, port, cwd=work,
                              quiet=attempt < 19), port
        except SystemExit:
            continue
    sys.exit("the proxy found no port to bind")


def relayed(echo_port):
    host = b"127.0.0.1"
    header = bytes([len(host)]) + host + struct.pack("<i", echo_port)  # the port little-endian

    def ask(s):
        s.sendall(header + b"legitimate")
        read_n(s, 10)
    return ask


def main():
    if os.geteuid() != 0:
        sys.exit("run as root: the crowd's users are other local users")
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build/main")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    echo_port = echo_server()
    daemons = [
        ("file server", lambda w: file_server(build, w), 98, greeting),
        ("proxy -forward", lambda w: forward_proxy(build, w, echo_port), 122, relayed(echo_port)),
        ("transfer manager", lambda w: transfer_manager(os.path.join(build, "transfer", "QRNTransferMngr"), w), 31,
         first_bytes),
    ]
    results = {}
    for name, start, cap, ask in daemons:
        if a.only and a.only != name.split()[0]:
            continue
        quiet, beside = [], []
        for _ in range(a.repeat):
            with tempfile.TemporaryDirectory() as work:
                os.chmod(work, 0o755)
                proc, port = start(work)
                try:
                    quiet.append(max(answer_time(port, ask) for _ in range(3)))
                    crowd = Crowd(port, cap)
                    try:
                        if not crowd.wait_full():
                            sys.exit("%s: the crowd never held its count" % name)
                        time.sleep(1)  # the crowd churning
                        beside.append(max(answer_time(port, ask) for _ in range(3)))
                    finally:
                        crowd.stop()
                finally:
                    proc.kill()
                    proc.wait()
        quiet.sort()
        beside.sort()
        results[name] = beside
        print("%-17s newcomer's answer, ms: quiet median %.1f; beside 32 users at cap median %.1f, worst %.1f (%s)" %
              (name, 1000 * quiet[len(quiet) // 2], 1000 * beside[len(beside) // 2], 1000 * beside[-1],
               ", ".join("%.1f" % (1000 * b) for b in beside)), flush=True)
    peer = results.get("transfer manager")
    if peer:
        print("\n| daemon | ours / transfer manager beside the crowd, min | median |\n|---|---|---|")
        for name, beside in results.items():
            if name == "transfer manager":
                continue
            ratios = sorted(b / max(t, 1e-4) for b, t in zip(beside, peer))
            print("| %s | %.2f | %.2f |" % (name, ratios[0], ratios[len(ratios) // 2]))


if __name__ == "__main__":
    main()
