"""The data-path benchmark's table: every figure of one run's results
(JSON lines, one per measurement) with its ratio to the baseline measured
in the same run. Usage: datapath_report.py results.jsonl [budget.json]"""
import json
import os
import statistics
import sys

ROUTER_PATHS = ("pass", "forward", "peer", "dante")


def load(path):
    rows = [json.loads(line) for line in open(path) if line.strip()]
    by = {}
    for r in rows:
        by.setdefault(r["figure"], {}).setdefault(r["path"], []).append(r)
    return by


BY = load(sys.argv[1])
BUDGET = {}
if len(sys.argv) > 2 and os.path.exists(sys.argv[2]):
    BUDGET = json.load(open(sys.argv[2]))


def values(fig, path, key):
    return [r[key] for r in BY.get(fig, {}).get(path, [])
            if isinstance(r.get(key), (int, float)) and not isinstance(r.get(key), bool)]


def one(fig, path, key):
    v = values(fig, path, key)
    return v[0] if v else None


def fmt(v, unit="", nd=1):
    if v is None:
        return "-"
    return ("%.*f%s" % (nd, v, unit)) if isinstance(v, float) else "%d%s" % (v, unit)


def ratio(a, b):
    return "%.2fx" % (a / b) if a is not None and b else "-"


def span(vs, nd=2, unit=""):
    if not vs:
        return "-"
    lo, hi = min(vs), max(vs)
    return ("%.*f%s" % (nd, lo, unit)) if lo == hi else "%.*f..%.*f%s" % (nd, lo, nd, hi, unit)


def med(fig, path, key):
    v = values(fig, path, key)
    return statistics.median(v) if v else None


def line(label, text):
    print("  %-30s %s" % (label, text))


print("data path benchmark (one run; ratios against this run's baseline)")
print("  paths: direct = routed, no proxy; pass/forward = acc-proxy; peer = redsocks through a node")
print("         simulator (same program, same login); dante = redsocks to dante; node = the device")
print("         speaking SOCKS5 to the node simulator itself")

# ---- round trips, idle and under load ----
for fig, title in (("tcp-rr", "TCP 64 B round trip"), ("udp-rr", "UDP 64 B round trip")):
    for key in ("p50_us", "p99_us") if fig in BY else ():
        d = one(fig, "direct", key)
        parts = ["direct %s" % fmt(d, " us")]
        for p in ("pass", "forward", "peer", "dante", "node"):
            if p not in BY.get(fig, {}):
                continue
            v = one(fig, p, key) if one(fig, p, "count") else None
            lost = one(fig, p, "lost")
            added = "" if v is None or d is None else " (+%.1f us)" % (v - d)
            parts.append("%s %s%s%s" % (p, fmt(v, " us"), added, ", lost %d" % lost if lost else ""))
        line("%s %s idle" % (title, key[:3]), "; ".join(parts))
        f, n = one(fig, "forward", key), one(fig, "node", key)
        if f is not None and n is not None:
            line("", "forward - node = %+.1f us (acc-proxy's own share of the forward path)" % (f - n))
    lf = fig + "-load"
    if lf not in BY:
        continue
    for key in ("p50_us", "p99_us"):
        d = one(lf, "direct", key)
        parts = ["direct %s" % fmt(d, " us")]
        for p in ("pass", "forward", "peer", "dante"):
            if p not in BY[lf]:
                continue
            v = one(lf, p, key) if one(lf, p, "count") else None
            added = "" if v is None or d is None else " (+%.1f us)" % (v - d)
            idle = one(fig, p, key)
            if idle is None and p in ("peer", "dante") and fig == "udp-rr":
                idle = one(fig, "direct", key)  # the peers' UDP is routed
            parts.append("%s %s%s, %s of idle" % (p, fmt(v, " us"), added, ratio(v, idle)))
        line("%s %s under load" % (title, key[:3]), "; ".join(parts))
    if fig == "tcp-rr":
        line("  the download beside it", "; ".join(
            "%s %s Gbit/s" % (p, fmt(one(lf, p, "down_gbit_s"), nd=2)) for p in ("direct",) + ROUTER_PATHS
            if p in BY[lf]))
