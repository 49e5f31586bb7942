#!/usr/bin/python3
"""An encoder of the store's compressed stream and its CRC, written apart from
the C++ code from the format description alone, to check it byte for byte.

    compress_oracle.py DIR

For every file NAME.in of DIR, writes NAME.oracle (the compressed stream) and
NAME.crc (two lines: this script's CRC and python3-crcmod's, in hexadecimal).

The encoder works on the whole input at once with absolute positions. What
the streaming compressor's window does is modelled by the rules it implies:
a chain node is a candidate only while it is among the 32768 most recently
entered positions and has not dropped out of the window (the k-th window move
happens before the first token that needs the byte at k * 32768, and drops
every position below (k - 1) * 32768); positions are hashed with their true
bytes.
"""

import os
import sys

import crcmod

HALF = 32768
MAX_CANDIDATES = 256
MIN_PENDING = 35
MAX_MATCH = 34


def crc_table():
    table = []
    for i in range(256):
        a = i
        for _ in range(8):
            a = (a >> 1) ^ 0xA3000000 if a & 1 else a >> 1
        table.append(a)
    return table


TABLE = crc_table()


def crc(data):
    c = 0
    for b in data:
        c = TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, width):
        self.acc = (self.acc << width) | value
        self.n += width
        while self.n >= 8:
            self.n -= 8
            self.out.append((self.acc >> self.n) & 0xFF)
        self.acc &= (1 << self.n) - 1

    def finish(self):
        if self.n:
            self.put(0, 8 - self.n)
        return bytes(self.out)


def common_length(data, q, p):
    if data[q:q + MAX_MATCH] == data[p:p + MAX_MATCH]:
        return MAX_MATCH
    n = 0
    while data[q + n] == data[p + n]:
        n += 1
    return n


def compress(data):
    size = len(data)
    bits = Bits()
    for word in (0x51524E43, 1, 0):
        bits.put(word, 32)
    chains = {}  # bucket -> positions, oldest first

    def bucket(q):
        return (data[q] + 16 * data[q + 1] + 256 * data[q + 2]) % 32768

    def enter(q):
        if q + 2 < size:  # otherwise no search can follow
            chains.setdefault(bucket(q), []).append(q)

    p = 0
    while size - p >= MIN_PENDING:
        moves = (p + MIN_PENDING - 1) // HALF
        oldest = max(p - HALF, (moves - 1) * HALF)
        best_len, best_pos = 0, -1
        chain = chains.get(bucket(p), [])
        for q in reversed(chain[-MAX_CANDIDATES:]):
            if q < oldest:
                break
            length = common_length(data, q, p)
            if length > best_len:
                best_len, best_pos = length, q
        if best_len < 3 or (best_len == 3 and p - best_pos == HALF):
            bits.put(0, 1)
            bits.put(data[p], 8)
            enter(p)
            p += 1
        else:
            bits.put(1, 1)
            bits.put(best_len - 3, 5)
            bits.put(p - best_pos - 1, 15)
            for q in range(p, p + best_len):
                enter(q)
            p += best_len
    for q in range(p, size):
        bits.put(0, 1)
        bits.put(data[q], 8)
    bits.put(1, 1)
    bits.put(0, 5)
    bits.put(0x7FFF, 15)
    bits.put(crc(data), 32)
    return bits.finish()


def main():
    folder = sys.argv[1]
    reference = crcmod.mkCrcFun(0x1000000C5, initCrc=0, rev=True, xorOut=0)
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".in"):
            continue
        stem = os.path.join(folder, name[:-3])
        with open(stem + ".in", "rb") as f:
            data = f.read()
        with open(stem + ".oracle", "wb") as f:
            f.write(compress(data))
        with open(stem + ".crc", "w") as f:
            f.write("%08x\n%08x\n" % (crc(data), reference(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
