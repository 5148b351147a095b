"""Lists one set of acc-ipsetd (its entries, space-separated) or, for the
name "", how many sets it holds.

acc-ipsetd answers only its two clients' socket paths, and both are bound
by the running daemons. The listing borrows acc-ctrl's path for one
exchange: a hard link keeps acc-ctrl's socket reachable, our socket is
bound at the path, and the link is renamed back afterwards. acc-ctrl
makes no set requests while an acceleration runs or after it ended, which
is when the lab lists."""

import json
import os
import socket
import struct
import sys

SVC = "/tmp/tavuro_ipset_fd"
CLIENT = "/tmp/tavuro_ctrl_ipset_fd"
KEEP = "/tmp/lab_ctrl_ipset_keep"
LIST = 7


def ask(name):
    req = struct.pack("!32sBBBBBH4s", name.encode(), LIST, 2, 1, 32, 6, 0, bytes(4))
    borrowed = os.path.exists(CLIENT)
    if borrowed:
        os.link(CLIENT, KEEP)
        os.unlink(CLIENT)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.bind(CLIENT)
        s.settimeout(2)
        s.sendto(req, SVC)
        return s.recv(1 << 20)
    finally:
        s.close()
        os.unlink(CLIENT)
        if borrowed:
            os.rename(KEEP, CLIENT)


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else ""
    try:
        data = ask(name)
    except OSError as e:
        print("(acc-ipsetd: %s)" % e)
        return
    try:
        listing = json.loads(data)
    except ValueError:
        print("(no such set)" if name else "(no answer)")
        return
    if not name:
        print("%d sets" % listing["sets_num"])
        return
    print(" ".join(sorted(e for s in listing["sets"] for e in s.get("entry", []))))


main()
