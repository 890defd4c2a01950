#!/usr/bin/env python3
"""Writes the binary seeds of the delta-engine targets into corpus/.

The blocks named here are those the targets build with
fuzz::patternBytes(); rerun after changing either side.
"""
import hashlib
import os
import struct

BLOCK = 1024
HERE = os.path.dirname(os.path.abspath(__file__))


def pattern(seed, size):
    out = bytearray(size)
    x = seed
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def weak(block):
    a = b = 0
    for byte in block:
        a = (a + (byte - 256 if byte > 127 else byte)) & 0xFFFFFFFF
        b = (b + a) & 0xFFFFFFFF
    return (b & 0xFFFF) << 16 | (a & 0xFFFF)


def entry(block):
    return struct.pack(">I", weak(block)) + hashlib.sha1(block).digest()


def signature(entries):
    return b"\x71\x04\x00" + struct.pack(">I", len(entries)) + b"".join(entries)


def copy(index):
    return struct.pack(">I", 0x800000 | index)[1:]


def literal(data):
    return struct.pack(">I", len(data))[1:] + data


def delta(ops, count=None):
    payload = b"".join(ops)
    return b"\x81\x04\x00" + struct.pack(">II", len(ops) if count is None else count, len(payload)) + payload


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


basis = pattern(1, 3 * BLOCK + 200)
blocks = [entry(basis[i * BLOCK:(i + 1) * BLOCK]) for i in range(3)]
write("rsyncsignature", "true-basis", signature(blocks))
write("rsyncsignature", "reordered-and-repeated", signature([blocks[2], blocks[0], blocks[2], blocks[1]]))
write("rsyncsignature", "weak-only-match", signature([blocks[0][:4] + bytes(20), blocks[1]]))
write("rsyncsignature", "unrelated", signature([entry(pattern(9, BLOCK))]))

basis = pattern(1, 3 * BLOCK + 500)
write("rsyncdelta", "whole-blocks", delta([copy(0), copy(1), copy(2)]))
write("rsyncdelta", "mixed", delta([copy(1), literal(pattern(4, 40)), copy(0), literal(b"end")]))
write("rsyncdelta", "literal-only", delta([literal(b"hello, world\n")]))
write("rsyncdelta", "partial-last-block", delta([copy(3)]))
write("rsyncdelta", "literal-cut-short", delta([struct.pack(">I", 100)[1:] + b"0123456789"]))
write("rsyncdelta", "count-beyond-operations", delta([copy(0)], count=2))
