#!/usr/bin/env python3
"""Writes FAT code page files (".codepage", ".codepage.gz").

The mappings are read at build time from the C library's iconv (through
ctypes) and, for code page 720, which glibc lacks, from python3's codecs.
Each file carries a decode program (bytes to Unicode), an encode program
(Unicode to bytes) and the lookup tables they index:

  single-byte pages: a 16-bit decode table indexed by the byte and an 8-bit
    encode table indexed by (code point - first code point);
  double-byte pages: a 16-bit table of single bytes, the lead-byte ranges
    ending in "need more", a 16-bit pair table indexed by
    (lead * 256 + trail - base) and a 16-bit encode table.

Both programs start with a fast path for the run of bytes from 0 that map
to themselves (0x00-0x7F on most pages, 0x00-0x24 on 864).

usage: generate.py --page N --output FILE [--byte-order little|big] [--plain]
       generate.py --page N --output PREFIX --all-forms
         (PREFIX-little.codepage, PREFIX-big.codepage and their .gz twins)
"""
import argparse
import codecs
import ctypes
import ctypes.util
import errno
import gzip
import struct
import sys

MAGIC = 0x43504745
BIAS = 2          # entry number of the first lookup table
PYTHON_ONLY = {720}


# ---- mapping sources ---------------------------------------------------------

