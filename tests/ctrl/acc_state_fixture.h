// The peers of the acceleration state in one process: a fake acc-proxy
// management socket at /tmp/tavuro_proxy_fd and a fake log collector on
// 127.0.0.1:9240, served by one thread that records every datagram in
// arrival order. The sets live in the sandbox's kernel.
#pragma once

#include "common/ipset_ctrl.h"
#include "common/role.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "ctrl/acc_log.h"
#include "ctrl/acc_state.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/login_record.h"
#include "log_capture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace acc_test {

struct event {
    std::string peer;  // "proxy" or "log"
    std::string text;
};

inline const char *const kSetNames[9] = {"tb_t", "tg_t", "tw_t", "tb_u", "tg_u",
                                         "tw_u", "tb_p", "tg_p", "tw_p"};

inline std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
    pclose(p);
    return out;
}

// Names of the test's sets present in the kernel, sorted.
inline std::string present_sets()
{
    return sh("ipset list -n 2>/dev/null | grep '^t[bgw]_' | sort | tr '\\n' ' '");
}

class Peers : public ::testing::Test {
protected:
    void SetUp() override
    {
        acc_set_role(ACC_ROLE_CTRL);
        open_test_log();
        unlink(PROXY_FD_PATH);
        proxy_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un pa = make_unix_addr(PROXY_FD_PATH);
        ASSERT_EQ(bind(proxy_, reinterpret_cast<sockaddr *>(&pa), UNIX_ADDR_LEN), 0);
        collector_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in ca{};
        ca.sin_family = AF_INET;
        ca.sin_port = htons(ACC_LOG_PORT);
        ca.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(collector_, reinterpret_cast<sockaddr *>(&ca), sizeof(ca)), 0);

        ctrl_context &c = g_ctrl_ctx;
        unlink(CTRL_PROXY_FD_PATH);
        c.proxy_link_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un la = make_unix_addr(CTRL_PROXY_FD_PATH);
        ASSERT_EQ(bind(c.proxy_link_fd, reinterpret_cast<sockaddr *>(&la), UNIX_ADDR_LEN), 0);
        ipset_set_backend(0);
        ASSERT_EQ(ipset_init(&c.set_client_fd), 0);
        for (int i = 0; i < 9; ++i) acc_strlcpy(c.cfg.set_names[i], kSetNames[i], 32);
        acc_strlcpy(c.cfg.route_mac, "00:11:22:33:44:55", sizeof(c.cfg.route_mac));
        acc_strlcpy(c.cfg.product_model, "model-x", sizeof(c.cfg.product_model));
        acc_strlcpy(c.cfg.guid, "0123456789abcdef0123456789abcdef", sizeof(c.cfg.guid));
        login_reply_t reply{};
        acc_strlcpy(reply.dbLoginID, "simuser", sizeof(reply.dbLoginID));
        reply.userId = 10001;
        set_login_reply(&c, reply);

        acc_log_ctx.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        acc_log_ctx.collector_addr = htonl(INADDR_LOOPBACK);
        acc_log_ctx.collector_port = htons(ACC_LOG_PORT);
        acc_strlcpy(acc_log_ctx.public_ip, "203.0.113.177", sizeof(acc_log_ctx.public_ip));

