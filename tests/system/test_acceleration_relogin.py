"""Logins while an acceleration runs. The HTTP server thread rewrites the
session's login records on every login while the acceleration thread
reads the account from them (node request, reports, the history); under
ThreadSanitizer any unguarded access fails the test.

A login of the same account keeps the acceleration; a login of another
account ends it."""

import json
import threading
import time

from test_acceleration_env import (LOGIN, CloudSim, ManagePeer, NodeSim, acc_ctrl, acc_state,
                                   acc_status, api, login, start_ctrl, wait_for, wait_state)


class Relogin:
    """Logs the same account in again and again from a thread of its own,
    so that the logins overlap every step of the acceleration."""

    def __init__(self, body=LOGIN):
        self.body = body
        self.replies = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            self.replies.append(api("/route/Login", self.body))
            time.sleep(0.02)

    def close(self):
        self.stop.set()
        self.thread.join(30)
        assert not self.thread.is_alive(), "a login did not return"
        return self.replies


def reports(sim, since):
    """The acceleration reports the collector received, as objects."""
    out = [json.loads(r.body) for r in sim.collector(since)]
    return [r for r in out if r.get("id") == 1003 and "status" in r["data"]]


def statuses(sim, since):
    return [r["data"]["status"] for r in reports(sim, since)]


def test_relogin_of_the_same_user_during_an_acceleration(tmp_path):
    with CloudSim(tmp_path / "sim") as sim:
        node = NodeSim(tmp_path / "node", addr="127.0.0.1", delay_ms=5).start()
        peer = ManagePeer()
        ctrl = start_ctrl(tmp_path, sim)
        relogin = None
        try:
            login()
            since = sim.last_seq()
            relogin = Relogin()
            # the acquisition, the link and the success with logins between
            assert acc_ctrl()["status"] == 0
            wait_state(8, timeout=60)
            node.wait_records("heartbeat", timeout=20)
            wait_for(lambda: len(relogin.replies) >= 20, 30, "20 logins")
            replies = relogin.close()
            relogin = None
            bad = [r for r in replies if r["status"] != 0 or r["loginState"] != 2]
            assert not bad, bad[:3]
            # the acceleration is still the same one
            rsp = acc_status()
            assert acc_state(rsp) == 8, rsp
            assert [r.endpoint for r in sim.requests(since=since)].count("accelerate") == 1
            # the node request carried the account, whole
            acc = sim.wait_requests("accelerate", since=since)[0].json()
            assert (acc["acct"], acc["passwd"], acc["spid"]) == \
                ("simuser", "5F4DCC3B5AA765D6", "sp1"), acc
            # a login of the logged-in account is not sent to the cloud
            assert sim.requests("login", since=since) == []
            wait_for(lambda: statuses(sim, since) == [1], 10, "the success report")
            assert reports(sim, since)[0]["user"] == "simuser"

            # another account ends the session and its acceleration
            since = sim.last_seq()
            other = dict(LOGIN, userName="otheruser", userId=20002)
            sim.script("login", {"merge": {"dbLoginID": "otheruser", "userId": 20002}})
            rsp = api("/route/Login", other)
            assert rsp["status"] == 0 and rsp["loginState"] == 2, rsp
            wait_for(lambda: acc_state(api("/route/AccStatus", {"userId": 20002})) == 0, 15,
                     "the acceleration to end")
            node.wait_records("close", timeout=10)
            wait_for(lambda: statuses(sim, since) == [2], 10, "the stop report")
            # the stop is the old session's
            assert reports(sim, since)[0]["user"] == "simuser"
            assert peer.kinds()[-1] == (6, 0)
        finally:
            if relogin:
                relogin.close()
            ctrl.stop()
            peer.close()
            node.stop()
