"""Forwards 127.0.0.1:PORT of the host into the lab's router namespace,
so a browser on the host reaches the web console: every connection
accepted here gets a connection to ADDR:PORT made from inside the
namespace (setns on the thread that opens it). One process, ended with
the lab.

    console_forward.py LISTEN_PORT NETNS ADDR PORT"""

import ctypes
import os
import socket
import sys
import threading

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def connect_in(ns, addr, port):
    with open("/proc/self/task/%d/ns/net" % threading.get_native_id()) as home, \
            open("/run/netns/%s" % ns) as target:
        if libc.setns(target.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        finally:
            libc.setns(home.fileno(), CLONE_NEWNET)
    s.settimeout(10)
    s.connect((addr, port))
    s.settimeout(None)
    return s


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, ns, addr, port):
    try:
        upstream = connect_in(ns, addr, port)
    except OSError:
        client.close()
        return
    t = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
    t.start()
    pipe(client, upstream)
    t.join()
    client.close()
    upstream.close()


def main():
    listen_port, ns, addr, port = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", listen_port))
    srv.listen(16)
    print("forwarding 127.0.0.1:%d to %s:%d in %s" % (listen_port, addr, port, ns), flush=True)
    while True:
        client, _ = srv.accept()
        threading.Thread(target=serve, args=(client, ns, addr, port), daemon=True).start()


if __name__ == "__main__":
    main()
