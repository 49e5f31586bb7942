#!/usr/bin/env python3
"""A stand-in rollout server, and tools that speak the rollout protocol.

Written from rollout/PROTOCOL.md alone (framing, fields, crypted ids), so that
the tests check the agent against an independent reading of the protocol.
Standard library only, plus python3-cryptography for the crypted ids.

    serve --script FILE --log FILE [--port N] [--key FILE] [--capture DIR]
    send --port N [--host 127.0.0.1] FIELD... [--then TEXT]
    crypt --key FILE PART...
    frame echo --port N
    frame send --port N --size S [--announce L]

serve: listens on 127.0.0.1 (port 0 unless given), prints "port N", and serves
one connection after another until SIGTERM. The script is a JSON object from
the request word (field 4 of a message that begins with "Client", else field
1; "*" matches any other word) to a list of answers used in turn, the last one
repeated. An answer is a list of fields, or an object:
    {"close": true}                       close without answering
    {"answer": [...], "read_after": true} answer, then read one more text
    {"answer": [...], "then": [[...], ...], "read_after": true}
                                          answer, then for each further text:
                                          read the peer's reply, send the text
    {"answer": ["ReadOk"], "capture": true}
                                          answer, then keep the raw bytes until
                                          the peer closes, in a capture file
Every text received is logged as one JSON line: time, peer, kind, fields (and
for a capture its file, size and kind of end).
"""

import argparse
import base64
import json
import os
import secrets
import signal
import socket
import sys
import time

MAX_TEXT = 64 * 1024 * 1024
SEPARATOR = "|"


class FrameError(Exception):
    pass