if "udp-rr-load" in BY:
    print("  (peer and dante carry no UDP: their UDP figures are the routed game flow beside their download)")


# ---- bulk ----
def bulk_block(fig, label):
    if fig not in BY:
        return
    dv = values(fig, "direct", "gbit_s")
    base = statistics.median(dv) if dv else None
    peer = values(fig, "peer", "gbit_s")
    peer_med = statistics.median(peer) if peer else None
    parts = ["direct %s Gbit/s" % span(dv)]
    for p in ROUTER_PATHS + ("node",):
        v = values(fig, p, "gbit_s")
        if not v:
            continue
        rs = [x / base for x in v] if base else []
        below = sum(1 for r in rs if r < 0.98)
        extra = ""
        if p in ("pass", "forward") and peer_med:
            extra = ", %s of peer" % ratio(statistics.median(v), peer_med)
        parts.append("%s %s (%s of direct%s%s)" % (
            p, span(v), span(rs), extra, ", %d of %d below 0.98" % (below, len(rs)) if len(rs) > 1 else ""))
    line("%s (%d each)" % (label, len(dv)) if len(dv) > 1 else label, "; ".join(parts))
    for who in ("router", "node"):
        key = who + "_cpu_s_per_gb"
        parts = []
        for p in ROUTER_PATHS + ("node",):
            v = values(fig, p, key)
            if v:
                parts.append("%s %s" % (p, span(v)))
        if parts:
            line("  CPU s/GB, %s process" % who, "; ".join(parts))


bulk_block("tcp-bulk", "TCP bulk, unshaped veth")
bulk_block("tcp-bulk-1g", "TCP bulk, 1 Gbit/s")
bulk_block("tcp-down-bulk", "TCP download, unshaped veth")
bulk_block("tcp-down-1g", "TCP download, 1 Gbit/s")
if "tcp-bulk-budget" in BY:
    print("  router CPU budget: %s%% of CPU %s (%s)" % (BUDGET.get("budget_percent", "?"), BUDGET.get("cpu", "?"),
                                                     BUDGET.get("cgroup", "?")))
    bulk_block("tcp-bulk-budget", "TCP bulk, 1 Gbit/s, budget")
for fig in ("tcp-bulk", "tcp-bulk-1g"):
    pv = values(fig, "peer", "router_cpu_s_per_gb")
    if pv:
        line("CPU/GB against the peer (%s)" % fig, "; ".join(
            "%s %s" % (p, ratio(statistics.median(values(fig, p, "router_cpu_s_per_gb") or [0]) or None,
                                statistics.median(pv)))
            for p in ("pass", "forward")))

for fig in ("tcp-down-bulk", "tcp-down-1g"):
    pv = values(fig, "peer", "router_cpu_s_per_gb")
    if pv:
        line("CPU/GB against the peer (%s)" % fig, "; ".join(
            "%s %s" % (p, ratio(statistics.median(values(fig, p, "router_cpu_s_per_gb") or [0]) or None,
                                statistics.median(pv)))
            for p in ("pass", "forward")))

for fig in ("tcp-bulk", "tcp-down-bulk", "tcp-bulk-1g", "tcp-down-1g"):
    for key, what in (("per_gb_sys_enter", "system calls"), ("per_gb_sys_enter_splice", "splices"),
                      ("per_gb_sys_enter_epoll_wait", "event waits"),
                      ("per_gb_sys_enter_epoll_ctl", "event changes"),
                      ("per_gb_context-switches", "context switches")):
        parts = ["%s %s" % (p, fmt(med(fig, p, key), nd=0)) for p in ROUTER_PATHS if values(fig, p, key)]
        if parts:
            line("  %s/GB (%s)" % (what, fig), "; ".join(parts))

