#!/usr/bin/env python3
"""Writes the seed corpus of the reply reader fuzz target (input format: see
reply_reader_fuzz.cpp). Run from this folder; the output is committed."""
import os

ACK, HELO, PONG, NESTED = 0, 1, 2, 3


def stream(data, pieces=()):
    return bytes([len(pieces) << 1]) + bytes(pieces) + data


def replies(descriptions, pieces=()):
    return bytes([len(pieces) << 1 | 1]) + bytes(pieces) + b"".join(descriptions)


def fixstr(s):
    return bytes([0xa0 | len(s)]) + s


ack = b"\x81" + fixstr(b"ack") + fixstr(b"c2VlZCBjaHVuayBpZA==")
helo = (b"\x92" + fixstr(b"HELO") + b"\x83" + fixstr(b"nonce") + b"\xc4\x04abcd" + fixstr(b"auth")
        + fixstr(b"") + fixstr(b"keepalive") + b"\xc3")
pong = b"\x95" + fixstr(b"PONG") + b"\xc3" + fixstr(b"") + fixstr(b"receiver") + b"\xda\x00\x04" + b"dddd"

seeds = {
    "ack_whole": stream(ack),
    "ack_byte_by_byte": stream(ack, [1] * len(ack)),
    "helo_then_pong_split": stream(helo + pong, [3, 0, 17, 1, 200]),
    "two_acks_one_read": stream(ack + ack, [len(ack) + 5]),
    "truncated_ack": stream(ack[:-3]),
    "never_used_byte": stream(ack + b"\xc1" + ack, [len(ack) + 1]),
    "declared_huge_string": stream(b"\xdb\xff\xff\xff\xff", [2]),
    "declared_huge_map": stream(b"\xdf\x7f\xff\xff\xff\x00", [1, 1, 1]),
    "too_deep": stream(b"\x91" * 20 + b"\xc0"),
    "reply_at_largest": stream(b"\xc6\x00\x00\xff\xfb" + b"x" * 0xfffb, [192, 255, 255]),
    "reply_past_largest": stream(b"\xc6\x00\x00\xff\xfc" + b"x" * 100),
    "replies_of_each_kind": replies([bytes([ACK, 20]), bytes([HELO | 4, 16, 0]), bytes([PONG, 0, 8]),
                                     bytes([NESTED | 0xe0, 11, 200]), bytes([ACK | 4, 0])], [1, 2, 3, 5, 8, 13]),
    "replies_long_strings": replies([bytes([ACK, 255]), bytes([HELO, 255, 255]), bytes([PONG, 255, 250])],
                                    [255, 192, 7]),
}

os.makedirs("corpus", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("corpus", name), "wb") as f:
        f.write(data)
