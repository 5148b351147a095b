"""Runner of bench/download_proxy.sh: one large file from nginx, fetched
by curl in the device namespace directly from the server, through the
HTTP proxy and through the HTTPS proxy; the best of N rounds each.

Two settings: the bare veth links, where the direct path is the kernel
forwarding at memory speed and the figures show the relay's own CPU
ceiling; and the server's link shaped to a WAN rate (tbf), the situation
of a router, where the relay should keep up with the link."""
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["ACC_SRC"], "tests", "system"))
import test_download_proxy as t  # noqa: E402


def speed(*args):
    r = t.in_cli("curl", "-sS", "--max-time", "300", "-o", "/dev/null",
                 "-w", "%{speed_download} %{size_download}", *args)
    bps, size = r.stdout.split()
    return float(bps), int(size)


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    wan = sys.argv[3] if len(sys.argv) > 3 else "1gbit"
    with tempfile.TemporaryDirectory() as d, t.download_env(pathlib.Path(d), mib << 20) as env:
        t.register_cdn()
        # Only errors in the log while measuring.
        env["manage"].send({"Cmd": 7, "Subcmd": 0, "loglevel": 1})
        ca = str(env["dir"] / "ca.pem")
        ways = {
            "direct": [f"http://{t.SRV_IP}:{t.ACC_PORT}/big"],
            "http proxy": ["--resolve", f"dl.example:80:{t.DL_IP}", "http://dl.example/big"],
            "https proxy": ["--cacert", ca, "--resolve", f"dl.example:443:{t.DL_IP}",
                            "https://dl.example/big"],
        }
        for title, shape in (("bare veth links", None), ("server link shaped to", wan)):
            if shape:
                t.sh("ip", "netns", "exec", t.SRV, "tc", "qdisc", "replace", "dev", "vs1",
                     "root", "tbf", "rate", shape, "burst", "4mb", "latency", "100ms")
                title += " " + shape
            best = {}
            for _ in range(rounds):
                for name, args in ways.items():  # interleaved, so drift hits all alike
                    bps, size = speed(*args)
                    assert size == mib << 20, (name, size)
                    best[name] = max(best.get(name, 0.0), bps)
            base = best["direct"]
            print(f"{title}: download of {mib} MiB, best of {rounds} rounds")
            for name, bps in best.items():
                print(f"  {name:12s} {bps * 8 / 1e6:9.1f} Mbit/s   ratio {bps / base:5.2f}")
            print("  goal http proxy >= 0.80 of direct:",
                  "met" if best["http proxy"] >= 0.8 * base else "NOT met")


if __name__ == "__main__":
    main()