# ---- UDP, connects, descriptors ----
for fig, label in (("udp-max", "UDP 64 B packets/s (max)"), ("udp-10k", "UDP 64 B at 10,000 pps")):
    if fig not in BY:
        continue
    d = one(fig, "direct", "pps")
    line(label, "; ".join("%s %s pps (%s, lost %s)" % (p, fmt(one(fig, p, "pps")), ratio(one(fig, p, "pps"), d),
                                                      fmt(one(fig, p, "loss")))
                          for p in ("direct", "pass", "forward", "node")))
    if fig == "udp-max" and values(fig, "direct", "cpu_percent"):
        line("  CPU %% of one CPU (%s senders)" % fmt(one(fig, "direct", "threads")), "; ".join(
            "%s load tool %s, router %s (busiest thread %s), node %s" % (
                p, fmt(one(fig, p, "cpu_percent"), nd=0), fmt(one(fig, p, "router_cpu_percent"), nd=0),
                fmt(one(fig, p, "router_busiest_thread_percent"), nd=0),
                fmt(one(fig, p, "node_cpu_percent"), nd=0))
            for p in ("direct", "pass", "forward", "node")))
if "connect" in BY:
    lo = one("connect", "loopback", "per_s")
    peer = one("connect", "peer", "per_s")
    parts = ["loopback %s/s" % fmt(lo)]
    for p in ("direct", "forward", "peer", "dante"):
        v = one("connect", p, "per_s")
        parts.append("%s %s/s (%s of loopback%s)" % (p, fmt(v), ratio(v, lo),
                                                     ", %s of peer" % ratio(v, peer) if p == "forward" else ""))
    line("new TCP connections", "; ".join(parts))
for fig, path, label in (("hold-tcp", "forward", "per idle TCP connection"),
                         ("hold-tcp-active", "forward", "per flowing TCP connection"),
                         ("hold-tcp-active", "peer", "  the peer's redsocks"),
                         ("hold-udp", "forward", "per active UDP flow")):
    if fig in BY and path in BY[fig]:
        line(label, "%s descriptors, %s kB in the router process (1000 held, %s failed)" % (
            fmt(one(fig, path, "fds_per_flow"), nd=2), fmt(one(fig, path, "kb_per_flow"), nd=2),
            fmt(one(fig, path, "failed"))))
for fig, label in (("fds-after-10k-tcp", "fds after 10,000 connects"), ("fds-after-udp-idle", "fds after UDP flows idle")):
    if fig in BY:
        line(label, "%s (baseline %s)" % (fmt(one(fig, "forward", "after")), fmt(one(fig, "forward", "baseline"))))
if "hold-tcp-active" in BY:
    line("  of which pipes", "; ".join("%s %s descriptors" % (p, fmt(one("hold-tcp-active", p, "pipe_fds_per_flow"), nd=2))
                                      for p in ("forward", "peer") if p in BY["hold-tcp-active"]))
if "pipe-pool" in BY:
    line("acc-proxy's pipe pool", "peak %s pipes in use at once (%s KiB of pipe capacity then, not in RSS); "
         "%s pipe descriptors held with no connection left" % (
             fmt(one("pipe-pool", "forward", "peak_in_use")), fmt(one("pipe-pool", "forward", "kib_at_peak")),
             fmt(one("pipe-pool", "forward", "pipe_fds_now"))))


# ---- goals (reported, not asserted) ----
def goal(text, ok):
    print("  [%s] %s" % ("met" if ok else ("not met" if ok is not None else "not measured"), text))


