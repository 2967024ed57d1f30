#!/usr/bin/env python3
"""Writes the seed corpus of the exporter page walk fuzz target (input format: see
exporter_page_walk_fuzz.cpp). Run from this folder; the output is committed."""
import os
import struct

WHOLE, START, START_ANNOUNCED, CHUNK, CHUNK_ODD, FOREIGN, UNKNOWN = 0, 6, 7, 8, 13, 14, 15
NEW_BLOCK, OTHER_BLOCK = 0x10, 0x20


def kind(what, variant=0, flags=0):
    return bytes([what | flags | variant << 6])


def netflow(t=0, length=37, count=3, extra=0, seed=1, variant=0):
    """A NetFlow payload: template length 6 + t, `count` records of `length` bytes
    (variant 1: 8 * count + 255 records; variant 2: lengths up to 2048)."""
    return variant, bytes([t]) + struct.pack("<H", length - 1) + bytes([count, extra, seed, 0])


def raw(n, seed=2, b22=0, b23=0, value1=0):
    """n (below 128) pattern bytes, bytes 22 and 23 (the template length) as given."""
    out = bytes([n, seed])
    if n >= 24:
        out += bytes([b22, b23])
    return 3, out + struct.pack("<I", value1)


def whole(payload, flags=0):
    return kind(WHOLE, payload[0], flags) + payload[1]


def start(payload, ident=0, meta=0, announced=None, flags=0):
    out = kind(START if announced is None else START_ANNOUNCED, payload[0], flags) + payload[1]
    out += bytes([ident, meta])
    if announced is not None:
        out += struct.pack("<I", announced)
    return out + bytes([9])


def chunk(size_byte, flags=0):
    return kind(CHUNK, 0, flags) + bytes([size_byte])


def page(records, source=0, tag=0):
    return bytes([source | tag << 2 | (len(records) - 1) << 3]) + b"".join(records)


def max_none():
    return bytes([0])


def max_small(extra):
    return bytes([1, extra])


def max_any(value):
    return bytes([3]) + struct.pack("<H", value - 300)


seeds = {
    "whole_events": max_none() + page([whole(netflow()), whole(netflow(count=0)), whole(raw(0))]),
    "recut_at_300": max_small(0) + page([whole(netflow(length=37, count=40)), whole(netflow(t=54, length=200, count=2))]),
    "recut_exact_fit": max_small(3) + page([whole(netflow(t=2, length=30, count=30, extra=3))]),
    "recut_large_records": max_any(1500) + page([whole(netflow(length=1400, count=9, variant=2))]),
    "recut_near_udp_limit": max_any(65535) + page([whole(netflow(length=2000, count=40, variant=2)),
                                                   whole(netflow(length=600, count=20, variant=2))]),
    "recut_past_udp": max_any(65535) + page([whole(netflow(t=10, length=2046, count=40, variant=2)),
                                             whole(netflow())]),
    "whole_past_udp": max_none() + page([whole(netflow(length=250, count=40, variant=1))]),
    "cannot_be_cut": max_small(10) + page([whole(raw(10))])
        + page([whole(raw(40, b22=0, b23=4, value1=0x10025))])
        + page([whole(raw(40, b22=0, b23=8, value1=0x10000))])
        + page([whole(raw(40, b22=0, b23=8, value1=0x50008))])
        + page([whole(netflow(length=290, count=1, variant=2))]),
    "extended_across_pages": max_small(60)
        + page([start(netflow(length=37, count=20), ident=1, meta=1), chunk(10)], source=0)
        + page([start(netflow(count=5), ident=2), chunk(3)], source=1)
        + page([chunk(8), chunk(0, NEW_BLOCK)], source=0)
        + page([chunk(255)], source=1)
        + page([chunk(255, OTHER_BLOCK)], source=0),
    "extended_zero_size": max_none() + page([start(raw(0)), chunk(0)]),
    "extended_bad_chunks": max_small(0)
        + page([start(netflow(count=10), ident=3, meta=2), chunk(4),
                kind(CHUNK_ODD, 1) + bytes([4]),              # another id: skipped
                kind(CHUNK_ODD, 2) + bytes([4, 0]),           # wrong offset: dropped
                chunk(255)])
        + page([start(netflow(count=10), ident=2), chunk(4), kind(CHUNK_ODD, 1) + bytes([4]), chunk(255)])
        + page([start(netflow(count=10), ident=0), chunk(4), kind(CHUNK_ODD, 3) + bytes([255, 7])], tag=1),
    "extended_announced_4g": max_none()
        + page([start(raw(100), announced=0xffffffff), chunk(5), chunk(5), chunk(255)]),
    "meta_refused": max_none() + page([start(netflow(), meta=3), whole(netflow())])
        + page([start(netflow(), meta=5), chunk(255)]) + page([start(netflow(), meta=6)]),
    "foreign_and_unknown": max_none()
        + page([kind(FOREIGN) + bytes([20]), kind(FOREIGN, 1) + bytes([0]), whole(netflow()),
                kind(UNKNOWN) + bytes([4]), whole(netflow())]),
    "restart_drops_event": max_none()
        + page([start(netflow(count=8), ident=1), chunk(5), start(netflow(count=2), ident=1), chunk(255)]),
    "empty_input": b"",
}

os.makedirs("corpus", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("corpus", name), "wb") as f:
        f.write(data)
