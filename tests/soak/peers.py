"""The internet side of the soak lab, run inside its namespace:

    peers.py ADDR[,ADDR...] DNS_ADDR

On every ADDR: TCP 7000 echoes, TCP 7010 sends the number of bytes named
by the first 8 bytes it reads (big-endian) and closes, UDP 7001 echoes.
On DNS_ADDR, UDP 53 answers every query with the crafted answer chosen by
the high byte of its id (dns_answer below); ids 0xFFxx are never
answered. Ends on SIGTERM.
"""

import select
import signal
import socket
import struct
import sys
import threading

BULK_CHUNK = b"z" * 65536


def _echo(conn):
    with conn:
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)
        except OSError:
            pass


def _bulk(conn):
    with conn:
        try:
            conn.settimeout(30)
            head = b""
            while len(head) < 8:
                chunk = conn.recv(8 - len(head))
                if not chunk:
                    return
                head += chunk
            left = struct.unpack("!Q", head)[0]
            while left > 0:
                n = conn.send(BULK_CHUNK[:min(left, len(BULK_CHUNK))])
                left -= n
        except OSError:
            pass


def _accept_loop(sock, handler):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def _name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def _a(owner, ip, rdlen=4):
    rdata = socket.inet_aton(ip)
    rdata = (rdata + b"\x00" * 4)[:rdlen]
    return owner + struct.pack("!HHIH", 1, 1, 60, rdlen) + rdata


def dns_answer(query):
    """The crafted answer to one query; None sends nothing."""
    if len(query) < 12:
        return None
    qid = struct.unpack("!H", query[:2])[0]
    case = qid >> 8
    # the question as asked: header, name, type, class
    end = 12
    while end < len(query) and query[end] != 0:
        end += query[end] + 1
    question = query[12:end + 5]
    ptr = b"\xc0\x0c"
    hdr = lambda flags, qd, an: struct.pack("!HHHHHH", qid, flags, qd, an, 0, 0)  # noqa: E731
    if case == 0x01:    # valid: one A record
        return hdr(0x8180, 1, 1) + question + _a(ptr, "203.0.113.50")
    if case == 0x02:    # cut inside its only record
        return (hdr(0x8180, 1, 1) + question + _a(ptr, "203.0.113.61"))[:-3]
    if case == 0x03:    # an A record of 5 bytes, then a valid one
        return (hdr(0x8180, 1, 2) + question + _a(ptr, "203.0.113.62", rdlen=5)
                + _a(ptr, "203.0.113.51"))
    if case == 0x04:    # more answers announced than present
        return hdr(0x8180, 1, 3) + question + _a(ptr, "203.0.113.63")
    if case == 0x05:    # the query flag instead of the answer flag
        return hdr(0x0100, 1, 1) + question + _a(ptr, "203.0.113.64")
    if case == 0x06:    # no question
        return hdr(0x8180, 0, 1) + _a(_name("game.tavuro.example"), "203.0.113.65")
    if case == 0x07:    # an owner name that points at itself
        return hdr(0x8180, 1, 1) + question + _a(b"\xc0" + bytes([12 + len(question)]),
                                                   "203.0.113.66")
    if case == 0x08:    # header only
        return hdr(0x8180, 1, 1)
    if case == 0x09:    # a label running past the end
        return hdr(0x8180, 1, 1) + question + b"\x3f" + b"a" * 10
    if case == 0x0A:    # nothing at all
        return b""
    return None


def main():
    addrs = sys.argv[1].split(",")
    dns_addr = sys.argv[2]
    for ip in addrs:
        for port, handler in ((7000, _echo), (7010, _bulk)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((ip, port))
            s.listen(512)
            threading.Thread(target=_accept_loop, args=(s, handler), daemon=True).start()
    udps = []
    for ip in addrs:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
        u.bind((ip, 7001))
        udps.append(u)
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind((dns_addr, 53))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select(udps + [dns], [], [])
        for s in ready:
            data, peer = s.recvfrom(65535)
            if s is dns:
                ans = dns_answer(data)
                if ans is not None:
                    s.sendto(ans, peer)
            else:
                s.sendto(data, peer)


if __name__ == "__main__":
    main()
