#!/usr/bin/python3
"""Dedicated post files (".dp") written from the record layout alone.

  dpfixture.py OUT SPEC      SPEC is a JSON file:
      {"order": "L",                      byte order of the numbers (default L)
       "posts": [{"name": "MILL01.160;1", "release": 16.0, "coded": 0,
                  "machine": "MILL", "description": "text",
                  "sections": [{"name": "GDESC", "words": {"208": 3}, "size": 624},
                               {"name": "MACRO", "chunks": ["hex bytes", ...]}],
                  "end": "%END"}]}

The file is the letter K, then records: each record is stored as segments of
at most 128 bytes, each between two copies of its length byte (129 for a full
segment that another follows). Word counts stand between records as plain
4-byte words. An area section's data is "size" bytes (default: the highest
word given, plus 4) of zeros with the given words (offset: value) set.
"""
import json
import struct
import sys


def record(data):
    out = bytearray()
    rest = bytes(data)
    while len(rest) > 128:
        out += bytes([129]) + rest[:128] + bytes([129])
        rest = rest[128:]
    out += bytes([len(rest)]) + rest + bytes([len(rest)])
    return bytes(out)


def text(value, width):
    raw = value.encode("latin-1")[:width]
    return raw + b" " * (width - len(raw))


def main():
    out_path, spec_path = sys.argv[1], sys.argv[2]
    with open(spec_path) as f:
        spec = json.load(f)
    e = "<" if spec.get("order", "L") == "L" else ">"
    out = bytearray(b"K")
    for post in spec["posts"]:
        out += record(text(post["name"], 15))
        out += record(text(post.get("date", " 5-Jan-2006"), 11))
        out += record(text(post.get("time", " 9:07:05.25"), 12))
        release = post.get("release", 16.0)
        out += record(struct.pack(e + "f", release))
        out += record(text(post.get("machine", "MILL"), 25))
        out += record(text(post.get("description", "dedicated post"), 24))
        if int(abs(release) * 10) >= 104:
            out += record(struct.pack(e + "i", post.get("coded", 0)))
        for s in post.get("sections", []):
            out += record(text(s["name"], 6))
            if s["name"] == "MACRO":
                chunks = [bytes.fromhex(c) for c in s["chunks"]]
                for c in chunks:
                    out += struct.pack(e + "i", len(c) // 4) + record(c)
                out += struct.pack(e + "i", 0)
                continue
            words = {int(k): v for k, v in s.get("words", {}).items()}
            size = s.get("size", max(words) + 4 if words else 4)
            data = bytearray(size)
            for off, v in words.items():
                data[off:off + 4] = struct.pack(e + "i", v)
            out += struct.pack(e + "i", size // 4) + record(data)
        out += record(text(post.get("end", "%END"), 6))
    with open(out_path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
