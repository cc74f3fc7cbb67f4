#!/usr/bin/env python3
"""Writes ZIP archives for tests, including ones no ordinary tool would make.

Usage: make_zip.py OUT.zip ENTRY...

Each ENTRY is METHOD:KIND:SIZE:NAME (the name is taken verbatim and may hold any character):
  METHOD  store, deflate, deflate64, bzip2, lzma, xz or zstd
  KIND    file (SIZE bytes of the pattern bytes(range(251)) repeated), dir, symlink (to
          /etc/passwd), encrypted (a file marked as encrypted), liar (a file whose headers
          claim 1 byte)
Deflate64 data is written as stored deflate blocks, which are valid Deflate64 streams too.
"""
import bz2
import lzma
import struct
import subprocess
import sys
import zipfile
import zlib

METHODS = {"store": 0, "deflate": 8, "deflate64": 9, "bzip2": 12, "lzma": 14, "xz": 95, "zstd": 93}


def pattern(size):
    block = bytes(range(251))
    return (block * (size // len(block) + 1))[:size]


def compress(method, data):
    if method == "store":
        return data
    if method in ("deflate", "deflate64"):
        level = 0 if method == "deflate64" else 6
        c = zlib.compressobj(level, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == "bzip2":
        return bz2.compress(data)
    if method == "lzma":
        c = zipfile.LZMACompressor()
        return c.compress(data) + c.flush()
    if method == "xz":
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    if method == "zstd":
        return subprocess.run(["zstd", "-q", "-c"], input=data, check=True,
                              stdout=subprocess.PIPE).stdout
    raise SystemExit("unknown method " + method)


def main():
    out, entries = sys.argv[1], sys.argv[2:]
    blob, directory = b"", b""
    for spec in entries:
        method, kind, size, name = spec.split(":", 3)
        raw_name = name.encode()
        data = b""
        mode = 0o100644
        flags = 0x800  # names are UTF-8
        if kind in ("file", "encrypted", "liar"):
            data = pattern(int(size))
        elif kind == "dir":
            mode = 0o40755
        elif kind == "symlink":
            data, mode = b"/etc/passwd", 0o120777
        if kind == "encrypted":
            flags |= 0x1
        if method == "lzma":
            flags |= 0x2  # the stream ends with a marker
        packed = compress(method, data)
        crc = zlib.crc32(data)
        usize = 1 if kind == "liar" else len(data)
        csize = len(packed)
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, flags, METHODS[method], 0, 0x21,
                             crc, csize, usize, len(raw_name), 0)
        offset = len(blob)
        blob += header + raw_name + packed
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 63, 63, flags,
                                 METHODS[method], 0, 0x21, crc, csize, usize, len(raw_name), 0,
                                 0, 0, 0, (mode << 16), offset) + raw_name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(directory),
                      len(blob), 0)
    with open(out, "wb") as f:
        f.write(blob + directory + end)


if __name__ == "__main__":
    main()