        stop_ = false;
        drop_ = false;
        dropped_ = false;
        proxy_budget_ = 0;
        server_ = std::thread([this] { serve(); });
    }

    void TearDown() override
    {
        stop_ = true;
        server_.join();
        unmark_acc_thread();
        ctrl_context &c = g_ctrl_ctx;
        c.acc_state = ACC_IDLE;
        clear_acc_info();
        c.acc_request = acc_request_t{};
        close(c.proxy_link_fd);
        close(c.set_client_fd);
        close(acc_log_ctx.fd);
        acc_log_ctx.fd = 0;
        if (proxy_ >= 0) close(proxy_);
        close(collector_);
        sh("for s in $(ipset list -n | grep '^t[bgw]_'); do ipset destroy $s; done 2>/dev/null");
    }

    // Every datagram either peer received, in order.
    std::vector<event> events()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    std::vector<event> events(const std::string &peer)
    {
        std::vector<event> out;
        for (event &e : events())
            if (e.peer == peer) out.push_back(e);
        return out;
    }
    void clear_events()
    {
        std::lock_guard<std::mutex> lock(mu_);
        events_.clear();
    }
    // What the proxy answers to the configuration query.
    void set_acc_cfg_dump(std::string text)
    {
        std::lock_guard<std::mutex> lock(mu_);
        acc_cfg_dump_ = std::move(text);
    }
    // The proxy socket goes away after it has answered n more messages.
    void proxy_fails_after(int n) { proxy_budget_ = n; }
    // The proxy socket goes away now.
    void drop_proxy()
    {
        drop_ = true;
        while (!dropped_) usleep(1000);
    }

    // A start as the acceleration thread takes it: state 1 recorded (the
    // route), then the request of its datagram applied.
    void start_acc(uint32_t game_id = 7001)
    {
        acc_request_t r{};
        r.ctrlType = 1;
        r.gameId = game_id;
        r.gameType = 2;
        r.gameArea = 31;
        r.serverid = 32;
        r.devType = 3;
        acc_strlcpy(r.devMac, "AA:BB:CC:DD:EE:FF", sizeof(r.devMac));
        acc_strlcpy(r.devIpv4, "192.168.1.20", sizeof(r.devIpv4));
        acc_strlcpy(r.gameName, "Game", sizeof(r.gameName));
        ASSERT_EQ(set_do_acc_state(ACC_START), 0);
        ASSERT_EQ(begin_acc_start(r), 0);
        acc_node_t n{};
        n.id = 101;
        acc_strlcpy(n.ip, "127.0.0.1", sizeof(n.ip));
        acc_strlcpy(n.userName, "simacc", sizeof(n.userName));
        acc_strlcpy(n.vpnPassword, "4242", sizeof(n.vpnPassword));
        acc_strlcpy(n.serverCode, "101-sim", sizeof(n.serverCode));
        set_acc_node(n);
    }

private:
    void serve()
    {
        while (!stop_) {
            if (drop_ && !dropped_) {
                close(proxy_);
                proxy_ = -1;
                unlink(PROXY_FD_PATH);
                dropped_ = true;
            }
            pollfd p[2] = {{proxy_, POLLIN, 0}, {collector_, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0) continue;
            char buf[16384];
            if (proxy_ >= 0 && (p[0].revents & POLLIN)) {
                sockaddr_un from{};
                socklen_t fl = sizeof(from);
                ssize_t n = recvfrom(proxy_, buf, sizeof(buf), 0,
                                     reinterpret_cast<sockaddr *>(&from), &fl);
                if (n > 0) {
                    record("proxy", std::string(buf, static_cast<size_t>(n)));
                    if (proxy_budget_ > 0 && --proxy_budget_ == 0) {
                        // gone before the sender's next message; its wait
                        // for this answer ends without one
                        close(proxy_);
                        proxy_ = -1;
                        unlink(PROXY_FD_PATH);
                    } else {
                        // the configuration query is answered with its dump,
                        // every setting with the success status
                        std::string reply = "0";
                        if (std::string_view(buf, static_cast<size_t>(n)) == R"({"Cmd":3,"Subcmd":1})") {
                            std::lock_guard<std::mutex> lock(mu_);
                            reply = acc_cfg_dump_;
                        }
                        sendto(proxy_, reply.data(), reply.size(), 0,
                               reinterpret_cast<sockaddr *>(&from), fl);
                    }
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = recv(collector_, buf, sizeof(buf), 0);
                if (n > 0) record("log", std::string(buf, static_cast<size_t>(n)));
            }
        }
    }
    void record(const char *peer, std::string text)
    {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back({peer, std::move(text)});
    }

    std::string acc_cfg_dump_ =
        "[acc cfg] ucFlowRule : [5], dns server : [127.0.0.1], dns port : [5312].\n";
    int proxy_ = -1;
    int collector_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> proxy_budget_{0};
    std::atomic<bool> drop_{false}, dropped_{false};
    std::thread server_;
    std::mutex mu_;
    std::vector<event> events_;
};

// A key of a JSON text, or "" when the text or the key is missing.
inline std::string key_of(const std::string &text, const char *key)
{
    json_object *o = json_tokener_parse(text.c_str());
    std::string out;
    json_object *v = nullptr;
    if (o && json_object_object_get_ex(o, key, &v))
        out = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
    json_object_put(o);
    return out;
}

// True when the peer of a stream socket has closed its end.
inline bool peer_closed(int fd)
{
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// "Cmd/Subcmd" of a management message.
inline std::string cmd_of(const std::string &text)
{
    return key_of(text, "Cmd") + "/" + key_of(text, "Subcmd");
}

}  // namespace acc_test
