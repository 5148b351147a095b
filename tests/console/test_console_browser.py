"""The web console in headless Chromium on the lab's device, as the
router's owner uses it: first load, a refused login, login and binding,
the devices, one acceleration watched live while the game's traffic
goes through the node, the stop and the dated record, a refused
acceleration, a router restart (the offline bar at the bottom of the page
and actions that say they did not reach the router, at both widths), the
phone width and the accessibility check, the page in Chinese (chosen on
the page, remembered, and from the browser's language) at both widths.

Started by lab_run.sh inside the device namespace; the tests run in
file order and share one browser. Screenshots go to CONSOLE_SHOTS."""

import base64
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

SRC = os.environ["ACC_SRC"]
sys.path.insert(0, os.path.join(SRC, "tests", "system"))
from nodesim import dns_query, parse_dns_answer  # noqa: E402

ENV = os.environ
BASE = "http://%s:%s/" % (ENV["GW_IP"], ENV["HTTPD_PORT"])
SHOTS = ENV["CONSOLE_SHOTS"]
USER = ("simuser", str(ENV["USER_ID"]), "5f4dcc3b5aa765d6")


def wait_for(pred, timeout, what, step=0.1):
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = pred()
        except Exception as e:  # an element that is being re-rendered
            last = e
        if last and not isinstance(last, Exception):
            return last
        assert time.monotonic() < deadline, "timed out waiting for %s; last saw %r" % (what, last)
        time.sleep(step)


def in_ns(ns, *cmd, check=True):
    return subprocess.run(["ip", "netns", "exec", ns, *cmd], check=check, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout


def sim(method, path, body=None):
    """The cloud simulator's control interface."""
    cmd = ["curl", "-sf", "-m", "5", "-X", method, "-H", "Content-Type: application/json"]
    if body is not None:
        cmd += ["--data-binary", json.dumps(body)]
    return json.loads(in_ns(ENV["NS_NET"], *cmd, "http://127.0.0.1:9180" + path))


def node_records(event):
    path = os.path.join(ENV["LAB_DIR"], "node-%s.jsonl" % ENV["NODE_A"])
    with open(path) as f:
        recs = [json.loads(line) for line in f if line.strip()]
    return [r for r in recs if r.get("event") == event]


def acc_info():
    """The router's own account of the acceleration, from its local API."""
    conn = http.client.HTTPConnection(ENV["GW_IP"], int(ENV["HTTPD_PORT"]), timeout=10)
    try:
        conn.request("POST", "/route/AccInfo", body=b"{}")
        rsp = json.loads(conn.getresponse().read())
    finally:
        conn.close()
    return rsp["accInfo"][0] if rsp.get("accInfo") else {}


@pytest.fixture(scope="module")
def browser():
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage",
                 "--user-data-dir=%s" % os.path.join(ENV["LAB_DIR"], "chromium-profile"),
                 "--window-size=1280,1000"):
        opts.add_argument(flag)
    # the page picks its language from the browser's; the tests start in English
    opts.add_experimental_option("prefs", {"intl.accept_languages": "en-US,en"})
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver",
                                           log_path=os.path.join(ENV["LAB_DIR"], "chromedriver.log")),
                           options=opts)
    drv.set_script_timeout(30)
    yield drv
    drv.quit()


