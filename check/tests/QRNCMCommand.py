#!/usr/bin/env python3
"""Stand-in for the SCM's listing command, for the checker's tests.

Called as
    QRNCMCommand qrn_ls_out -program -all -sep | [target] -out FILE
it checks that form, appends what it got as one JSON line to the file named by
QRNCM_LOG (when set), copies the lines of the fixture named by QRNCM_LISTING
to FILE (for a target: only the lines whose second field is the target's last
component or lies below it, and lines without a second field), and ends with
the status QRNCM_EXIT (default 0). With QRNCM_HANG set it starts a child
(`sleep`), writes "QRNCMCommand hangs PID CHILD" on its standard output and
waits for ever, as a listing command that does not come back would.
"""
import json
import os
import subprocess
import sys
import time


def main():
    args = sys.argv[1:]
    head = ["qrn_ls_out", "-program", "-all", "-sep", "|"]
    if args[:5] != head or len(args) not in (7, 8) or args[-2] != "-out":
        sys.stderr.write("QRNCMCommand: unexpected arguments %r\n" % (args,))
        return 99
    target = args[5] if len(args) == 8 else None
    out = args[-1]
    log = os.environ.get("QRNCM_LOG")
    if log:
        record = {"args": args, "out_exists": os.path.exists(out)}
        if os.path.exists(out):
            record["out_mode"] = oct(os.stat(out).st_mode & 0o777)
        with open(log, "a") as f:
            f.write(json.dumps(record) + "\n")
    if os.environ.get("QRNCM_HANG"):
        with open(out, "wb") as f:
            f.write(b"A|half|0|1|0|0|0|x|1|1\n")
        child = subprocess.Popen(["sleep", "100000"])
        sys.stdout.write("QRNCMCommand hangs %d %d\n" % (os.getpid(), child.pid))
        sys.stdout.flush()
        while True:
            time.sleep(3600)
    data = b""
    listing = os.environ.get("QRNCM_LISTING")
    if listing:
        with open(listing, "rb") as f:
            data = f.read()
    if target is not None:
        last = target.rstrip("/").split("/")[-1].encode()
        kept = []
        for line in data.splitlines(keepends=True):
            fields = [x for x in line.rstrip(b"\r\n").split(b"|") if x]
            if len(fields) < 2 or fields[1] == last or fields[1].startswith(last + b"/"):
                kept.append(line)
        data = b"".join(kept)
    with open(out, "wb") as f:
        f.write(data)
    return int(os.environ.get("QRNCM_EXIT", "0"))


if __name__ == "__main__":
    sys.exit(main())
