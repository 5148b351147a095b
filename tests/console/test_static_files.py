"""acc-ctrl serving the web console's files on its API port: types, the
refusals (paths out of the root, directories, other methods), the
conditional GET, and the API routes left as they were."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("ACC_SRC", "."), "tests", "ctrl"))
from ctrlsim import Ctrl, api, base_config, request, write_config  # noqa: E402


@pytest.fixture(scope="module")
def ctrl(tmp_path_factory):
    top = tmp_path_factory.mktemp("static")
    root = top / "web"
    (root / "js").mkdir(parents=True)
    (root / "index.html").write_text("<!doctype html><title>console</title>")
    (root / "js" / "app.js").write_text("export const x = 1;\n")
    (root / "games.json").write_text('{"games": []}')
    (root / "style.css").write_text("body{}")
    (root / "blob.bin").write_bytes(b"\x00\x01")
    (top / "secret.txt").write_text("secret")
    os.symlink("../secret.txt", str(root / "out.txt"))
    os.symlink("js/app.js", str(root / "alias.js"))
    cfg = base_config(top, None, web_root=str(root))
    c = Ctrl(write_config(top, cfg), cfg["log"]).start()
    c.root = root
    yield c
    assert c.stop() == 0


def test_files_directories_and_paths_out_of_the_root(ctrl):
    cases = [
        ("/", 200, "text/html; charset=utf-8"),
        ("/index.html", 200, "text/html; charset=utf-8"),
        ("/js/app.js?v=2", 200, "text/javascript; charset=utf-8"),
        ("/style.css", 200, "text/css; charset=utf-8"),
        ("/games.json", 200, "application/json; charset=utf-8"),
        ("/blob.bin", 200, "application/octet-stream"),
        ("/alias.js", 200, "text/javascript; charset=utf-8"),
        ("/js", 404, None),
        ("/js/", 404, None),          # no index.html there, and no listing
        ("/out.txt", 404, None),
        ("/missing.js", 404, None),
        ("/../secret.txt", 400, None),
        ("/js/../../secret.txt", 400, None),
        ("/%2e%2e/secret.txt", 400, None),
        ("/%2e%2e%2fsecret.txt", 400, None),
        ("//etc/passwd", 404, None),   # a host "etc" and the path "/passwd"
        ("/index.html%00.js", 400, None),
        ("/.hidden", 400, None),
    ]
    for path, status, ctype in cases:
        st, headers, body = request("GET", path)
        assert st == status, (path, st, body[:200])
        if ctype:
            assert headers["content-type"] == ctype, (path, headers)
            assert headers["x-content-type-options"] == "nosniff"
            assert "default-src 'self'" in headers["content-security-policy"]
        assert b"secret" not in body, path
    st, _, body = request("GET", "/js/app.js")
    assert body == b"export const x = 1;\n"


def test_conditional_get(ctrl):
    st, h, body = request("GET", "/")
    assert st == 200 and body and h["etag"] and h["last-modified"]
    assert h["cache-control"] == "no-cache"
    for headers in ({"If-None-Match": h["etag"]}, {"If-None-Match": "W/" + h["etag"]},
                    {"If-None-Match": '"other", ' + h["etag"]},
                    {"If-Modified-Since": h["last-modified"]}):
        st, h2, body = request_with("GET", "/", headers)
        assert st == 304 and body == b"" and h2["etag"] == h["etag"], headers
    for headers in ({"If-None-Match": '"other"'},
                    {"If-Modified-Since": "Thu, 01 Jan 1970 00:00:00 GMT"},
                    {"If-Modified-Since": "yesterday"}):
        st, _, body = request_with("GET", "/", headers)
        assert st == 200 and body, headers
    # a changed file is a new version
    time.sleep(0.01)
    (ctrl.root / "index.html").write_text("<!doctype html><title>new</title>")
    st, h3, body = request_with("GET", "/", {"If-None-Match": h["etag"]})
    assert st == 200 and b"new" in body and h3["etag"] != h["etag"]


def test_other_methods_and_the_api_routes(ctrl):
    st, h, _ = request("POST", "/", body=b"{}")
    assert st == 405 and h["allow"] == "GET, HEAD"
    st, _, _ = request("PUT", "/index.html", body=b"x")
    assert st in (400, 405, 501)
    # the routes answer as before
    assert api("/route/DevList", method="GET")["status"] == 22
    assert api("/route/AccInfo", {})["status"] == 29


def request_with(method, path, headers):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", 8090, timeout=10)
    try:
        conn.request(method, path, headers=headers)
        rsp = conn.getresponse()
        return rsp.status, {k.lower(): v for k, v in rsp.getheaders()}, rsp.read()
    finally:
        conn.close()