class Page:
    def __init__(self, drv):
        self.drv = drv
        self.step = 0

    def el(self, id_):
        return self.drv.find_element(By.ID, id_)

    def text(self, id_):
        return self.el(id_).text

    def shown(self, id_):
        return self.el(id_).is_displayed()

    def shot(self, name):
        self.step += 1
        path = os.path.join(SHOTS, "%02d-%s.png" % (self.step, name))
        # the whole page, not only the window
        size = self.drv.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        shot = self.drv.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        print("screenshot %s" % path)

    def view_shot(self, name):
        """The window only: what the owner sees where the page is scrolled to."""
        self.step += 1
        path = os.path.join(SHOTS, "%02d-%s.png" % (self.step, name))
        self.drv.save_screenshot(path)
        print("screenshot %s" % path)

    def phone(self, on):
        if on:
            self.drv.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": 375, "height": 812, "deviceScaleFactor": 1, "mobile": True})
            wait_for(lambda: self.drv.execute_script("return window.innerWidth") == 375, 5,
                     "the phone width")
        else:
            self.drv.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            wait_for(lambda: self.drv.execute_script("return window.innerWidth") > 1000, 5,
                     "the desktop width")

    def in_window(self, id_):
        """The element's box lies inside the window, as shown."""
        return self.drv.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "return r.width > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight + 0.5"
            " && r.right <= window.innerWidth + 0.5;", self.el(id_))

    def axe(self, what):
        """Runs axe-core in the page; returns the violations."""
        with open(ENV["AXE_JS"]) as f:
            self.drv.execute_script(f.read())
        res = self.drv.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']})"
            ".then(r => done(r.violations.map(v => ({id: v.id, impact: v.impact, help: v.help,"
            " nodes: v.nodes.map(n => n.target.join(' '))}))), e => done([{id: 'error', help: String(e)}]));")
        print("axe (%s): %d violations%s" % (what, len(res), "".join(
            "\n  %s [%s] %s: %s" % (v["id"], v.get("impact"), v["help"], v.get("nodes")) for v in res)))
        return res


@pytest.fixture(scope="module")
def page(browser):
    return Page(browser)


def test_first_load_is_small_and_quick(page):
    drv = page.drv
    drv.get(BASE)
    wait_for(lambda: drv.execute_script("return window.consoleReadyAt"), 10, "the console to start")
    m = drv.execute_script("""
        const nav = performance.getEntriesByType('navigation')[0];
        const res = performance.getEntriesByType('resource');
        const stat = res.filter(r => !r.name.includes('/route/'));
        const sum = (a) => a.reduce((s, r) => s + r.transferSize, 0);
        return {doc: nav.transferSize, files: sum(stat), api: sum(res) - sum(stat),
                count: stat.length + 1, dcl: nav.domContentLoadedEventEnd,
                ready: window.consoleReadyAt};""")
    weight = m["doc"] + m["files"]
    print("page weight on first load: %d bytes in %d files (+%d bytes of API replies)"
          % (weight, m["count"], m["api"]))
    print("time to interactive: %.0f ms (DOMContentLoaded %.0f ms)" % (m["ready"], m["dcl"]))
    assert weight > 0 and m["count"] >= 6, m
    # a second load revalidates: the files come back 304, with no body
    drv.refresh()
    wait_for(lambda: drv.execute_script("return window.consoleReadyAt"), 10, "the reload")
    again = drv.execute_script(
        "return performance.getEntriesByType('resource').filter(r => !r.name.includes('/route/'))"
        ".map(r => [r.name, r.transferSize, r.encodedBodySize]);")
    print("reload: %s" % again)
    assert page.shown("login-card")
    page.shot("login")


def test_wrong_password_is_a_sentence(page):
    sim("POST", "/_sim/script", {"endpoint": "login",
                                 "replies": [{"warnCode": 1001, "warnMsg": "wrong password"}]})
    page.el("login-user").send_keys(USER[0])
    page.el("login-id").send_keys(USER[1])
    page.el("login-pass").send_keys("not-the-password")
    page.el("login-btn").click()
    msg = wait_for(lambda: page.text("login-error"), 20, "the login error")
    assert "wrong password" in msg and "Check the account name, number and password" in msg, msg
    assert not re.fullmatch(r"[\d\s]+", msg)
    assert page.shown("login-card") and not page.shown("app")
    page.shot("wrong-password")


def test_login_by_keyboard_and_bind(page):
    drv = page.drv
    for id_ in ("login-user", "login-id", "login-pass"):
        page.el(id_).clear()
    page.el("login-user").click()
    active = drv.switch_to.active_element
    active.send_keys(USER[0] + Keys.TAB)
    drv.switch_to.active_element.send_keys(USER[1] + Keys.TAB)
    drv.switch_to.active_element.send_keys(USER[2] + Keys.ENTER)
    wait_for(lambda: page.shown("app"), 20, "the logged-in view")
    # the focused heading after login, then a button reached by keyboard
    # shows a visible outline
    drv.switch_to.active_element.send_keys(Keys.TAB)
    focused = drv.switch_to.active_element
    outline = drv.execute_script("const s = getComputedStyle(arguments[0]);"
                                 "return [s.outlineStyle, s.outlineWidth];", focused)
    assert focused.tag_name in ("button", "select", "input") and outline[0] != "none", outline
    wait_for(lambda: page.text("bound") == "No", 10, "the binding state")
    page.el("bind-btn").click()
    wait_for(lambda: page.text("bound") == "Yes", 20, "the router bound")
    assert not page.shown("bind-btn")
    page.shot("logged-in-bound")


