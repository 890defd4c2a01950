#!/usr/bin/env python3
"""Writes the seeds that hold binary bytes into corpus/<target>/.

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


# The command memory: arguments, each with its 0 byte, then an empty word.
def command_list(*words):
    return b"".join(w.encode() + b"\0" for w in words) + b"\0"


write("commandchannel", "switch-and-operand", command_list("-share", "/docs/report.txt"))
write("commandchannel", "close-ends-the-walk", command_list("-history", "-close", "-share", "x"))
write("commandchannel", "switch-at-the-end", command_list("-openweb"))
write("commandchannel", "korean-operand", command_list("-updateinfo", "문서/보고서.hwp", "-tomail", "a b"))
write("commandchannel", "older-message-behind", command_list("-shareinfo", "new") + b"-close\0old\0\0")
write("commandchannel", "no-end-in-block", b"-toblog" * 8)
write("commandchannel", "byte-order-mark", command_list("-share", "\ufeff/x.txt", "\ufeff"))
write("commandchannel", "bad-utf8", b"\xff\xfe\xc3\0-tocafe\0\xed\xa0\x80\0\0")


# The status protocol: texts as UTF-16LE units (asked path and reply one a
# line where a target reads both), and UTF-8 bytes for the conversions.
def u16(text):
    return text.encode("utf-16-le", "surrogatepass")


write("shellipc", "status-request", u16("/home/user/Nimbrel/a.txt|F"))
write("shellipc", "share-request", u16("/home/user/Nimbrel/공유/b.txt|S"))
write("shellipc", "reply-other-case", u16("/home/user/Nimbrel/A.txt\n/HOME/user/nimbrel/a.TXT|N"))
write("shellipc", "reply-without-answer", u16("/home/x\n/home/x|"))
write("shellipc", "root-list", u16("2|/home/user/Nimbrel|/mnt/data/동기화"))
write("shellipc", "empty-fields", u16("||a||b|S|"))
write("shellipc", "lone-surrogates", u16("/a\udc00b\ud800|F"))
write("shellipc", "astral", u16("/home/\U0001F4C1/c|F"))
write("shellipc", "utf8-korean", "/home/user/문서/😀.txt|F".encode())
write("shellipc", "utf8-broken", b"/a\xc3\x28\xe2\x82\xf0\x9f\x98\xed\xa0\x80\xc0\x80\xf8\x88\x80\x80\x80")


# The registry file: "key TAB name TAB type TAB data" lines.
write("registrystore", "installation",
      b"Software\\Velko\\Nimbrel\tInstallPath\tS\t/opt/nimbrel\n"
      b"Software\\Velko\\Nimbrel\tVersion\tD\t105\n"
      b"Software\\Velko\\Nimbrel\t\tS\tdefault value\n"
      b"Software\\Classes\\CLSID\\{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E50}\t\tK\t\n")
write("registrystore", "escapes",
      b"a\\\\b\\t\tname\\twith tab\tS\tline\\nbreak\\rand \\\\ slash\n"
      b"\\\\lead\\\\\\\\double\\\\\tx\tS\ty\n")
write("registrystore", "damaged-lines",
      b"NoTabs\n"
      b"Key\tbad escape\tS\t\\q\n"
      b"Key\ttoo big\tD\t4294967296\n"
      b"Key\tnegative\tD\t-1\n"
      b"Key\ttype\tX\t1\n"
      b"\t\tK\t\n"
      b"Key\tlast\tS\tcut short")
write("registrystore", "case-folded",
      b"Software\\VELKO\tName\tS\ta\n"
      b"software\\velko\tNAME\tS\tb\n"
      b"SOFTWARE\tn\tD\t 7\n")
write("registrystore", "empty", b"")


# Push-channel lines: ">" makes a request from its tokens, other lines
# arrive from the server.
def push_lines(*lines):
    return b"\n".join(lines) + b"\n"


write("pushlines", "subscription",
      push_lines(b">USER pc_cookie_dev  DK1 key disk disk_profile", b">PING", b"210 a b", b":S MSG HIST",
                 b"211 u1 n\\sick x y", b"200 me n p q", b"200", b"200"))
write("pushlines", "notifications",
      push_lines(b":u@c SET NICKNAME new\\sname", b":S NMSG 12 from text of it", b":S DELNMSG 1 2 3",
                 b":S JOIN 3 nick a b true", b":u@c PERM a b\\s c", b":u@c REPORT a b c d e f",
                 b":S PART 4", b":S KICK a reason", b":S SYSMSG hello world", b":S EOEH", b":S UNKNOWN x",
                 b":", b": ", b":S"))
write("pushlines", "requests-and-errors",
      push_lines(b">GET key", b">WHO name", b">SET key v1 v2", b">KICK name TRUE", b">DELNMSG 1 2",
                 b">PERM a b", b">REPORT a b", b">MSG a b c", b">MSG a\\nb c d", b"503", b"200 key v1 v2",
                 b"211 u n x y", b"200", b"511", b"500", b"200", b"200", b"200", b"200"))
write("pushlines", "masked-ids", b"pc_secret_dev said pc_a_b_c:PC_x@y,pc_ z secret ")
write("pushlines", "numbers", b"\x7f\xff\xff\xff -2147483649 +2147483648 00012")


write("installersignature", "empty", b"")
write("installersignature", "script", b"#!/bin/sh\necho installing\n")
write("installersignature", "trailer-shaped",
      pattern(3, 300) + b"NBSIG1" + pattern(4, 32) + pattern(5, 64) + struct.pack("<I", 106))


write("configstore", "hosts",
      "Server=disk.example\nSyncServer = sync.example \r\n# Hidden=1\n   #Also=2\n=orphan\nNoEquals\n"
      "Url=a=b\nServer=서버.example\nLast=x".encode())
write("configstore", "bom-and-blanks", b"\xef\xbb\xbfLogLevel=0\n\n\t \n\x00=\x00\n\xff\xfe=\xc3\n")


write("versions", "ordered", b"1.0.0.105\n1.0.0.99\n1.2")
write("versions", "lenient", b"1.x.3\n1.0.3\n\n")
write("versions", "out-of-range", b"99999999999.1\n-1.2\n+3.0.0.0.7")
write("versions", "numbers", struct.pack("<IIII", 1, 0, 0, 105) + b"\x03")


write("guid", "upper", b"{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E50}")
write("guid", "lower", b"{5b1e2a74-0d9c-4f3b-a8e6-31c47d901e54}")
write("guid", "unbraced", b"5B1E2A74-0D9C-4F3B-A8E6-31C47D901E50")
write("guid", "one-too-long", b"{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E500}")
write("guid", "utf16", u16("{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E51}"))


# Transfer channel: exchanges cut at "~~~~", each a flags byte (kind in bits
# 0-1, close after in bit 2, sent ahead in bit 3, piece size index in bits
# 4-7) and the bytes the server sends.
def exchange(kind, data, close=False, ahead=False, piece=15):
    return bytes([kind | (4 if close else 0) | (8 if ahead else 0) | piece << 4]) + data


def answer(body, *headers, status=b"200 OK"):
    head = b"HTTP/1.1 " + status + b"\r\n" + b"".join(h + b"\r\n" for h in headers)
    return head + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body


def chunked(*chunks, status=b"200 OK"):
    body = b"".join(b"%x\r\n" % len(c) + c + b"\r\n" for c in chunks) + b"0\r\n\r\n"
    return b"HTTP/1.1 " + status + b"\r\nTransfer-Encoding: chunked\r\n\r\n" + body


def transfers(*exchanges):
    return b"~~~~".join(exchanges)


write("transferchannel", "kept-connection",
      transfers(exchange(0, answer(b"down", b"X-CODE: 200")), exchange(2, answer(b"", b"X-CODE: 200")),
                exchange(1, answer(pattern(7, 9000), b"X-CODE: 200"), piece=6)))
write("transferchannel", "chunked-in-pieces",
      transfers(exchange(1, chunked(b"abc", pattern(2, 5000), b"z"), piece=2), exchange(0, chunked(b"next"))))
write("transferchannel", "until-close",
      transfers(exchange(0, b"HTTP/1.0 200 OK\r\n\r\n" + pattern(3, 3000), close=True), exchange(0, answer(b"x"))))
write("transferchannel", "interim-and-early-answer",
      transfers(exchange(3, b"HTTP/1.1 100 Continue\r\n\r\n" + answer(b"", b"X-CODE: 507", status=b"507 Full")),
                exchange(0, answer(b"after"))))
write("transferchannel", "sent-ahead",
      transfers(exchange(0, answer(b"first")), exchange(0, answer(b"forged"), ahead=True),
                exchange(0, answer(b"real"))))
write("transferchannel", "cookies",
      transfers(exchange(0, answer(b"c", b"Set-Cookie: a=1; Path=/", b"Set-Cookie: odd=x\ry", b"Set-Cookie: b=2")),
                exchange(2, answer(b"d", *[b"Set-Cookie: c%d=v" % i for i in range(60)]))))
write("transferchannel", "closed-unanswered",
      transfers(exchange(0, answer(b"k")), exchange(2, b"", close=True), exchange(0, b"", close=True)))
# An answer, then one sent twice whose second copy Nagle's algorithm holds
# back until the next request: it arrives after that request went out.
first = answer(b"", b"X: " + b"p" * 21)  # 64 bytes: one piece
write("transferchannel", "stray-answer-in-flight",
      transfers(exchange(0, first, piece=7), exchange(0, first + answer(b"stray"), piece=7), exchange(0, b"", piece=7)))
write("transferchannel", "malformed",
      transfers(exchange(0, b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"),
                exchange(0, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
                exchange(0, b"HTTP/1.1 200 OK\r\nno colon\r\n\r\n"), exchange(0, b"garbage\r\n\r\n")))


# Push framing: a piece-size seed byte, then the stream.
write("pipwellframing", "lines-in-pieces", b"\x07" + b":S MSG SYNC H DAV\n210 a b\n  :S SYSMSG  hi \r\n")
write("pipwellframing", "over-long",
      b"\x2a" + b":S MSG SYNC H " + b"x" * 1009 + b":evil MSG NOTI 777\n:S SYSMSG " + b"k" * 1012 + b"\n")
write("pipwellframing", "nul-and-unended", b"\x01" + b":S SYSMSG a\0b\n\0\n:S MSG q w e")