print("goals")
for fig, label in (("tcp-bulk", "upload unshaped"), ("tcp-bulk-1g", "upload 1 Gbit/s"),
                   ("tcp-down-bulk", "download unshaped"), ("tcp-down-1g", "download 1 Gbit/s")):
    peer = med(fig, "peer", "router_cpu_s_per_gb")
    for p in ("pass", "forward"):
        v = med(fig, p, "router_cpu_s_per_gb")
        goal("router CPU/GB %s %s <= peer's: %s against %s" % (p, label, fmt(v, " s", 2), fmt(peer, " s", 2)),
             None if v is None or peer is None else v <= peer)
for fig, label in (("tcp-bulk", "upload"), ("tcp-down-bulk", "download")):
    peer = med(fig, "peer", "gbit_s")
    for p in ("pass", "forward"):
        v = med(fig, p, "gbit_s")
        goal("unshaped %s %s >= peer's: %s of peer" % (p, label, ratio(v, peer)),
             None if v is None or not peer else v >= peer)
for fig, label in (("tcp-bulk-1g", "upload"), ("tcp-down-1g", "download")):
    dv = values(fig, "direct", "gbit_s")
    base = statistics.median(dv) if dv else None
    for p in ("pass", "forward"):
        rs = [x / base for x in values(fig, p, "gbit_s")] if base else []
        goal("1 Gbit/s %s %s >= 0.98 of direct in every transfer: %s" % (p, label, span(rs)),
             min(rs) >= 0.98 if rs else None)
v = one("hold-tcp", "forward", "fds_per_flow")
pv = one("hold-tcp", "forward", "pipe_fds_per_flow") or 0
goal("<= 2 descriptors per idle connection: %s, of which %s pooled pipes" % (fmt(v, nd=3), fmt(pv, nd=3)),
     None if v is None else v - pv <= 2.0)


# ---- the chart of the run ----
def chart(path):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from svg_chart import write_svg

    def med(vs):
        return statistics.median(vs) if vs else None
    panels = []
    for fig, label in (("tcp-bulk", "TCP bulk, unshaped"), ("tcp-bulk-1g", "TCP bulk, 1 Gbit/s"),
                       ("tcp-bulk-budget", "TCP bulk, 1 Gbit/s, CPU budget")):
        if fig not in BY:
            continue
        base = med(values(fig, "direct", "gbit_s"))
        rows = []
        for p in ROUTER_PATHS + ("node",):
            v = values(fig, p, "gbit_s")
            if v and base:
                rows.append((p, med(v) / base, "(%s)" % span([x / base for x in v])))
        panels.append(("%s: throughput / direct (direct %s Gbit/s)" % (label, fmt(base, nd=2)), "",
                       rows, 1.0))
        rows = [(p, med(values(fig, p, "router_cpu_s_per_gb")),
                 "(%s)" % span(values(fig, p, "router_cpu_s_per_gb"))
                 if len(values(fig, p, "router_cpu_s_per_gb")) > 1 else "")
                for p in ROUTER_PATHS if values(fig, p, "router_cpu_s_per_gb")]
        if rows:
            panels.append(("%s: router CPU seconds per GB" % label, "s", rows, None))
    if "udp-max" in BY:
        d = one("udp-max", "direct", "pps")
        rows = [(p, one("udp-max", p, "pps") / d if d and one("udp-max", p, "pps") else None,
                 "%s pps; CPU %% load tool/acc-proxy/node %s/%s/%s" % (
                     fmt(one("udp-max", p, "pps")), fmt(one("udp-max", p, "cpu_percent"), nd=0),
                     fmt(one("udp-max", p, "router_cpu_percent"), nd=0),
                     fmt(one("udp-max", p, "node_cpu_percent"), nd=0)))
                for p in ("pass", "forward", "node")]
        panels.append(("UDP 64 B maximum packets/s / direct (direct %s pps)" % fmt(d), "", rows, 1.0))
    if panels:
        write_svg(path, "data path benchmark (one run; ratios against this run's direct path)", panels)
        print("  chart: %s" % path)


if len(sys.argv) > 3:
    chart(sys.argv[3])
