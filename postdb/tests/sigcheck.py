#!/usr/bin/python3
"""Checks the signatures a post database stores, from the file layout alone.

  sigcheck.py [--recompress [--tamper]] FILE KEY   KEY: the 8-character signing key

For every entry the script follows its block chain, inflates COMPDATA with
zlib, digests the area sections (and the owner number after the second) with
MD5 and encrypts each half of the digest with DES through the openssl command
line. It prints "SIG name release version stored computed" per entry and
"OK" when every entry of release 140 or later verifies.

--recompress rewrites each entry's COMPDATA at zlib level 9 in place (it must
not grow) and prints RECOMPRESSED; --tamper also changes the first byte of the
text TAMPER-TARGET inside the inflated data.
"""
import hashlib
import struct
import subprocess
import sys
import zlib

BLOCK, DATA = 512, 508
NOT_AREAS = {b"COMMENTS", b"MACRO   ", b"DIALOG  ", b"CODETBL ", b"REGISTBL", b"CODECSTM", b"REGCSTM "}


def des(key, block):
    out = subprocess.run(["openssl", "enc", "-des-ecb", "-nopad", "-K", key.hex(), "-provider", "legacy",
                          "-provider", "default"], input=block, capture_output=True, check=True).stdout
    return out[:8]


def main():
    args = sys.argv[1:]
    recompress = "--recompress" in args
    tamper = "--tamper" in args
    args = [a for a in args if not a.startswith("--")]
    path, key = args[0], args[1].encode("latin-1")[:8].ljust(8, b" ")
    data = bytearray(open(path, "rb").read())
    fmt = ">i" if data[115] != 0 else "<i"
    word = lambda buf, off: struct.unpack(fmt, buf[off:off + 4])[0]
    owner = data[124:128]

    def chain(first, blocks=None):
        out, b = b"", first
        for _ in range(len(data) // BLOCK + 1):
            blk = data[(b - 1) * BLOCK:b * BLOCK]
            if blocks is not None:
                blocks.append(b)
            out += blk[:DATA]
            b = word(blk, 508)
            if b < 2 or b * BLOCK > len(data):
                break
        return bytes(out)

    def rewrite(first):
        blocks = []
        stream = chain(first, blocks)
        at = 36
        while stream[at:at + 8] != b"COMPDATA":
            if stream[at:at + 1] == b"\\":
                return False
            at += 12 + 4 * word(stream, at + 8)
        length, u, c = word(stream, at + 8), word(stream, at + 12), word(stream, at + 16)
        body = bytearray(zlib.decompress(stream[at + 20:at + 20 + c]))
        assert len(body) == u
        if tamper:
            t = body.find(b"TAMPER-TARGET")
            assert t >= 0
            body[t] = ord("t")
        packed = zlib.compress(bytes(body), 9)
        pad = (4 - len(packed) % 4) % 4
        sign = fmt[0]
        new = struct.pack(sign + "i", 8 + len(packed) + pad) + struct.pack(sign + "ii", u, len(packed))
        new += packed + b"\0" * pad
        assert len(new) <= 4 + length
        for i, byte in enumerate(new):
            s = at + 8 + i
            data[(blocks[s // DATA] - 1) * BLOCK + s % DATA] = byte
        return True

    def signature(stream):
        md5, at, areas, inflated = hashlib.md5(), 36, 0, False
        while True:
            name, n = stream[at:at + 8], word(stream, at + 8)
            if name[:1] == b"\\":
                break
            at += 12
            if name == b"COMPDATA":
                u, c = word(stream, at), word(stream, at + 4)
                body = zlib.decompress(stream[at + 8:at + 8 + c])
                assert len(body) == u and not inflated
                stream, at, inflated = body, 0, True
                continue
            if name not in NOT_AREAS:
                md5.update(stream[at:at + 4 * n])
                areas += 1
                if areas == 2:
                    md5.update(owner)
            at += 4 * n
        d = md5.digest()
        return (des(key, d[:8]) + des(key, d[8:])).split(b"\0")[0]

    b, bad = 2, 0
    while b:
        p1 = data[(b - 1) * BLOCK:b * BLOCK]
        second = word(p1, 4)
        p2 = data[(second - 1) * BLOCK:second * BLOCK]
        for k in range(word(p1, 0)):
            name = p1[8 + 8 * k:16 + 8 * k]
            if name[:1] in (b"-", b"\\"):
                continue
            version, release = p1[40 + 2 * k:42 + 2 * k], p1[48 + 3 * k:51 + 3 * k]
            stored = p2[100 + 16 * k:116 + 16 * k].split(b"\0")[0]
            if recompress and rewrite(word(p1, 348 + 4 * k)):
                print("RECOMPRESSED %s" % name.decode("latin-1").rstrip())
            computed = signature(chain(word(p1, 348 + 4 * k)))
            print("SIG %s %s %s %s %s" % (name.decode("latin-1").rstrip(), release.decode(), version.decode(),
                                          stored.hex(), computed.hex()))
            if int(release) >= 140 and stored != computed:
                bad += 1
        b = word(p2 if second else p1, 508)
    if recompress:
        open(path, "wb").write(bytes(data))
        return 0
    print("OK" if bad == 0 else "FAILED")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
