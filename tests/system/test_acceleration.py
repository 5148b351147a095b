"""One acceleration end to end: acc-ctrl against the simulated cloud and
node, from the start request through node selection, rule acquisition
and the master link to ACC_SUCCESS; the proxy's configuration, the
kernel sets, a re-made link and a stop."""

import json
import time

import pytest

from test_acceleration_env import (CloudSim, ManagePeer, NodeSim, Proxy, SET_NAMES,
                                   acc_ctrl, acc_state, acc_status, ipset_members, login,
                                   start_ctrl, wait_for, wait_state)

# The address-list entries of the game: each kind of entry once.
IP_LISTS = {
    "blacklist": ["184549376/8:x:1:[22,70000,80]"],           # 11.0.0.0/8: 22 only
    "greylist": ["167772160/8:x:2:[1000-1002]"],              # 10.0.0.0/8 UDP range
    "whitelist": ["3232235777/32:x:1:[]",                      # 192.168.1.1 TCP only
                  "167772160/8:x:0:[80,443]",                  # both protocols, two ports
                  "3325256704/24:sim:0:[]"],                    # 198.51.100.0/24 both
}
EXPECTED_SETS = {
    "ipBNetT": [], "ipBNetU": [], "ipBNetP": ["11.0.0.0/8,tcp:22"],
    "ipGNetT": [], "ipGNetU": [],
    "ipGNetP": ["10.0.0.0/8,udp:1000", "10.0.0.0/8,udp:1001", "10.0.0.0/8,udp:1002"],
    "ipWNetT": ["192.168.1.1", "198.51.100.0/24"], "ipWNetU": ["198.51.100.0/24"],
    "ipWNetP": ["10.0.0.0/8,tcp:443", "10.0.0.0/8,tcp:80", "10.0.0.0/8,udp:443",
                "10.0.0.0/8,udp:80"],
}


def report_statuses(sim, since):
    """Statuses of the acceleration reports the collector received."""
    reports = [json.loads(r.body) for r in sim.collector(since)]
    return [r["data"]["status"] for r in reports if r.get("id") == 1003 and "status" in r["data"]]


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with CloudSim(tmp_path_factory.mktemp("sim")) as s:
        yield s


@pytest.fixture
def env(sim, tmp_path):
    sim.reset()
    sim.set_default("bwglist-ip", {"merge": IP_LISTS})
    started = []

    class Env:
        def node(self, **keys):
            n = NodeSim(tmp_path / "node", addr="127.0.0.1", delay_ms=5, **keys).start()
            started.append(n)
            return n

        def ctrl(self):
            c = start_ctrl(tmp_path, sim)
            started.append(c)
            login()
            return c

        def proxy(self):
            p = Proxy(tmp_path)
            started.append(p)
            return p

        def manage_peer(self):
            p = ManagePeer()
            started.append(p)
            return p

    yield Env()
    for s in reversed(started):
        (s.close if isinstance(s, (ManagePeer, Proxy)) else s.stop)()


