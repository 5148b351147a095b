"""Runner of bench/udp_attack.sh: the port-hopping device and the sender
spray of tests/system/test_udp_caps.py, measured. The attack runs in its
own thread while the device's game flow (UDP echo through the node) and
a new TCP connection are tried in turn; the figures before the attack are
the baseline."""
import contextlib
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["ACC_SRC"], "tests", "system"))
sys.path.insert(0, os.path.join(os.environ["ACC_SRC"], "bench"))
import test_datapath as t  # noqa: E402
import test_udp_caps as caps  # noqa: E402
from silent_node import Sampler, datapath_env  # noqa: E402


def timed(fn):
    start = time.monotonic()
    ok = fn()
    return (time.monotonic() - start) * 1000 if ok else None


def window(pid, legit, busy, seconds=None):
    """Legitimate tries while busy() (or for seconds); a sampler and the
    answer times of the game flow and of new TCP connections."""
    s, udp, tcp, n = Sampler(pid), [], [], 0
    end = time.monotonic() + (seconds or 0)
    while (busy() if seconds is None else time.monotonic() < end):
        n += 1
        udp.append(timed(lambda: legit.echo(n)))
        tcp.append(timed(lambda: legit.tcp(n)))
        s.poll()
        time.sleep(0.05)
    return s, udp, tcp


def fmt(lat):
    ok = [x for x in lat if x is not None]
    if not ok:
        return "0 of %d answered" % len(lat)
    return "%d of %d answered, p50 %.1f ms, max %.1f ms" % (
        len(ok), len(lat), statistics.median(ok), max(ok))


def run(env, name, send_one, count):
    pid = env["proxy"].pid
    base_fds = t.settled_fds(pid)
    legit = caps.Legit()
    try:
        assert legit.echo(0)
        s, udp, tcp = window(pid, legit, None, seconds=2.0)
        print("%s, baseline: game flow %s; tcp %s; descriptors %d; CPU %.1f%%"
              % (name, fmt(udp), fmt(tcp), base_fds, s.cpu_pct()))
        done = threading.Event()
        start = time.monotonic()

        def attack():
            for i in range(count):
                send_one(i)
            done.set()
        th = threading.Thread(target=attack, daemon=True)
        th.start()
        s, udp, tcp = window(pid, legit, lambda: not done.is_set())
        th.join()
        took = time.monotonic() - start
        print("  during (%d datagrams in %.1f s): game flow %s; tcp %s; descriptors peak %d "
              "(+%d); CPU %.1f%%" % (count, took, fmt(udp), fmt(tcp), s.peak, s.peak - base_fds,
                                      s.cpu_pct()))
        s, udp, tcp = window(pid, legit, None, seconds=10.0)
        print("  10 s after: game flow %s; tcp %s; descriptors peak %d, %d at the end "
              "(baseline %d); CPU %.1f%%" % (fmt(udp), fmt(tcp), s.peak, t.proxy_fds(pid),
                                             base_fds, s.cpu_pct()))
    finally:
        legit.udp.close()
    t.wait_for(lambda: t.proxy_fds(pid) <= base_fds + caps.SLACK, timeout=60, step=0.5)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    with tempfile.TemporaryDirectory() as d, datapath_env(d) as env:
        # Only errors in the log while measuring.
        env["mgr"].send({"Cmd": 7, "Subcmd": 0, "loglevel": 1}, reply=False)
        print("caps: %d flows per device, %d senders per flow, unanswered time-out %d s"
              % (caps.FLOWS_PER_DEVICE, caps.SENDERS_PER_FLOW, caps.UNANSWERED_TIMEOUT))

        def query(i):
            with contextlib.closing(t.sock_in(t.LAN_NS, socket.SOCK_DGRAM)) as s:
                s.bind((t.DEV, 0))
                s.sendto(t.dns_query("hop%d.test" % i, qid=i & 0xFFFF), (t.PASS, 53))
        with caps.silent_resolver():
            run(env, "port-hopping device", query, count)

        victim = t.sock_in(t.LAN_NS, socket.SOCK_DGRAM)
        victim.bind((t.DEV, 0))
        victim.settimeout(5)
        with contextlib.closing(victim):
            victim.sendto(b"open", (t.PASS, 7001))
            peer = victim.recvfrom(4096)[0].split(b"|")[1].decode()
            wan_port = int(peer.rsplit(":", 1)[1])

            def spray(i):
                with contextlib.closing(t.sock_in(t.INET_NS, socket.SOCK_DGRAM)) as s:
                    s.bind((t.THIRD, 20000 + i % 40000))
                    s.sendto(b"spray", (t.WAN, wan_port))
            run(env, "sender spray on a passed flow", spray, count)


if __name__ == "__main__":
    main()
