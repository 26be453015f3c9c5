#!/usr/bin/env python3
"""Turns partition-types.tsv into partitionTypeInfo.plist (XML)."""
import plistlib
import sys


def main(src, dst):
    info = {"displayNames": {}, "pcTypes": {}, "gptTypes": {}, "appleTypes": {}, "pcCHSTypes": {}}
    seen_codes, seen_guids, seen_types = {}, {}, set()
    with open(src, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) != 8:
                sys.exit(f"{src}:{number}: expected 8 columns, got {len(cols)}")
            name, display, mbr, guid, apple, chs = cols[:6]
            if name in seen_types:
                sys.exit(f"{src}:{number}: type {name} listed twice")
            seen_types.add(name)
            info["displayNames"][name] = display
            if mbr != "-":
                code = int(mbr, 16)
                if not 0 <= code < 256:
                    sys.exit(f"{src}:{number}: MBR code {mbr} out of range")
                if code in seen_codes:
                    sys.exit(f"{src}:{number}: MBR code {mbr} already names {seen_codes[code]}")
                seen_codes[code] = name
                info["pcTypes"][f"{code:02x}"] = name
                if chs == "yes":
                    info["pcCHSTypes"][f"{code:02x}"] = True
            elif chs == "yes":
                sys.exit(f"{src}:{number}: CHS flag without an MBR code")
            if guid != "-":
                guid = guid.upper()
                if guid in seen_guids:
                    sys.exit(f"{src}:{number}: GUID {guid} already names {seen_guids[guid]}")
                seen_guids[guid] = name
                info["gptTypes"][guid] = name
            if apple == "yes":
                info["appleTypes"][name] = True
    with open(dst, "wb") as f:
        plistlib.dump(info, f, fmt=plistlib.FMT_XML, sort_keys=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
