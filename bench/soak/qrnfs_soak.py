#!/usr/bin/python3
"""Soak driver of the file server (not part of the test run).

Several clients put, get and delete versions with the real commands
(QRNPutVersion, QRNGetVersion, QRNDeleteVersion: the compressed stream a
real client sends) while the server is killed with SIGKILL and restarted at
random moments. Every put and delete the commands report done (exit code 0)
is recorded; at random and at the end every acknowledged version must read
back through QRNGetVersion byte-identical and every acknowledged delete must
stay deleted. With --repair, every kill is followed by a run of
`QRNFileServer -repair` before the restart (exit 0 or 1: it may name what it
mended), as an operator would after a crash.

  /usr/bin/python3 bench/soak/qrnfs_soak.py --build build [--minutes 5]
      [--clients 4] [--seed 1] [--store DIR] [--tick-ms 50] [--repair]

Exit status 0 when nothing acknowledged was lost or changed, 1 otherwise.
"""
import argparse
import hashlib
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time


def ident(prefix, n):
    return (prefix + str(n))[:20].ljust(20, "_")


class Server:
    def __init__(self, program, env, saves):
        self.program, self.env, self.saves = program, env, saves
        self.proc, self.port = None, None

    def start(self):
        self.proc = subprocess.Popen([self.program, "-port", "0", "-bind", "127.0.0.1", "-save_dir", self.saves],
                                     env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        deadline = time.time() + 120
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("server ended during start-up (status %s)" % self.proc.wait())
            m = re.search(r"port ([0-9]+)", line)
            if m:
                self.port = int(m.group(1))
                threading.Thread(target=self.proc.stdout.read, daemon=True).start()
                return
        raise RuntimeError("no port announced")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=300)


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.lock = threading.Lock()
        self.acked = {}        # id -> sha256 of the bytes
        self.deleted = set()   # ids whose delete was acknowledged
        self.failures = []
        self.stats = {"puts": 0, "gets": 0, "deletes": 0, "kills": 0, "repairs": 0, "unacknowledged": 0}
        self.counter = 0
        self.work = tempfile.mkdtemp(prefix="qrnfs-soak-")
        store = args.store or os.path.join(self.work, "store")
        self.data, self.files = os.path.join(store, "data"), os.path.join(store, "files")
        for d in (self.data, self.files, os.path.join(self.work, "saves")):
            os.makedirs(d, exist_ok=True)
        env = dict(os.environ, QRN_FS_DATA=self.data, QRN_FS_FILES=self.files, QRN_FS_TICK_MS=str(args.tick_ms))
        env.pop("QRN_FS_CRASH", None)
        self.env = env
        args.build = os.path.abspath(args.build)
        self.server_program = os.path.join(args.build, "QRNFileServer.m", "QRNFileServer")
        self.put_program = os.path.join(args.build, "QRNPutVersion.m", "QRNPutVersion")
        self.get_program = os.path.join(args.build, "QRNGetVersion.m", "QRNGetVersion")
        self.delete_program = os.path.join(args.build, "QRNDeleteVersion.m", "QRNDeleteVersion")
        subprocess.run([self.server_program, "-format"], env=env, check=True, stdout=subprocess.DEVNULL)
        self.server = Server(self.server_program, env, os.path.join(self.work, "saves"))
        self.up = threading.Event()

    def command(self, argv):
        """Runs one client command against the server; True when it exited 0."""
        env = dict(self.env, QRN_FILE_SERVER="127.0.0.1:%d" % self.server.port, QRN_REPLY_TIMEOUT="60",
                   QRN_CONNECT_TIMEOUT="10")
        try:
            r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=180)
        except (OSError, subprocess.TimeoutExpired) as e:
            return False, str(e)
        return r.returncode == 0, r.stderr

    def repair(self):
        """Runs -repair on the stopped store; an exit other than 0 or 1 fails the soak."""
        r = subprocess.run([self.server_program, "-repair"], env=self.env, capture_output=True, text=True,
                           timeout=600)
        self.stats["repairs"] += 1
        if r.returncode not in (0, 1):
            self.failures.append("-repair exit %d: %s" % (r.returncode, r.stderr.strip().splitlines()[-3:]))

    def next_id(self):
        with self.lock:
            self.counter += 1
            return ident("s%d_" % self.args.seed, self.counter)

    def put(self, rng):
        vid = self.next_id()
        size = rng.choice([0, 10, 3000, 70000, 300000])
        # Compressible text with random stretches, as files are.
        data = bytearray()
        while len(data) < size:
            if rng.random() < 0.3:
                data += bytes(rng.randrange(256) for _ in range(min(200, size - len(data))))
            else:
                data += (b"line %d of %s\n" % (rng.randrange(1000), vid.encode()))[: size - len(data)]
        data = bytes(data)
        src = os.path.join(self.work, "src-" + vid)
        with open(src, "wb") as f:
            f.write(data)
        elem = ident("elem%d_" % rng.randrange(8), 0)
        ok, _ = self.command([self.put_program, src, vid, elem, "y"])
        os.unlink(src)
        with self.lock:
            if ok:
                self.stats["puts"] += 1
                self.acked[vid] = hashlib.sha256(data).hexdigest()
            else:
                self.stats["unacknowledged"] += 1

    def get(self, rng, vid=None, final=False):
        with self.lock:
            if vid is None:
                if not self.acked:
                    return
                vid = rng.choice(sorted(self.acked))
            want = self.acked.get(vid)
        out = os.path.join(self.work, "got-%d-%d" % (threading.get_ident(), time.monotonic_ns()))
        ok, err = self.command([self.get_program, vid, out])
        with self.lock:
            still = self.acked.get(vid)
        if ok and os.path.exists(out):
            with open(out, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if still is not None and digest != want:
                self.failures.append("version %s changed" % vid)
        elif final and still is not None:
            self.failures.append("version %s lost: %s" % (vid, err.strip().splitlines()[-3:]))
        if os.path.exists(out):
            os.unlink(out)
        with self.lock:
            self.stats["gets"] += 1

    def delete(self, rng):
        with self.lock:
            if not self.acked:
                return
            vid = rng.choice(sorted(self.acked))
            del self.acked[vid]   # unknown from now on until acknowledged
        ok, _ = self.command([self.delete_program, vid])
        with self.lock:
            if ok:
                self.deleted.add(vid)
                self.stats["deletes"] += 1

    def worker(self, n, until):
        rng = random.Random(self.args.seed * 1000 + n)
        while time.time() < until:
            self.up.wait()
            op = rng.random()
            if op < 0.5:
                self.put(rng)
            elif op < 0.85:
                self.get(rng)
            else:
                self.delete(rng)
            time.sleep(rng.random() * 0.05)

    def run(self):
        until = time.time() + self.args.minutes * 60
        self.server.start()
        self.up.set()
        threads = [threading.Thread(target=self.worker, args=(i, until)) for i in range(self.args.clients)]
        for t in threads:
            t.start()
        while time.time() < until:
            time.sleep(self.rng.uniform(0.5, 8.0))
            self.up.clear()
            self.server.kill()
            self.stats["kills"] += 1
            if self.args.repair:
                self.repair()
            self.server.start()
            self.up.set()
        for t in threads:
            t.join()
        # Idle: the daemons classify and clean; then everything is checked.
        time.sleep(max(2.0, self.args.tick_ms * 40 / 1000))
        for vid in sorted(self.acked):
            self.get(None, vid, final=True)
        for vid in sorted(self.deleted):
            out = os.path.join(self.work, "deleted-check")
            ok, _ = self.command([self.get_program, vid, out])
            if ok:
                self.failures.append("deleted version %s is back" % vid)
            if os.path.exists(out):
                os.unlink(out)
        status = self.server.stop()
        if status != 0:
            self.failures.append("server stop status %d" % status)
        print("soak: %(puts)d versions put, %(gets)d gets, %(deletes)d deletes, %(kills)d kills, %(repairs)d repairs, "
              "%(unacknowledged)d puts not acknowledged; %(checked)d acknowledged versions read back "
              "by QRNGetVersion" % dict(self.stats, checked=len(self.acked)))
        for f in self.failures:
            print("FAIL:", f)
        return 0 if not self.failures else 1


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True,
                   help="build folder holding QRNFileServer, QRNPutVersion, QRNGetVersion and QRNDeleteVersion")
    p.add_argument("--minutes", type=float, default=5)
    p.add_argument("--clients", type=int, default=4)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--store", help="store folder (default: a new temporary one)")
    p.add_argument("--tick-ms", type=int, default=50, help="length of the daemons' sleep")
    p.add_argument("--repair", action="store_true", help="run -repair after every kill, before the restart")
    return Soak(p.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
