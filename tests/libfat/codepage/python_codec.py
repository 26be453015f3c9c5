#!/usr/bin/env python3
"""Prints python3's own mapping of a code page, one line per entry:
"D <bytes> <code point>" for every byte, and every pair of a double-byte
page, that decodes to one character, and, with --encode, "E <code point>
<bytes>" for every BMP character that encodes (hexadecimal)."""
import sys

page = int(sys.argv[1])
name = "cp%d" % page
double = page in (932, 936, 949, 950)
out = []
keys = list(range(256))
if double:
    keys += [lead * 256 + trail for lead in range(0x81, 0x100) for trail in range(256)]
for key in keys:
    data = bytes([key]) if key < 256 else bytes([key >> 8, key & 255])
    try:
        text = data.decode(name)
    except UnicodeDecodeError:
        continue
    if len(text) == 1:
        out.append("D %x %x" % (key, ord(text)))
if "--encode" in sys.argv:
    for u in range(0x10000):
        if 0xD800 <= u < 0xE000:
            continue
        try:
            data = chr(u).encode(name)
        except UnicodeEncodeError:
            continue
        out.append("E %x %s" % (u, data.hex()))
sys.stdout.write("\n".join(out) + "\n")