def test_start_to_success_configures_proxy_and_sets(env, sim):
    node = env.node()
    proxy = env.proxy()
    ctrl = env.ctrl()
    since = sim.last_seq()
    assert acc_ctrl()["status"] == 0
    rsp = wait_state(8)
    info = rsp["accInfo"][0]
    assert info["gameId"] == 7001 and info["devs"]["devIpv4"] == "192.168.50.20"

    # cloud exchanges, in order, with their keys
    reqs = [r for r in sim.requests(since=since) if r.endpoint != "collector"]
    assert [r.endpoint for r in reqs] == ["nodelist", "accelerate", "bwglist-ip",
                                          "bwglist-domain", "bwglist-port"]
    assert reqs[0].body == b'{"gameId":7001,"gameArea":3,"serverid":4}'
    acc = reqs[1].json()
    assert list(acc) == ["acct", "passwd", "mac", "NewLineType", "gamearea", "serverid", "gameid",
                         "spid", "client_ver", "client_tgy", "AutoNode", "app_type", "autoMode",
                         "init_mac", "nodeid_1", "line_1", "pingtime_1", "loss_1", "nodeid_2",
                         "line_2", "pingtime_2", "loss_2"]
    assert acc["acct"] == "simuser" and acc["passwd"] == "5F4DCC3B5AA765D6"
    assert acc["gameid"] == 7001 and acc["serverid"] == 4 and acc["gamearea"] == 3
    # both default nodes answer alike; the later one wins the tie, or the
    # one with the lower cloud delay when the echo times differ
    first, second = (acc["nodeid_1"], acc["nodeid_2"])
    assert {first, second} == {101, 102}
    line = {101: 1, 102: 2}
    assert acc["NewLineType"] == (second * 10**9 + line[second] * 10**7 + 4 * 10**6
                                  + first * 1000 + line[first] * 10 + 4)
    assert 0 < acc["pingtime_1"] and acc["loss_1"] == 0
    for r, itype in zip(reqs[2:], (0, 1, 2)):
        assert r.body == b'{"gameid":7001,"gamearea":3,"serverid":4,"itype":%d}' % itype
    assert "simvpnpass" not in ctrl.log() and "5F4DCC3B5AA765D6" not in ctrl.log()

    # the master link: granted credentials, no re-dial marker, heartbeats
    auth = node.wait_records("auth")[0]
    assert auth["user"] == "simacc" and auth["ok"] and not auth["redial"]
    assert node.wait_records("connect")[0]["master"] is True
    node.wait_records("heartbeat", timeout=30)
    node.wait_records("echo", timeout=30)

    # acc-proxy holds the acceleration configuration, ports and domains
    cfg = proxy.query({"Cmd": 3, "Subcmd": 1})
    assert len(cfg) == 1 and "dns server : [127.0.0.1], dns port : [5312]" in cfg[0], cfg
    assert "ucIpWNetT : [%s]" % SET_NAMES["ipWNetT"] in cfg[0]
    ports = proxy.query({"Cmd": 3, "Subcmd": 5})
    assert [p.split(" ->")[0] for p in ports] == ["[acc cfg] udp ports white list",
                                                  "[acc cfg] tcp ports white list"], ports
    domains = proxy.query({"Cmd": 5, "Subcmd": 1})
    assert domains[-1] == "0" and "domain : [game.tavuro.example]" in domains[0], domains

    # every address-list entry in its kernel set
    for key, members in EXPECTED_SETS.items():
        assert ipset_members(SET_NAMES[key]) == sorted(members), key

    # the echo thread grades the path
    wait_for(lambda: acc_status()["accInfo"][0]["delay"] > 0, 10, "an echo delay")

    # success reported once to the collector
    assert report_statuses(sim, since) == [1]


def test_stop_in_success_clears_everything(env, sim):
    node = env.node()
    proxy = env.proxy()
    env.ctrl()
    assert acc_ctrl()["status"] == 0
    wait_state(8)
    # the success report follows the state change
    wait_for(lambda: report_statuses(sim, 0) == [1], 5, "the success report")
    since = sim.last_seq()
    assert acc_ctrl(ctrl_type=2)["status"] == 0
    wait_for(lambda: acc_state(acc_status()) == 0 and not acc_status()["accInfo"], 10, "idle")
    node.wait_records("close", timeout=20)
    for name in SET_NAMES.values():
        assert ipset_members(name) is None, name
    assert proxy.query({"Cmd": 3, "Subcmd": 5}, timeout=0.5) == []
    assert report_statuses(sim, since) == [2]


def test_dropped_link_is_remade_without_new_acquisition(env, sim):
    node = env.node(close_after=3)
    peer = env.manage_peer()
    env.ctrl()
    since = sim.last_seq()
    assert acc_ctrl()["status"] == 0
    rsp = wait_state(8)
    t_success = time.time()
    acc_time = rsp["accInfo"][0]["accTime"]
    # the node closes the link after 3 s; the next link carries 04 06
    redial = node.wait_records("auth", pred=lambda r: r["redial"], timeout=20)[0]
    assert redial["ok"]
    node.set(close_after=0)
    # after the clearing the proxy gets the acquisition's domain and port
    # messages again, unchanged and in order, then its three configurations
    wait_for(lambda: peer.kinds().count((1, 0)) >= 2, 15, "a second authentication message")
    with peer.lock:
        msgs = list(peer.messages)
    kinds = [(m["Cmd"], m["Subcmd"]) for m in msgs]
    first_auth = kinds.index((1, 0))
    second_auth = len(kinds) - 1 - kinds[::-1].index((1, 0))
    lists = [m for m in msgs[:first_auth] if (m["Cmd"], m["Subcmd"]) in ((5, 0), (3, 4))]
    assert [k for k in kinds[:first_auth] if k in ((5, 0), (3, 4))] == [(5, 0), (3, 4)]
    cleared = second_auth - kinds[second_auth::-1].index((6, 0))
    assert cleared > first_auth
    assert msgs[cleared + 1:second_auth + 1] == lists + msgs[first_auth - 2:first_auth + 1]
    assert kinds[second_auth - 2:second_auth + 1] == [(3, 2), (3, 0), (1, 0)]
    rsp = wait_state(8, leave=())
    # start_time kept: the accelerated time counts from the first success
    assert rsp["accInfo"][0]["accTime"] >= acc_time + int(time.time() - t_success) - 1
    ends = [r.endpoint for r in sim.requests(since=since)]
    assert ends.count("nodelist") == 1 and ends.count("accelerate") == 1
    assert ends.count("bwglist-ip") == 1
