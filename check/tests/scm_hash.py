#!/usr/bin/env python3
"""Oracle for the checker's table: for each key given in hex, prints the
key's hash (length plus the sum of its bytes taken as signed, in 32 bits,
read as unsigned) and its bucket of 199."""
import sys

for key in (bytes.fromhex(a) for a in sys.argv[1:]):
    h = len(key) + sum(b - 256 if b > 127 else b for b in key)
    h &= 0xFFFFFFFF
    print(h, h % 199)
