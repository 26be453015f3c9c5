#!/usr/bin/env python3
"""Embeds the assembled FAT boot program (exactly 83 bytes) in a C++ source."""
import sys


def main(bin_path, out_path):
    data = open(bin_path, "rb").read()
    if len(data) != 83:
        sys.exit(f"{bin_path}: boot program is {len(data)} bytes, not 83")
    body = ",".join(f"0x{b:02x}" for b in data)
    with open(out_path, "w") as f:
        f.write("// Generated from libfat/boot-program.asm; do not edit.\n")
        f.write(f"extern const unsigned char kFATBootProgram[83] = {{{body}}};\n")


if __name__ == "__main__":
    main(*sys.argv[1:3])