class _Iconv:
    """One iconv descriptor of the C library."""

    _libc = None

    def __init__(self, to_code, from_code):
        if _Iconv._libc is None:
            libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
            libc.iconv_open.restype = ctypes.c_void_p
            libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
            libc.iconv.restype = ctypes.c_size_t
            libc.iconv.argtypes = [ctypes.c_void_p,
                                   ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                                   ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
            libc.iconv_close.argtypes = [ctypes.c_void_p]
            _Iconv._libc = libc
        self.libc = _Iconv._libc
        self.cd = self.libc.iconv_open(to_code.encode(), from_code.encode())
        if self.cd is None or self.cd == ctypes.c_void_p(-1).value:
            raise SystemExit("iconv cannot convert from %s to %s" % (from_code, to_code))
        self.out = ctypes.create_string_buffer(64)

    def convert(self, data):
        """(errno or 0, input bytes left, output bytes)."""
        libc = self.libc
        libc.iconv(self.cd, None, None, None, None)
        inp = ctypes.c_char_p(data)
        inleft = ctypes.c_size_t(len(data))
        outp = ctypes.cast(self.out, ctypes.c_char_p)
        outleft = ctypes.c_size_t(len(self.out))
        r = libc.iconv(self.cd, ctypes.byref(inp), ctypes.byref(inleft),
                       ctypes.byref(outp), ctypes.byref(outleft))
        err = ctypes.get_errno() if r == ctypes.c_size_t(-1).value else 0
        if err == 0:
            libc.iconv(self.cd, None, None, ctypes.byref(outp), ctypes.byref(outleft))
        return err, inleft.value, self.out.raw[:len(self.out) - outleft.value]


def iconv_mapping(page):
    """(decode {byte or lead*256+trail: code point}, leads, encode {code point: value})."""
    name = "CP%d" % page
    dec = _Iconv("UTF-32LE", name)
    enc = _Iconv(name, "UTF-32LE")
    decode, leads = {}, []
    for b in range(256):
        err, left, out = dec.convert(bytes([b]))
        if err == 0 and left == 0 and len(out) == 4:
            decode[b] = int.from_bytes(out, "little")
        elif err == errno.EINVAL:
            leads.append(b)
    for lead in leads:
        for trail in range(256):
            err, left, out = dec.convert(bytes([lead, trail]))
            if err == 0 and left == 0 and len(out) == 4:
                decode[lead * 256 + trail] = int.from_bytes(out, "little")
    top = 0x10000 if max(decode.values()) < 0x10000 else 0x110000
    encode = {}
    for u in range(top):
        if 0xD800 <= u < 0xE000:
            continue
        err, left, out = enc.convert(u.to_bytes(4, "little"))
        if err == 0 and left == 0 and 1 <= len(out) <= 2:
            encode[u] = int.from_bytes(out, "big")
    return decode, leads, encode


def python_mapping(page):
    name = "cp%d" % page
    codecs.lookup(name)
    decode, encode = {}, {}
    for b in range(256):
        try:
            text = bytes([b]).decode(name)
        except UnicodeDecodeError:
            continue
        if len(text) == 1:
            decode[b] = ord(text)
    for u in range(0x10000):
        if 0xD800 <= u < 0xE000:
            continue
        try:
            out = chr(u).encode(name)
        except UnicodeEncodeError:
            continue
        if len(out) == 1:
            encode[u] = out[0]
    return decode, [], encode


# ---- programs ------------------------------------------------------------------

def op12(base, value):
    """An instruction with an operand inline (low 12 bits) or in the next word."""
    return [base | value] if 0 < value < 0x1000 else [base, value]


EMIT_ALWAYS, EMIT_IF_NONZERO, EMIT_IF_NEGATIVE = 0x7000, 0x7020, 0x7040
FAIL_ALWAYS, FAIL_IF_NONZERO = 0x7100, 0x7120
MORE_IF_ZERO = 0x7210
TABLE8, TABLE16, TABLE32 = 0x6000, 0x6100, 0x6200
RANGE16 = 0xA000
BRANCH_IF_NOT_NEGATIVE = 0x3500    # relative, 8-bit offset


def fast_limit(decode):
    limit = 0
    while limit < 0x80 and decode.get(limit) == limit:
        limit += 1
    return limit


def lead_ranges(leads):
    ranges = []
    for b in leads:
        if ranges and ranges[-1][1] == b - 1:
            ranges[-1][1] = b
        else:
            ranges.append([b, b])
    return ranges


def build(page, decode, leads, encode):
    """Answers (decode program, encode program, [tables as (width, values)])."""
    limit = fast_limit(decode)
    fast = (op12(0x1000, limit) + [EMIT_IF_NEGATIVE]) if limit else []
    tables = []

    def table(width, values):
        tables.append((width, values))
        return len(tables)          # the table number the instructions use

    singles = [decode.get(b, 0) for b in range(256)]
    wide = max(singles) > 0xFFFF
    t_single = table(32 if wide else 16, singles)
    load_single = [(TABLE32 if wide else TABLE16) | t_single]

    if not leads:
        d = fast + load_single + [EMIT_IF_NONZERO, FAIL_ALWAYS]
    else:
        pairs = [k for k in decode if k >= 0x100]
        base = leads[0] * 256
        size = (leads[-1] + 1) * 256 - base
        pair_values = [decode.get(base + i, 0) for i in range(size)]
        pwide = max(pair_values) > 0xFFFF
        t_pair = table(32 if pwide else 16, pair_values)
        assert pairs
        single = []
        for lo, hi in lead_ranges(leads):
            single += [RANGE16, lo, hi, MORE_IF_ZERO]
        single += load_single + [EMIT_IF_NONZERO, FAIL_ALWAYS]
        pair = op12(0x8000, base) + [(TABLE32 if pwide else TABLE16) | t_pair, EMIT_IF_NONZERO, FAIL_ALWAYS]
        assert len(single) < 0x80
        d = fast + op12(0x1000, 0x100) + [BRANCH_IF_NOT_NEGATIVE | len(single)] + single + pair

    slow = sorted(u for u in encode if u >= limit)
    e = list(fast)
    if slow:
        lo, hi = slow[0], slow[-1]
        values = [encode.get(lo + i, 0) for i in range(hi - lo + 1)]
        width = 8 if max(values) < 0x100 else 16
        if hi > 0xFFFF:
            raise SystemExit("code points above U+FFFF are not encoded")
        t_enc = table(width, values)
        e += [RANGE16, lo, hi, FAIL_IF_NONZERO]
        if lo:
            e += op12(0x8000, lo)
        e += [(TABLE8 if width == 8 else TABLE16) | t_enc, EMIT_IF_NONZERO]
    e += [FAIL_ALWAYS]
    return d, e, tables


# ---- the file ------------------------------------------------------------------

def write_file(page, name, programs, tables, big_endian):
    order = ">" if big_endian else "<"
    n = len(programs) + len(tables)
    assert len(programs) == BIAS
    blobs = []
    for words in programs:
        blob = struct.pack(order + "IH", 1, len(words))
        blob += b"".join(struct.pack(order + "H", w) for w in words)
        blobs.append(blob)
    for width, values in tables:
        code = {8: "B", 16: "H", 32: "I"}[width]
        blobs.append(struct.pack(order + "%d%s" % (len(values), code), *values))
    offsets, pos = [], 152 + 4 * n
    for blob in blobs:
        pos = (pos + 3) & ~3
        offsets.append(pos)
        pos += len(blob)
    header = struct.pack(order + "III", MAGIC, 1, page)
    header += name.encode("ascii").ljust(128, b"\0")[:127] + b"\0"
    header += b"\0" * 8
    header += struct.pack(order + "HH", BIAS, n)
    header += b"".join(struct.pack(order + "I", o) for o in offsets)
    data = bytearray(header)
    for off, blob in zip(offsets, blobs):
        data += b"\0" * (off - len(data))
        data += blob
    return bytes(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--page", type=int, required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--byte-order", choices=("little", "big"), default="little")
    ap.add_argument("--plain", action="store_true", help="write the file uncompressed")
    ap.add_argument("--all-forms", action="store_true",
                    help="write both byte orders, plain and compressed, beside PREFIX")
    args = ap.parse_args()

    if args.page in PYTHON_ONLY:
        decode, leads, encode = python_mapping(args.page)
    else:
        decode, leads, encode = iconv_mapping(args.page)
    if not decode:
        raise SystemExit("no mapping for code page %d" % args.page)
    d, e, tables = build(args.page, decode, leads, encode)
    if args.all_forms:
        forms = [("%s-%s.codepage%s" % (args.output, order, ".gz" if gz else ""), order == "big", gz)
                 for order in ("little", "big") for gz in (False, True)]
    else:
        forms = [(args.output, args.byte_order == "big", not args.plain)]
    for path, big, compressed in forms:
        data = write_file(args.page, "CP%d" % args.page, [d, e], tables, big)
        if compressed:
            # No name and no time stamp in the header (as gzip -n), so builds
            # are reproducible.
            data = gzip.compress(data, compresslevel=9, mtime=0)
        if len(data) > 0x100000:
            raise SystemExit("code page %d does not fit in 1 MiB" % args.page)
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