def read_exact(sock, count):
    """Reads exactly count bytes; None when the peer closes first."""
    chunks = []
    left = count
    while left > 0:
        chunk = sock.recv(min(left, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def read_text(sock):
    """One text: 10 ASCII digits of length, then the bytes. None when closed."""
    header = read_exact(sock, 10)
    if header is None:
        return None
    if not all(0x30 <= b <= 0x39 for b in header):
        raise FrameError("bad length header %r" % header)
    length = int(header.decode("ascii"))
    if length > MAX_TEXT:
        raise FrameError("text of %d bytes is above the limit" % length)
    body = read_exact(sock, length)
    if body is None:
        raise FrameError("connection closed inside a text")
    return body


def write_text(sock, data, announce=None):
    if isinstance(data, str):
        data = data.encode("utf-8")
    length = len(data) if announce is None else announce
    sock.sendall(b"%010d" % length + data)


def split_fields(data):
    text = data.decode("utf-8", "replace")
    return text.split(SEPARATOR) if text else []


def join_fields(fields):
    return SEPARATOR.join(fields)


def request_word(fields):
    if fields and fields[0] == "Client":
        return fields[3] if len(fields) > 3 else ""
    return fields[0] if fields else ""


def load_key(path):
    with open(path, "r", encoding="ascii") as f:
        text = f.read().strip()
    key = bytes.fromhex(text)
    if len(key) != 32:
        raise ValueError("the key file must hold 64 hexadecimal digits")
    return key


def crypt(key, parts):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    nonce = secrets.token_bytes(12)
    sealed = AESGCM(key).encrypt(nonce, join_fields(parts).encode("utf-8"), None)
    return base64.b64encode(nonce + sealed).decode("ascii")


class Server:
    def __init__(self, args):
        with open(args.script, "r", encoding="utf-8") as f:
            self.script = json.load(f)
        self.used = {}
        self.log_path = args.log
        self.capture_dir = args.capture
        self.captures = 0
        self.timeout = args.timeout
        self.key = load_key(args.key) if args.key else None
        self.stopping = False

    def log(self, peer, kind, fields=None, **extra):
        entry = {"time": time.time(), "peer": peer, "kind": kind}
        if fields is not None:
            entry["fields"] = fields
        entry.update(extra)
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()

    def next_answer(self, word):
        key = word if word in self.script else "*"
        answers = self.script.get(key)
        if not answers:
            return {"close": True}
        n = self.used.get(key, 0)
        self.used[key] = n + 1
        return answers[min(n, len(answers) - 1)]

    def serve_connection(self, conn, peer):
        conn.settimeout(self.timeout)
        try:
            data = read_text(conn)
        except FrameError as e:
            self.log(peer, "bad-frame", error=str(e))
            return
        if data is None:
            self.log(peer, "closed")
            return
        fields = split_fields(data)
        self.log(peer, "request", fields)
        answer = self.next_answer(request_word(fields))
        if isinstance(answer, list):
            answer = {"answer": answer}
        if answer.get("close"):
            return
        write_text(conn, join_fields(answer.get("answer", [])))
        for further in answer.get("then", []):
            reply = read_text(conn)
            if reply is None:
                self.log(peer, "eof")
                return
            self.log(peer, "reply", split_fields(reply))
            write_text(conn, join_fields(further))
        if answer.get("read_after"):
            verdict = read_text(conn)
            if verdict is None:
                self.log(peer, "eof")
            else:
                self.log(peer, "verdict", split_fields(verdict), text=verdict.decode("utf-8", "replace"))
        if answer.get("capture"):
            self.capture(conn, peer)

    def capture(self, conn, peer):
        self.captures += 1
        name = os.path.join(self.capture_dir or ".", "capture-%d.bin" % self.captures)
        size = 0
        end = "close"
        with open(name, "wb") as out:
            while True:
                try:
                    chunk = conn.recv(65536)
                except ConnectionResetError:
                    end = "reset"
                    break
                if not chunk:
                    break
                out.write(chunk)
                size += len(chunk)
        self.log(peer, "capture", file=name, size=size, end=end)

    def run(self, port):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(50)
        listener.settimeout(0.2)

        def stop(signum, frame):
            self.stopping = True

        signal.signal(signal.SIGTERM, stop)
        print("port %d" % listener.getsockname()[1], flush=True)
        while not self.stopping:
            try:
                conn, addr = listener.accept()
            except socket.timeout:
                continue
            except InterruptedError:
                continue
            peer = "%s:%d" % addr
            try:
                self.serve_connection(conn, peer)
            except (OSError, FrameError) as e:
                self.log(peer, "error", error=str(e))
            finally:
                conn.close()
        listener.close()
        return 0


def cmd_serve(args):
    return Server(args).run(args.port)


def cmd_send(args):
    try:
        conn = socket.create_connection((args.host, args.port), timeout=args.timeout)
    except OSError as e:
        print("connect failed : %s" % e, file=sys.stderr)
        return 1
    with conn:
        try:
            write_text(conn, join_fields(args.fields))
            answer = read_text(conn)
        except (OSError, FrameError) as e:
            print("exchange failed : %s" % e, file=sys.stderr)
            return 1
        if answer is None:
            return 1
        for field in split_fields(answer):
            print(field)
        sys.stdout.flush()
        if args.then is not None:
            write_text(conn, args.then)
    return 0


def cmd_crypt(args):
    print(crypt(load_key(args.key), args.parts))
    return 0


def pattern(size):
    block = bytes(range(256))
    return (block * (size // 256 + 1))[:size]


def cmd_frame(args):
    conn = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
    with conn:
        if args.action == "send":
            write_text(conn, pattern(args.size), announce=args.announce)
            conn.shutdown(socket.SHUT_WR)
            # Wait for the peer to close, so that it reads everything first.
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
            return 0
        try:
            data = read_text(conn)
        except FrameError as e:
            print("refused : %s" % e, flush=True)
            return 2
        if data is None:
            print("closed", flush=True)
            return 1
        print("received %d %s" % (len(data), "pattern" if data == pattern(len(data)) else "other"), flush=True)
        write_text(conn, data)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="rollout_server.py")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("serve")
    p.add_argument("--script", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--key")
    p.add_argument("--capture")
    p.add_argument("--timeout", type=float, default=30.0)
    p.set_defaults(func=cmd_serve)

    p = sub.add_parser("send")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--then")
    p.add_argument("--timeout", type=float, default=30.0)
    p.add_argument("fields", nargs="*")
    p.set_defaults(func=cmd_send)

    p = sub.add_parser("crypt")
    p.add_argument("--key", required=True)
    p.add_argument("parts", nargs="+")
    p.set_defaults(func=cmd_crypt)

    p = sub.add_parser("frame")
    p.add_argument("action", choices=["echo", "send"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--size", type=int, default=0)
    p.add_argument("--announce", type=int)
    p.add_argument("--timeout", type=float, default=30.0)
    p.set_defaults(func=cmd_frame)

    args = parser.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
