"""Runner of bench/download_proxy.sh: one large file from nginx, fetched
by curl in the device namespace directly from the server, through the
download proxy (HTTP and HTTPS) and through Debian's haproxy on the same
router namespace, once in TCP mode and once terminating TLS with the same
certificate, to the same server. The ways take turns in every round, so
drift of this machine weighs on all alike.

Two settings: the bare veth links, where the direct path is the kernel
forwarding at memory speed and the figures show a relay's own CPU
ceiling; and the server's link shaped to a WAN rate (tbf), the situation
of a router, where a relay should keep up with the link.

For each transfer: throughput, the router process's CPU (acc-proxy or
haproxy, all threads) per GB, and acc-proxy's busiest thread in percent
of one CPU. The text goes to standard output, a chart (SVG) to the path
given."""
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["ACC_SRC"], "tests", "system"))
sys.path.insert(0, os.path.join(os.environ["ACC_SRC"], "bench"))
import test_download_proxy as t  # noqa: E402
from svg_chart import write_svg  # noqa: E402

PEER_TCP_PORT, PEER_TLS_PORT = 17091, 17092
HZ = os.sysconf("SC_CLK_TCK")


def start_haproxy(d):
    """haproxy on one thread, as the download proxy serves one port on one."""
    (d / "haproxy.pem").write_text((d / "leaf.pem").read_text() + (d / "leaf.key").read_text())
    cfg = d / "haproxy.cfg"
    cfg.write_text(f"""
global
    nbthread 1
    maxconn 256
defaults
    mode tcp
    timeout connect 5s
    timeout client 300s
    timeout server 300s
frontend tcp_in
    bind {t.LOCAL_IP}:{PEER_TCP_PORT}
    default_backend srv
frontend tls_in
    bind {t.LOCAL_IP}:{PEER_TLS_PORT} ssl crt {d / "haproxy.pem"}
    default_backend srv
backend srv
    server s1 {t.SRV_IP}:{t.ACC_PORT}
""")
    p = subprocess.Popen(["haproxy", "-db", "-f", str(cfg)], stdout=subprocess.DEVNULL,
                         stderr=open(d / "haproxy.log", "w"))
    t.wait_for(lambda: (t.listening(PEER_TCP_PORT) and t.listening(PEER_TLS_PORT))
               or p.poll() is not None, "haproxy")
    assert p.poll() is None, (d / "haproxy.log").read_text()
    return p


