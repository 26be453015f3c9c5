#!/usr/bin/env python3
"""Embeds the two assembled boot loader images in a C++ source."""
import sys


def array(name, data):
    body = ",".join(f"0x{b:02x}" for b in data)
    return f"extern const unsigned char {name}[{len(data)}] = {{{body}}};\n"


def main(a_path, b_path, out_path):
    a = open(a_path, "rb").read()
    b = open(b_path, "rb").read()
    for path, data in ((a_path, a), (b_path, b)):
        if len(data) != 440:
            sys.exit(f"{path}: boot loader image is {len(data)} bytes, not 440")
    with open(out_path, "w") as f:
        f.write("// Generated from resources/mbr.asm; do not edit.\n")
        f.write(array("kPCMapBootImageA", a))
        f.write(array("kPCMapBootImageB", b))


if __name__ == "__main__":
    main(*sys.argv[1:4])
