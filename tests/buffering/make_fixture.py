#!/usr/bin/env python3
"""Writes a file of a format whose own tool is not installed here, holding the bytes of a file.

    make_fixture.py macho TEXT OUT   a 64-bit x86 Mach-O executable whose text section is TEXT:
                                     one __TEXT segment with one __text section and a thread
                                     command entering it, enough to read as a whole program
    make_fixture.py rpm TEXT OUT     an rpm package: its lead, empty signature and header
                                     structures, and a gzip-compressed cpio payload holding TEXT
"""
import gzip
import struct
import sys


def macho(text):
    segment_size = 72 + 80  # segment_command_64 and one section_64
    thread_size = 16 + 21 * 8  # x86_THREAD_STATE64
    start = 32 + segment_size + thread_size
    base = 0x100000000
    header = struct.pack("<IiiIIIII", 0xFEEDFACF, 0x01000007, 3, 2, 2,
                         segment_size + thread_size, 0, 0)
    segment = struct.pack("<II16sQQQQiiII", 0x19, segment_size, b"__TEXT", base,
                          0x1000 + len(text), 0, start + len(text), 5, 5, 1, 0)
    section = struct.pack("<16s16sQQIIIIIIII", b"__text", b"__TEXT", base + start, len(text),
                          start, 0, 0, 0, 0x80000400, 0, 0, 0)
    state = [0] * 21
    state[16] = base + start  # rip
    thread = struct.pack("<IIII", 0x5, thread_size, 4, 42) + struct.pack("<21Q", *state)
    return header + segment + section + thread + text


def cpio_entry(name, data, mode):
    name = name.encode() + b"\0"
    fields = [1, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0]
    head = b"070701" + b"".join(b"%08X" % f for f in fields) + name
    head += b"\0" * (-len(head) % 4)
    return head + data + b"\0" * (-len(data) % 4)


def rpm(text):
    lead = struct.pack(">4sBBhh66shh16s", b"\xed\xab\xee\xdb", 3, 0, 0, 1, b"vendrel-test-1-1",
                       1, 5, b"")
    empty_header = b"\x8e\xad\xe8\x01" + b"\0" * 4 + struct.pack(">II", 0, 0)
    cpio = cpio_entry("./payload.txt", text, 0o100644) + cpio_entry("TRAILER!!!", b"", 0)
    return lead + empty_header + empty_header + gzip.compress(cpio)


kind, source, target = sys.argv[1:4]
with open(source, "rb") as f:
    made = {"macho": macho, "rpm": rpm}[kind](f.read())
with open(target, "wb") as f:
    f.write(made)
