#!/usr/bin/python3
"""Post database fixtures, written and checked from the file layout alone.

  dbfixture.py write OUT ORDER SPEC   ORDER is L or B; SPEC a JSON file:
      {"entries": [{"name": "MILL01", "release": "160", "version": "01",
                    "kind": 0, "comments": "text", "data": "bytes as text",
                    "machine": "...", "description": "...", "machine_number": 0,
                    "second": 0, "third": 0, "signature": "...", "tag": "...",
                    "subrev": "0420", "date": " 5-Jan-2006", "time": " 9:07:05.25"}],
       "free_blocks": 2, "lock": "", "owner": 7, "class": 1,
       "release": 160, "subrev": "0249", "compression": 0, "shuffle_pairs": true}
  dbfixture.py walk FILE              prints ENTRY lines, PAIR lines and ERROR lines

Entries are written as a 36-byte entry header, a COMMENTS section when there
are comments, a TESTDATA section with the data, and an end marker.
"""
import json
import random
import struct
import sys

BLOCK = 512
DATA = 508


def pad(text, width, fill=b" "):
    raw = text.encode("latin-1") if isinstance(text, str) else text
    return raw[:width] + fill * (width - len(raw[:width]))


def entry_stream(e, order):
    fmt = "<i" if order == "L" else ">i"
    out = pad(e["name"], 8) + pad(e.get("version", "01"), 2) + pad(e.get("release", "160"), 3)
    out += pad(e.get("date", " 5-Jan-2006"), 11) + pad(e.get("time", " 9:07:05.25"), 12)
    comments = e.get("comments", "").encode("latin-1")
    if comments:
        p = 4 - ((len(comments) + 4) % 4)
        out += b"COMMENTS" + struct.pack(fmt, (4 + len(comments) + p) // 4)
        out += struct.pack(fmt, len(comments)) + comments + b"\0" * p
    data = e.get("data", "").encode("latin-1")
    data += b"\0" * ((4 - len(data) % 4) % 4)
    out += b"TESTDATA" + struct.pack(fmt, len(data) // 4) + data
    out += b"\\" + b"\0" * 11
    return out


def write(path, order, spec):
    fmt = "<i" if order == "L" else ">i"
    word = lambda v: struct.pack(fmt, v)
    rng = random.Random(spec.get("seed", 1))
    entries = sorted(spec["entries"], key=lambda e: (pad(e["name"], 8), pad(e.get("release", "160"), 3),
                                                      pad(e.get("version", "01"), 2)))
    # Directory pairs: alternately [e, free, e, e] and [e, e, e]; the end marker last.
    layouts, i, alt = [], 0, 0
    while i < len(entries) or not layouts:
        take = 3 if alt % 2 else 3
        chunk = entries[i:i + take]
        i += take
        slots = [chunk[0], None] + chunk[1:] if alt % 2 == 0 and len(chunk) == 3 else list(chunk)
        layouts.append(slots)
        alt += 1
    if len(layouts[-1]) >= 4:
        layouts.append([])
    layouts[-1].append("END")

    blocks = {}
    next_block = [2]

    def take_block():
        b = next_block[0]
        next_block[0] += 1
        return b

    pair_blocks = [(take_block(), take_block()) for _ in layouts]
    if spec.get("shuffle_pairs") and len(pair_blocks) > 2:
        rest = pair_blocks[1:]
        rng.shuffle(rest)
        pair_blocks = [pair_blocks[0]] + rest  # the chain still starts at block 2

    chains = {}
    for e in entries:
        stream = entry_stream(e, order)
        count = len(stream) // DATA + 1
        numbers = [take_block() for _ in range(count)]
        for k, b in enumerate(numbers):
            piece = stream[k * DATA:(k + 1) * DATA]
            link = numbers[k + 1] if k + 1 < count else 0
            blocks[b] = pad(piece, DATA, b"\0") + word(link)
        chains[id(e)] = (numbers[0], numbers[-1])

    free = [take_block() for _ in range(spec.get("free_blocks", 0))]
    for k, b in enumerate(free):
        blocks[b] = b"\xEE" * DATA + word(free[k + 1] if k + 1 < len(free) else 0)

    index = [0] * 26
    for (first, _), slots in zip(pair_blocks, layouts):
        for s in slots:
            if isinstance(s, dict):
                c = pad(s["name"], 8)[0]
                if 65 <= c <= 90 and index[c - 65] == 0:
                    index[c - 65] = first

    for n, ((first, second), slots) in enumerate(zip(pair_blocks, layouts)):
        b1 = bytearray(BLOCK)
        b2 = bytearray(BLOCK)
        nxt = pair_blocks[n + 1][0] if n + 1 < len(pair_blocks) else 0
        b1[0:4] = word(len(slots))
        b1[4:8] = word(second)
        b1[508:512] = word(second)
        b2[508:512] = word(nxt)
        for k in range(4):
            s = slots[k] if k < len(slots) else None
            if s is None:
                b1[8 + 8 * k] = ord("-")
                continue
            if s == "END":
                b1[8 + 8 * k] = ord("\\")
                continue
            b1[8 + 8 * k:16 + 8 * k] = pad(s["name"], 8)
            b1[40 + 2 * k:42 + 2 * k] = pad(s.get("version", "01"), 2)
            b1[48 + 3 * k:51 + 3 * k] = pad(s.get("release", "160"), 3)
            b1[60 + 11 * k:71 + 11 * k] = pad(s.get("date", " 5-Jan-2006"), 11)
            b1[104 + 12 * k:116 + 12 * k] = pad(s.get("time", " 9:07:05.25"), 12)
            b1[152 + 25 * k:177 + 25 * k] = pad(s.get("machine", ""), 25)
            d = pad(s.get("description", ""), 48)
            b1[252 + 24 * k:276 + 24 * k] = d[:24]
            b2[4 + 24 * k:28 + 24 * k] = d[24:]
            first_b, last_b = chains[id(s)]
            for off, v in ((348, first_b), (364, last_b), (380, s.get("machine_number", 0)),
                           (396, s.get("second", 0)), (412, s.get("third", 0)), (428, s.get("kind", 0))):
                b1[off + 4 * k:off + 4 + 4 * k] = word(v)
            b1[444 + 4 * k:448 + 4 * k] = pad(s.get("subrev", "0420"), 4)
            b1[460 + 12 * k:472 + 12 * k] = b" " * 12
            b2[100 + 16 * k:116 + 16 * k] = pad(s.get("signature", ""), 16, b"\0")
            b2[164 + 8 * k:172 + 8 * k] = pad(s.get("tag", ""), 8)
        blocks[first] = bytes(b1)
        blocks[second] = bytes(b2)

    count = next_block[0] - 1
    head = bytearray(BLOCK)
    head[0:4] = word(count)
    head[4:8] = word(free[0] if free else -1)
    for k, v in enumerate(index):
        head[8 + 4 * k:12 + 4 * k] = word(v)
    head[112:116] = word(spec.get("release", 160))
    head[116:120] = b"DVDB"
    head[120:124] = word(spec.get("class", 1))
    head[124:128] = word(spec.get("owner", 7))
    head[128:136] = pad(spec.get("lock", ""), 8)
    head[136:140] = b"0602"
    head[144:148] = pad(spec.get("subrev", "0249"), 4)
    head[148:152] = word(spec.get("compression", 0))
    with open(path, "wb") as f:
        f.write(bytes(head))
        for b in range(2, count + 1):
            f.write(blocks.get(b, bytes(BLOCK)))


def walk(path):
    data = open(path, "rb").read()
    errors = []
    order = "B" if data[115] != 0 else "L"
    fmt = "<i" if order == "L" else ">i"

    def word_at(off):
        return struct.unpack(fmt, data[off:off + 4])[0]

    count = word_at(0)
    print("HEADER order=%s blocks=%d release=%d size=%d" % (order, count, word_at(112), len(data)))
    if data[116:120] != b"DVDB":
        errors.append("magic")
    if len(data) < count * BLOCK:
        errors.append("file shorter than its block count")
    index = [word_at(8 + 4 * k) for k in range(26)]

    def block(n):
        if n < 2 or n > count:
            raise ValueError("block %d outside 2..%d" % (n, count))
        return data[(n - 1) * BLOCK:n * BLOCK]

    def chain(first, length):
        out, b, pos, seen = b"", first, 0, 0
        while len(out) < length:
            blk = block(b)
            out += blk[:DATA]
            b = struct.unpack(fmt, blk[508:512])[0]
            seen += 1
            if seen > count:
                raise ValueError("chain loops")
        return out[:length]

    def read_entry(first):
        # Entry header, then sections up to the end marker.
        size = 36
        while True:
            stream = chain(first, size + 12)
            sec = stream[size:size + 12]
            if sec[0:1] == b"\\":
                return stream[:size + 12]
            n = struct.unpack(fmt, sec[8:12])[0]
            if n < 0:
                raise ValueError("negative section length")
            size += 12 + 4 * n

    pairs, order_keys, ends, pair_of = [], [], 0, {}
    b, guard, after_end = 2, 0, False
    chain_pairs = []
    while b:
        guard += 1
        if guard > count:
            errors.append("directory loops")
            break
        try:
            p1 = block(b)
        except ValueError as ex:
            errors.append(str(ex))
            break
        n = struct.unpack(fmt, p1[0:4])[0]
        second = struct.unpack(fmt, p1[4:8])[0]
        if n < 0 or n > 4:
            errors.append("pair %d slot count %d" % (b, n))
            break
        p2 = block(second) if second else bytes(BLOCK)
        chain_pairs.append(b)
        names = []
        for k in range(n):
            name = p1[8 + 8 * k:16 + 8 * k]
            names.append(name.split(b"\0")[0].decode("latin-1").replace(" ", "_") or "?")
            if name[0:1] == b"-":
                continue
            if after_end:
                errors.append("entry after the end marker in pair %d" % b)
            if name[0:1] == b"\\":
                ends += 1
                after_end = True
                continue
            rel = p1[48 + 3 * k:51 + 3 * k]
            ver = p1[40 + 2 * k:42 + 2 * k]
            key = (name, rel, ver)
            if order_keys and key <= order_keys[-1]:
                errors.append("order broken at %r" % (key,))
            order_keys.append(key)
            pair_of[key] = len(chain_pairs) - 1
            first = struct.unpack(fmt, p1[348 + 4 * k:352 + 4 * k])[0]
            kind = struct.unpack(fmt, p1[428 + 4 * k:432 + 4 * k])[0]
            try:
                stream = read_entry(first)
                if stream[0:8] != name or stream[8:10] != ver or stream[10:13] != rel:
                    errors.append("entry header of %r differs" % (key,))
                comments = ""
                if stream[36:44] == b"COMMENTS":
                    ln = struct.unpack(fmt, stream[48:52])[0]
                    comments = stream[52:52 + ln].decode("latin-1")
            except ValueError as ex:
                errors.append("entry %r: %s" % (key, ex))
                comments = "?"
            print("ENTRY %s %s %s kind=%d comments=%s" % (name.decode("latin-1").rstrip(), rel.decode("latin-1"),
                                                         ver.decode("latin-1"), kind, comments.replace(" ", "_")))
        print("PAIR %d %d %s" % (b, n, " ".join(names)))
        b = struct.unpack(fmt, (p2 if second else p1)[508:512])[0]
    if ends != 1:
        errors.append("%d end markers" % ends)
    # Every name must be found from where a search for its initial starts.
    position = {blk: i for i, blk in enumerate(chain_pairs)}
    for k, v in enumerate(index):
        if v and v not in position:
            errors.append("index %s names block %d outside the directory" % (chr(65 + k), v))
    for key, at in pair_of.items():
        c = key[0][0]
        start = 2
        if c >= 65:
            for k in range(min(c, 90) - 65, -1, -1):
                if index[k]:
                    start = index[k]
                    break
        if position.get(start, 10 ** 9) > at:
            errors.append("index: %r is before its search start" % (key,))
    for e in errors:
        print("ERROR " + e)
    print("OK" if not errors else "FAILED")
    return 0 if not errors else 1


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "write":
        with open(sys.argv[4]) as f:
            write(sys.argv[2], sys.argv[3], json.load(f))
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "walk":
        return walk(sys.argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
