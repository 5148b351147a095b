"""The local API's server layer on requests at the edge of HTTP: a
missing Host, methods on paths in and out of the route table, HEAD."""

import os
import socket
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ.get("ACC_SRC", "."), "tests", "ctrl"))
from ctrlsim import HTTPD_PORT, CloudSim, api, ctrl_starter  # noqa: E402

INDEX = b"<!doctype html><title>console</title>"


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with CloudSim(tmp_path_factory.mktemp("sim")) as s:
        yield s


@pytest.fixture
def ctrl(sim, tmp_path):
    root = tmp_path / "web"
    root.mkdir()
    (root / "index.html").write_bytes(INDEX)
    with ctrl_starter(sim, tmp_path, clean_stop=True, web_root=str(root)) as start:
        yield start()


def exchange(data, timeout=10):
    """data on a connection of its own; all the server sends until it closes."""
    with socket.create_connection(("127.0.0.1", HTTPD_PORT), timeout=timeout) as s:
        s.sendall(data.replace(b"\n", b"\r\n"))
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return got
            got += chunk


def parse(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    code = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, _, v in (ln.partition(b":") for ln in lines[1:])}
    return code, headers, body


HOST = b"Host: 127.0.0.1\n"
BODY = b"Content-Length: 2\n\n{}"

# (what, request, status, the body's check)
CASES = [
    ("HTTP/1.1 GET without Host", b"GET / HTTP/1.1\n\n", 400, None),
    ("HTTP/1.1 route without Host", b"POST /route/AccStatus HTTP/1.1\n" + BODY, 400, None),
    ("HTTP/1.0 without Host", b"GET / HTTP/1.0\n\n", 200, INDEX),
    ("GET with Host", b"GET / HTTP/1.1\n" + HOST + b"\n", 200, INDEX),
    ("POST outside the table", b"POST /nosuch HTTP/1.1\n" + HOST + BODY, 404, None),
    ("POST to a route-like path outside the table",
     b"POST /route/NoSuch HTTP/1.1\n" + HOST + BODY, 404, None),
    ("POST to a console file", b"POST /index.html HTTP/1.1\n" + HOST + BODY, 405, None),
    ("GET outside the table", b"GET /nosuch HTTP/1.1\n" + HOST + b"\n", 404, None),
    ("HEAD of the console", b"HEAD / HTTP/1.1\n" + HOST + b"\n", 200, b""),
    ("HEAD outside the table", b"HEAD /nosuch HTTP/1.1\n" + HOST + b"\n", 404, b""),
    ("HEAD of a route", b"HEAD /route/AccStatus HTTP/1.1\n" + HOST + b"\n", 200, b""),
    ("HEAD without Host", b"HEAD / HTTP/1.1\n\n", 400, b""),
]


@pytest.mark.parametrize("what,req,status,body", CASES, ids=[c[0] for c in CASES])
def test_server_layer_replies(ctrl, what, req, status, body):
    code, headers, got = parse(exchange(req))
    assert code == status, (what, code, headers, got)
    if body is not None:
        assert got == body, (what, got)
    if req.startswith(b"HEAD /route/"):
        assert int(headers[b"content-length"]) > 0, headers
    if req.startswith(b"HEAD / ") and status == 200:
        # what a GET would say, without its body
        assert headers[b"content-length"] == b"%d" % len(INDEX), headers
        assert headers[b"content-type"].startswith(b"text/html"), headers
    if status == 405:
        assert headers[b"allow"] == b"GET, HEAD", headers
    # the server still answers its routes
    assert api("/route/AccStatus", {"userId": 10001})["status"] == 29