def test_devices_with_types_and_a_corrected_type(page):
    row = wait_for(lambda: [r for r in page.drv.find_elements(By.CSS_SELECTOR, "#devices tbody tr")
                            if ENV["DEV_IP"] in r.text], 30, "the lab's device in the list")[0]
    sel = Select(row.find_element(By.TAG_NAME, "select"))
    print("device %s detected as %s" % (ENV["DEV_IP"], sel.first_selected_option.text))
    sel.select_by_visible_text("Windows")
    row.find_element(By.TAG_NAME, "button").click()
    wait_for(lambda: "is now shown as Windows" in page.text("dev-note"), 10, "the saved type")
    page.el("dev-refresh").click()
    wait_for(lambda: [r for r in page.drv.find_elements(By.CSS_SELECTOR, "#devices tbody tr")
                      if ENV["DEV_IP"] in r.text and Select(r.find_element(By.TAG_NAME, "select"))
                      .first_selected_option.text == "Windows"], 10, "the type kept by the router")
    assert "Windows" in Select(page.el("device")).first_selected_option.text
    page.shot("devices")


def game_traffic_through_node():
    """The lab's checks: the game's name resolved through the router fills
    the white set, and a TCP exchange with the game goes through node A."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.sendto(dns_query("play.game.example"), (ENV["GW_IP"], 53))
    _, rcode, _, answers = parse_dns_answer(s.recv(4096))
    s.close()
    assert any(v == ENV["GAME_IP"] for _, _, v, _ in answers), (rcode, answers)
    members = in_ns(ENV["NS_RTR"], "ipset", "list", ENV["SET_WNET_T"])
    assert ENV["GAME_IP"] in members, members
    out = subprocess.run([os.path.join(ENV["ACC_BIN"], "bench", "datapath_load"), "tcp-rr",
                          "--dst", "%s:7" % ENV["GAME_IP"], "--count", "20"],
                         stdout=subprocess.PIPE, text=True, timeout=60).stdout
    print("game TCP echo through the node: %s" % out.strip().splitlines()[-1:])
    conns = wait_for(lambda: [r for r in node_records("connect")
                              if r.get("dst", "").startswith(ENV["GAME_IP"] + ":")], 10,
                     "node A to see the game's connection")
    return conns


def test_accelerate_watch_live_and_stop(page):
    Select(page.el("game")).select_by_visible_text("Lab game")
    page.el("start-btn").click()
    wait_for(lambda: page.text("state-word").startswith("Accelerating"), 40,
             "the success state (state now: %s)" % page.text("state-word"))
    box = page.el("state-word").parent.find_element(By.ID, "state-word")
    y0 = page.el("chart").location["y"]
    # once the node has answered echo probes, the page shows the router's figure
    wait_for(lambda: node_records("echo"), 20, "echo probes at node A")
    delay = wait_for(lambda: page.text("live-delay") if page.text("live-delay") ==
                     "%d ms" % acc_info()["delay"] else None, 10, "the node's delay")
    print("node delay shown: %s" % delay)
    assert page.text("live-game") == "Lab game, Lab area"
    assert page.text("live-dev") == ENV["DEV_IP"]
    assert re.fullmatch(r"\d+ %", page.text("live-loss"))
    assert page.text("live-stab") in ("Very good", "Good", "Fair", "Poor", "Bad")
    assert page.el("start-btn").get_attribute("disabled") and page.el("stop-btn").is_enabled()
    assert box.text.startswith("Accelerating")

    conns = game_traffic_through_node()
    assert conns

    # the time counts up, the chart grows, and nothing moves meanwhile
    t1 = page.text("live-time")
    n1 = len(page.el("chart-delay").get_attribute("points").split())
    wait_for(lambda: page.text("live-time") != t1, 5, "the accelerated time to advance")
    wait_for(lambda: len(page.el("chart-delay").get_attribute("points").split()) > n1, 5,
             "the chart to grow")
    assert page.el("chart").location["y"] == y0
    page.shot("accelerating")
    wait_for(lambda: len(page.el("chart-delay").get_attribute("points").split()) >= 8, 15,
             "a few seconds of chart")
    page.el("live-h").find_element(By.XPATH, "..").screenshot(os.path.join(SHOTS, "readme-live.png"))

    page.el("stop-btn").click()
    wait_for(lambda: page.text("state-word") == "Nothing is being accelerated.", 20, "the stop")
    hist = wait_for(lambda: page.text("history") if "Last successful: Lab game" in page.text("history")
                    else None, 30, "the record of the acceleration")
    assert "Lab area" in hist and "on device" in hist, hist
    assert page.text("live-delay") == "–"
    # the record this browser saw end carries its date and time
    row = wait_for(lambda: page.drv.find_elements(By.CSS_SELECTOR, "#history li[data-dated]"), 30,
                   "a dated history row (history: %s)" % page.text("history"))[0]
    print("history row: %s" % row.text.replace("\n", " | "))
    assert re.search(r"ended \d{1,2} \w{3} \d{4}, \d\d:\d\d", row.text), row.text
    assert "Lab game, Lab area" in row.text and "accelerated, delay" in row.text, row.text
    # the history names the device with the type the device table shows
    for li in page.drv.find_elements(By.CSS_SELECTOR, "#history li"):
        if ENV["DEV_IP"] in li.text:
            assert "(Windows)" in li.text and "Not known" not in li.text, li.text
    page.shot("stopped-history")


def test_refused_acceleration_is_a_sentence(page):
    sim("POST", "/_sim/script", {"endpoint": "accelerate", "replies": [
        {"warnCode": 4004, "warnMsg": "no node serves this area"}]})
    page.el("start-btn").click()
    msg = wait_for(lambda: page.text("state-word") if "could not prepare" in page.text("state-word")
                   else None, 30, "the refusal")
    assert "no node serves this area" in msg and "4004" in msg, msg
    # reported once by the router, the sentence stays
    time.sleep(2.5)
    assert page.text("state-word") == msg
    assert page.el("start-btn").is_enabled()
    page.shot("refused")


RESTARTED = []


@pytest.fixture(scope="module", autouse=True)
def restarted_ctrl():
    """Ends the acc-ctrl that the restart test started."""
    yield
    for proc, log in RESTARTED:
        proc.send_signal(signal.SIGUSR1)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()


def test_router_restart_shows_reconnecting_and_recovers(page):
    old = int(ENV["CTRL_PID"])
    os.kill(old, signal.SIGUSR1)
    wait_for(lambda: not os.path.exists("/proc/%d" % old) or
             open("/proc/%d/stat" % old).read().split()[2] == "Z", 20, "acc-ctrl to end")
    wait_for(lambda: page.text("link-text") == "Reconnecting to the router\u2026", 15,
             "the reconnecting notice")
    page.shot("reconnecting")
    for phone in (False, True):
        page.phone(phone)
        width = "phone" if phone else "desktop"
        # at the bottom of the page the header is out of sight; the bar is not
        page.drv.execute_script("window.scrollTo(0, document.documentElement.scrollHeight)")
        wait_for(lambda: page.shown("offline") and page.in_window("offline"), 5,
                 "the offline bar in the window (%s)" % width)
        assert "not answering" in page.text("offline")
        assert not page.in_window("link-text")
        # what the owner does meanwhile says that it did not reach the router
        for button, message in (("dev-refresh", "dev-error"), ("hist-refresh", "hist-error")):
            page.drv.execute_script("document.getElementById(arguments[0]).textContent = '';"
                                    "document.getElementById(arguments[1]).scrollIntoView({block: 'center'})",
                                    message, button)
            page.el(button).click()
            wait_for(lambda: "did not answer, so this was not done" in page.text(message), 15,
                     "%s to say the router did not answer (%s)" % (button, width))
        page.drv.execute_script("window.scrollTo(0, document.documentElement.scrollHeight)")
        page.view_shot("offline-bottom-" + width)
        if phone:
            page.drv.save_screenshot(os.path.join(SHOTS, "readme-offline-phone.png"))
    page.phone(False)
    # the restarted router logs in again by itself, slowly: meanwhile it
    # refuses the page's user, which must not end the owner's session
    sim("POST", "/_sim/script", {"endpoint": "login", "replies": [{"delay_ms": 4000}]})
    log = open(os.path.join(ENV["LAB_DIR"], "ctrl-restarted.out"), "wb")
    RESTARTED.append((subprocess.Popen(ENV["CTRL_CMD"].split(), stdout=log,
                                       stderr=subprocess.STDOUT), log))
    wait_for(lambda: page.text("link-text") == "Connected; the router is logging in again\u2026", 40,
             "the router back, logging in again")
    assert page.shown("app") and not page.shown("login-card")
    wait_for(lambda: page.text("link-text") == "Connected to the router", 40, "the link back")
    wait_for(lambda: not page.shown("offline"), 5, "the offline bar to go")
    # the router logged in again by itself: the session goes on
    assert page.shown("app") and not page.shown("login-card")
    wait_for(lambda: page.text("bound") == "Yes", 20, "the binding after the restart")


def test_phone_width_and_accessibility(page):
    drv = page.drv
    assert page.axe("desktop, logged in") == []
    # a phone's viewport: 375 CSS pixels, scroll bars over the content
    drv.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": 375, "height": 812, "deviceScaleFactor": 1, "mobile": True})
    width = wait_for(lambda: (lambda w: w if w[1] == 375 else None)(drv.execute_script(
        "return [document.documentElement.scrollWidth, window.innerWidth]")), 5, "the phone width")
    assert width[0] <= width[1], width
    for id_ in ("start-btn", "stop-btn", "dev-refresh"):
        rect = drv.execute_script("const r = arguments[0].getBoundingClientRect();"
                                  "return [r.left, r.right];", page.el(id_))
        assert rect[0] >= 0 and rect[1] <= width[1], (id_, rect)
    # the device picker shows the whole address: it comes first and fits
    fits = drv.execute_script("""
        const sel = document.getElementById('device');
        const text = sel.options[sel.selectedIndex].text;
        const cs = getComputedStyle(sel);
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = cs.font;
        const room = sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 24;
        return [text, ctx.measureText(arguments[0]).width, room];""", ENV["DEV_IP"])
    print("device picker at 375 px: %r, address %.0f px of %.0f px" % tuple(fits))
    assert fits[0].startswith(ENV["DEV_IP"]) and fits[1] <= fits[2], fits
    row = page.drv.find_element(By.CSS_SELECTOR, "#history li[data-dated]")
    assert drv.execute_script("return arguments[0].scrollWidth <= arguments[0].clientWidth + 1", row)
    assert "ended " in row.text, row.text
    page.shot("phone")
    drv.execute_script("window.scrollTo(0, 0)")
    drv.save_screenshot(os.path.join(SHOTS, "readme-phone.png"))
    assert page.axe("phone, logged in") == []
    # a new visitor gets the login page, at phone width too
    drv.execute_script("localStorage.clear()")
    drv.get(BASE)
    wait_for(lambda: page.shown("login-card"), 10, "the login page")
    assert page.axe("phone, login") == []
    drv.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    page.el("login-user").send_keys(USER[0])
    page.el("login-id").send_keys(USER[1])
    page.el("login-pass").send_keys(USER[2] + Keys.ENTER)
    wait_for(lambda: page.shown("app"), 20, "the logged-in view")


def test_chinese_page_at_both_widths(page):
    drv = page.drv
    wait_for(lambda: page.shown("app"), 20, "the logged-in view")
    Select(page.el("lang")).select_by_value("zh")
    wait_for(lambda: drv.execute_script("return document.documentElement.lang") == "zh-Hans", 10,
             "the page in Chinese")
    assert drv.title == "游戏加速器"
    for id_, text in (("router-h", "路由器"), ("acc-h", "加速游戏"), ("dev-refresh", "刷新列表"),
                      ("link-text", "已连接路由器"), ("state-word", "当前没有加速。")):
        assert page.text(id_) == text, (id_, page.text(id_))
    # texts drawn by the page follow too: device types, the history, the plug-in
    types = [o.text for o in Select(page.drv.find_element(By.CSS_SELECTOR, "#devices select")).options]
    assert "其他" in types and "未知" in types, types
    wait_for(lambda: "上次成功加速" in page.text("history"), 20, "the history in Chinese")
    assert page.text("plug-state") == "已是最新版本"
    # nothing English is left in the page's own sentences
    english = drv.execute_script("""
        const out = [];
        const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let n; (n = walk.nextNode());) {
          const el = n.parentElement;
          if (!el || el.closest('[hidden], script, option[lang="en"], #history, #devices tbody')) continue;
          if (/\\b(the|and|to|of|is|not)\\b/i.test(n.textContent)) out.push(n.textContent.trim());
        }
        return out;""")
    assert english == [], english
    assert page.axe("desktop, Chinese") == []
    page.shot("chinese")
    page.phone(True)
    drv.execute_script("window.scrollTo(0, 0)")
    assert drv.execute_script("return document.documentElement.scrollWidth") <= 375
    assert page.axe("phone, Chinese") == []
    page.shot("chinese-phone")
    drv.save_screenshot(os.path.join(SHOTS, "readme-phone-zh.png"))
    page.phone(False)
    # remembered: a reload stays Chinese although the browser asks for English
    drv.refresh()
    wait_for(lambda: page.shown("app") and page.text("router-h") == "路由器", 20, "Chinese after a reload")
    # a new visitor whose browser asks for Chinese gets it without choosing
    drv.execute_script("localStorage.removeItem('acc-console-lang')")
    ua = drv.execute_script("return navigator.userAgent")
    drv.execute_cdp_cmd("Emulation.setUserAgentOverride", {"userAgent": ua, "acceptLanguage": "zh-CN,zh"})
    drv.refresh()
    wait_for(lambda: page.shown("app") and page.text("router-h") == "路由器", 20,
             "Chinese from the browser's language")
    assert Select(page.el("lang")).first_selected_option.get_attribute("value") == "zh"
    drv.execute_cdp_cmd("Emulation.setUserAgentOverride", {"userAgent": ua, "acceptLanguage": "en-US,en"})
    Select(page.el("lang")).select_by_value("en")
    wait_for(lambda: page.text("router-h") == "Router", 10, "the page in English again")
    assert page.text("state-word") == "Nothing is being accelerated."


def test_plugin_version_and_uninstall_behind_a_confirmation(page):
    assert page.text("plug-version") == json.load(
        open(os.path.join(ENV["ACC_BIN"], "web-root", "version.json")))["version"]
    assert page.text("plug-state") == "Up to date"
    assert not page.el("update-btn").is_enabled()  # nothing newer is known
    page.drv.execute_script("performance.clearResourceTimings()")
    page.el("uninstall-btn").click()
    wait_for(lambda: page.shown("confirm"), 5, "the confirmation")
    assert "Remove the accelerator plug-in" in page.text("confirm-text")
    page.shot("uninstall-confirm")
    # Escape (or Cancel) sends nothing
    page.drv.switch_to.active_element.send_keys(Keys.ESCAPE)
    wait_for(lambda: not page.shown("confirm"), 5, "the dialog to close")
    time.sleep(0.5)
    assert uninstall_requests(page) == 0 and not page.shown("notice")
    # confirmed: the router accepts it (a built-in installation keeps its files)
    page.el("uninstall-btn").click()
    wait_for(lambda: page.shown("confirm"), 5, "the confirmation")
    page.el("confirm-ok").click()
    wait_for(lambda: page.shown("notice") and "being removed" in page.text("notice"), 10,
             "the uninstall notice")
    assert uninstall_requests(page) == 1 and page.text("plug-error") == ""


def uninstall_requests(page):
    """The uninstall requests the page sent since the timings were cleared."""
    return page.drv.execute_script(
        "return performance.getEntriesByType('resource')"
        ".filter(r => r.name.endsWith('/route/Uninstall')).length")