def ticks(pid):
    """CPU ticks of the process and of each of its threads."""
    def stat(path):
        f = open(path).read().rsplit(")", 1)[1].split()
        return int(f[11]) + int(f[12])
    tasks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            tasks[tid] = stat(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            pass
    return stat(f"/proc/{pid}/stat"), tasks


def fetch(pid, args):
    """One download: (bytes/s, size, router CPU s, busiest thread's share
    of one CPU)."""
    p0, t0 = ticks(pid) if pid else (0, {})
    w0 = time.monotonic()
    r = t.in_cli("curl", "-sS", "--max-time", "300", "-o", "/dev/null",
                 "-w", "%{speed_download} %{size_download}", *args)
    wall = time.monotonic() - w0
    p1, t1 = ticks(pid) if pid else (0, {})
    bps, size = r.stdout.split()
    busiest = max((t1[k] - t0.get(k, 0) for k in t1), default=0) / HZ / wall
    return float(bps), int(size), (p1 - p0) / HZ, busiest


def span(vs, nd=2):
    if not vs:
        return "-"
    lo, hi = min(vs), max(vs)
    return "%.*f" % (nd, lo) if lo == hi else "%.*f..%.*f" % (nd, lo, nd, hi)


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    wan = sys.argv[3] if len(sys.argv) > 3 else "1gbit"
    chart = sys.argv[4] if len(sys.argv) > 4 else None
    panels = []
    with tempfile.TemporaryDirectory() as d, t.download_env(pathlib.Path(d), mib << 20) as env:
        d = pathlib.Path(d)
        t.register_cdn()
        # Only errors in the log while measuring.
        env["manage"].send({"Cmd": 7, "Subcmd": 0, "loglevel": 1})
        peer = start_haproxy(d)
        try:
            ca = str(d / "ca.pem")
            proxy = env["proxy"].pid
            ways = {  # name: (router process, curl arguments)
                "direct": (None, [f"http://{t.SRV_IP}:{t.ACC_PORT}/big"]),
                "http proxy": (proxy, ["--resolve", f"dl.example:80:{t.DL_IP}",
                                       "http://dl.example/big"]),
                "haproxy tcp": (peer.pid, [f"http://{t.LOCAL_IP}:{PEER_TCP_PORT}/big"]),
                "https proxy": (proxy, ["--cacert", ca, "--resolve", f"dl.example:443:{t.DL_IP}",
                                        "https://dl.example/big"]),
                "haproxy tls": (peer.pid, ["--cacert", ca, "--resolve",
                                           f"dl.example:{PEER_TLS_PORT}:{t.LOCAL_IP}",
                                           f"https://dl.example:{PEER_TLS_PORT}/big"]),
            }
            for title, shape in (("bare veth links", None), ("server link shaped to", wan)):
                if shape:
                    t.sh("ip", "netns", "exec", t.SRV, "tc", "qdisc", "replace", "dev", "vs1",
                         "root", "tbf", "rate", shape, "burst", "4mb", "latency", "100ms")
                    title += " " + shape
                runs = {name: [] for name in ways}
                for _ in range(rounds):
                    for name, (pid, args) in ways.items():
                        run = fetch(pid, args)
                        assert run[1] == mib << 20, (name, run[1])
                        runs[name].append(run)
                panels += report(title, mib, rounds, runs, shaped=bool(shape))
            panels += handshakes(ca, proxy, peer.pid)
        finally:
            peer.terminate()
            peer.wait(10)
    if chart:
        write_svg(chart, "download proxy against haproxy 2.6 (one run, %d MiB, %d rounds)"
                  % (mib, rounds), panels)
        print("chart:", chart)


HANDSHAKES = 200


def handshakes(ca, proxy, peer):
    """The cost of one TLS handshake: HANDSHAKES small requests, each on a
    new connection with no session resumption, on the shaped link (it
    does not matter for small replies)."""
    print(f"TLS handshakes: {HANDSHAKES} requests of a small file, each a new connection, "
          "no session resumption")
    rows = []
    for name, pid, port, addr in (("https proxy", proxy, 443, t.DL_IP),
                                  ("haproxy tls", peer, PEER_TLS_PORT, t.LOCAL_IP)):
        p0, _ = ticks(pid)
        w0 = time.monotonic()
        t.in_cli("curl", "-sS", "--max-time", "120", "--cacert", ca, "--no-sessionid",
                 "-H", "Connection: close", "--resolve", f"dl.example:{port}:{addr}",
                 "-o", "/dev/null", f"https://dl.example:{port}/small?[1-{HANDSHAKES}]")
        wall = time.monotonic() - w0
        p1, _ = ticks(pid)
        ms = (p1 - p0) / HZ / HANDSHAKES * 1000
        rows.append((name, ms, "%.0f connections/s (one client)" % (HANDSHAKES / wall)))
        print(f"  {name:12s} router CPU {ms:.2f} ms per connection, {HANDSHAKES / wall:.0f}/s")
    return [("TLS handshake: router CPU ms per new connection", "ms", rows, None)]


def report(title, mib, rounds, runs, shaped):
    """Prints one setting; returns its chart panels."""
    direct = [r[0] for r in runs["direct"]]
    base = statistics.median(direct)
    print(f"{title}: download of {mib} MiB, {rounds} rounds (medians; ratios per round "
          "against that round's direct transfer)")
    med, ratios, cpu_gb, busy = {}, {}, {}, {}
    for name, rs in runs.items():
        med[name] = statistics.median(r[0] for r in rs)
        ratios[name] = [r[0] / d for r, d in zip(rs, direct)]
        gb = [r[1] / 1e9 for r in rs]
        cpu_gb[name] = statistics.median(r[2] / g for r, g in zip(rs, gb)) if name != "direct" else None
        busy[name] = statistics.median(r[3] for r in rs)
        line = f"  {name:12s} {med[name] * 8 / 1e6:8.0f} Mbit/s  ratio {span(ratios[name])}"
        if name != "direct":
            below = sum(1 for x in ratios[name] if x < 0.98)
            line += f"  ({below} of {len(rs)} below 0.98)  CPU {cpu_gb[name]:.3f} s/GB"
            line += f"  busiest thread {busy[name] * 100:3.0f}% of a CPU"
        print(line)

    def goal(text, ok):
        print(f"  goal {text}: {'met' if ok else 'NOT met'}")
    # Ratios as printed: at the link rate both are 1.00 whatever the noise.
    goal("http proxy >= haproxy tcp's ratio to direct",
         round(statistics.median(ratios["http proxy"]), 2)
         >= round(statistics.median(ratios["haproxy tcp"]), 2))
    if shaped:
        goal("https proxy >= 0.98 of direct in every transfer", min(ratios["https proxy"]) >= 0.98)
    else:
        goal("https proxy >= haproxy tls throughput", med["https proxy"] >= med["haproxy tls"])
    goal("https proxy CPU/GB <= haproxy tls's", cpu_gb["https proxy"] <= cpu_gb["haproxy tls"])
    names = [n for n in runs if n != "direct"]
    return [
        (f"{title}: throughput / direct (direct {base * 8 / 1e6:.0f} Mbit/s)", "",
         [(n, statistics.median(ratios[n]), "(%s)" % span(ratios[n])) for n in names], 1.0),
        (f"{title}: router CPU seconds per GB", "s",
         [(n, cpu_gb[n], "busiest thread %.0f%%" % (busy[n] * 100)) for n in names], None),
    ]


if __name__ == "__main__":
    main()
