#include "ctrl/manage_cmd.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/socket_info.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kPlain = JSON_C_TO_STRING_PLAIN;
// Names the exchange sockets (ss -x shows them beside acc-proxy's).
constexpr const char *kExchangeTag = "tavuro_ctrl_proxy_fd";

json_object *new_envelope(manage::cmd cmd, uint8_t sub)
{
    json_object *o = manage::new_message(cmd, sub);
    if (!o) LOG_E("create new object failed!");
    return o;
}

// Builders refuse a descriptor that was never set up.
bool fd_ok(int fd)
{
    if (fd > 0) return true;
    LOG_E("proxy mode config fd is error!");
    return false;
}

// Fixed-size messages: the text must be shorter than the 1024-byte buffer.
uint8_t copy_fixed(json_object *o, char out[MANAGE_FIXED_MSG_LEN], size_t *len)
{
    size_t n = 0;
    const char *s = json_object_to_json_string_length(o, kPlain, &n);
    if (!s || n >= MANAGE_FIXED_MSG_LEN) {
        LOG_E(" the point is NULL!");
        return MANAGE_ERR_GENERAL;
    }
    std::memcpy(out, s, n + 1);
    *len = n;
    return 0;
}

// Sends one list message whose text is already built.
uint8_t send_list_text(const char *s, size_t n, const char *log_fmt)
{
    buf_ptr buf(static_cast<char *>(std::calloc(1, n + 1)));
    if (!buf) {
        LOG_E("malloc failed!, errno : %d, msg : %s.", errno, strerror(errno));
        return MANAGE_ERR_NO_MEMORY;
    }
    std::memcpy(buf.get(), s, n);
    LOG_D(log_fmt, buf.get());
    return send_manage_cmd_to_mode(buf.get(), n, nullptr, 0);
}

struct list_arg {
    const char *key;
    json_object *arr;  // lent; null when absent
};

uint8_t send_object(json_object *o, const char *log_fmt)
{
    size_t n = 0;
    const char *s = json_object_to_json_string_length(o, kPlain, &n);
    if (!s) {
        LOG_E(" the point is NULL!");
        return MANAGE_ERR_GENERAL;
    }
    return send_list_text(s, n, log_fmt);
}

// One list message, or several when the text would not fit in one
// datagram: the receiver drops an over-long datagram unanswered, which
// would read here as success. Every part repeats the envelope and keeps
// the lists and their elements in order, so the receiver's first-wins
// rule gives the same result.
uint8_t send_lists(manage::cmd cmd, uint8_t sub, const list_arg *lists, size_t count,
                   const char *log_fmt)
{
    json_ptr whole(new_envelope(cmd, sub));
    if (!whole) return MANAGE_ERR_JSON_CREATE;
    for (size_t i = 0; i < count; ++i)
        if (lists[i].arr)
            json_object_object_add(whole.get(), lists[i].key, json_object_get(lists[i].arr));
    size_t n = 0;
    const char *s = json_object_to_json_string_length(whole.get(), kPlain, &n);
    if (!s) {
        LOG_E(" the point is NULL!");
        return MANAGE_ERR_GENERAL;
    }
    if (n <= MANAGE_MSG_MAX) return send_list_text(s, n, log_fmt);

    size_t base = 0;
    {
        json_ptr env(new_envelope(cmd, sub));
        if (!env) return MANAGE_ERR_JSON_CREATE;
        json_object_to_json_string_length(env.get(), kPlain, &base);
    }
    json_ptr part;
    json_object *cur_arr = nullptr;  // the array of lists[cur_list] inside part
    size_t cur_list = count;
    size_t est = 0;
    auto flush = [&]() -> uint8_t {
        if (!part) return 0;
        uint8_t r = send_object(part.get(), log_fmt);
        part.reset();
        cur_arr = nullptr;
        cur_list = count;
        return r;
    };
    for (size_t li = 0; li < count; ++li) {
        json_object *arr = lists[li].arr;
        if (!arr) continue;
        size_t key_cost = std::strlen(lists[li].key) + 6;  // ,"key":[]
        size_t len = json_object_array_length(arr);
        for (size_t i = 0; i < len; ++i) {
            json_object *e = json_object_array_get_idx(arr, i);
            size_t elen = 0;
            json_object_to_json_string_length(e, kPlain, &elen);
            if (base + key_cost + elen > MANAGE_MSG_MAX) {
                LOG_E("list element too long for one message, skipped! key : %s.",
                      lists[li].key);
                continue;
            }
            size_t add = (cur_list == li ? elen + 1 : key_cost + elen);
            if (part && est + add > MANAGE_MSG_MAX) {
                if (uint8_t r = flush(); r != 0) return r;
            }
            if (!part) {
                part.reset(new_envelope(cmd, sub));
                if (!part) return MANAGE_ERR_JSON_CREATE;
                est = base;
            }
            if (cur_list != li) {
                cur_arr = json_object_new_array();
                if (!cur_arr) {
                    LOG_E("create new array object failed!");
                    return MANAGE_ERR_JSON_CREATE;
                }
                json_object_object_add(part.get(), lists[li].key, cur_arr);
                cur_list = li;
                est += key_cost + elen;
            } else {
                est += elen + 1;
            }
            json_object_array_add(cur_arr, json_object_get(e));
        }
    }
    return flush();
}

}  // namespace

uint8_t send_manage_cmd_to_mode(const char *text, size_t len, char *rsp, size_t rsp_size)
{
    if (!text || len == 0) {
        LOG_E("the argument point is NULL!");
        return MANAGE_ERR_GENERAL;
    }
    unique_fd fd;
    if (manage::open_exchange_socket(PROXY_FD_PATH, kExchangeTag, &fd) != 0) {
        LOG_E("sendto mode cfg cmd failed! fd : %d, errno : %d, msg : %s.", fd.get(), errno,
              strerror(errno));
        return MANAGE_ERR_GENERAL;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(MANAGE_REPLY_WAIT_MS);
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    };
    // Sent once; a full queue at acc-proxy is waited out within the deadline.
    for (;;) {
        if (send(fd.get(), text, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len)) break;
        if (errno == EINTR) continue;
        pollfd p{fd.get(), POLLOUT, 0};
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && left_ms() > 0 &&
            poll(&p, 1, left_ms()) >= 0)
            continue;
        LOG_E("sendto mode cfg cmd failed! fd : %d, errno : %d, msg : %s.", fd.get(), errno,
              strerror(errno));
        return MANAGE_ERR_GENERAL;
    }

    char buf[MANAGE_REPLY_MAX + 1] = {};
    ssize_t n = -1;
    for (;;) {
        n = recv(fd.get(), buf, MANAGE_REPLY_MAX, 0);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            LOG_E("read data failed! fd : %d, errno : %d, msg : %s.", fd.get(), errno,
                  strerror(errno));
            return MANAGE_ERR_GENERAL;
        }
        const int wait = left_ms();
        pollfd p{fd.get(), POLLIN, 0};
        if (wait == 0 || (poll(&p, 1, wait) < 0 && errno != EINTR)) break;
    }
    if (n < 0) {
        // The socket closes with this function: a late reply is refused
        // by the kernel and can never be read as another message's.
        LOG_E("no reply from acc-proxy within %d ms; the management message failed!",
              MANAGE_REPLY_WAIT_MS);
        return MANAGE_ERR_GENERAL;
    }
    LOG_D("recv proxy mode response data : %s.", buf);
    if (rsp && rsp_size > 0) {
        // a query: its answer is the text itself
        size_t c = static_cast<size_t>(n) < rsp_size ? static_cast<size_t>(n) : rsp_size;
        std::memcpy(rsp, buf, c);
        return 0;
    }
    if (static_cast<size_t>(n) == sizeof(manage::REPLY_OK) - 1 &&
        std::memcmp(buf, manage::REPLY_OK, static_cast<size_t>(n)) == 0)
        return 0;
    LOG_E("acc-proxy refused the management message! reply : %s.", buf);
    return MANAGE_ERR_GENERAL;
}

uint8_t query_acc_cfg_from_mode(int fd, char *rsp, size_t rsp_size)
{
    if (!rsp || rsp_size == 0) {
        LOG_E("the argument point is NULL!");
        return MANAGE_ERR_GENERAL;
    }
    if (!fd_ok(fd)) return MANAGE_ERR_GENERAL;
    json_ptr o(new_envelope(manage::CMD_ACC, manage::ACC_GET_CFG));
    if (!o) return MANAGE_ERR_JSON_CREATE;
    char text[MANAGE_FIXED_MSG_LEN];
    size_t n;
    if (uint8_t r = copy_fixed(o.get(), text, &n); r != 0) return r;
    std::memset(rsp, 0, rsp_size);
    return send_manage_cmd_to_mode(text, n, rsp, rsp_size - 1);
}

bool acc_cfg_dump_is_empty(const char *dump)
{
    // a proxy that was never configured (or started again) holds flow
    // rule 0 and no DNS server
    unsigned rule = 0;
    char dns[64] = {};
    if (!dump || sscanf(dump, "[acc cfg] ucFlowRule : [%u], dns server : [%63[^]]]", &rule, dns) != 2)
        return false;
    return rule == 0 || strcmp(dns, "0.0.0.0") == 0;
}

uint8_t clear_mode_all_cfg_data(int fd)
{
    if (!fd_ok(fd)) return MANAGE_ERR_GENERAL;
    json_ptr o(new_envelope(manage::CMD_CLEAR_ALL, 0));
    if (!o) return MANAGE_ERR_JSON_CREATE;
    char text[MANAGE_FIXED_MSG_LEN];
    size_t n;
    if (uint8_t r = copy_fixed(o.get(), text, &n); r != 0) return r;
    LOG_D("clear mode cfg information : %s.", text);
    return send_manage_cmd_to_mode(text, n, nullptr, 0);
}

uint8_t send_acc_cfg_to_mode(int fd, const char *node_ip,
                             const char set_names[manage::SET_COUNT][manage::SET_NAME_LEN])
{
    if (!node_ip || !set_names) {
        LOG_E("the argument point is NULL!");
        return MANAGE_ERR_GENERAL;
    }
    if (!fd_ok(fd)) return MANAGE_ERR_GENERAL;
    json_ptr o(new_envelope(manage::CMD_ACC, manage::ACC_SET_CFG));
    if (!o) return MANAGE_ERR_JSON_CREATE;
    json_object_object_add(o.get(), manage::KEY_DNS_ADDR, json_object_new_string(node_ip));
    json_object_object_add(o.get(), manage::KEY_DNS_PORT, json_object_new_int(MANAGE_NODE_DNS_PORT));
    for (const manage::set_key &k : manage::SET_KEYS) {
        char name[manage::SET_NAME_LEN];
        std::memcpy(name, set_names[k.index()], sizeof(name));
        name[sizeof(name) - 1] = '\0';
        json_object_object_add(o.get(), k.key, json_object_new_string(name));
    }
    char text[MANAGE_FIXED_MSG_LEN];
    size_t n;
    if (uint8_t r = copy_fixed(o.get(), text, &n); r != 0) return r;
    LOG_D("send acc config to mode : %s.", text);
    return send_manage_cmd_to_mode(text, n, nullptr, 0);
}

uint8_t send_flow_rule_to_mode(int fd)
{
    if (!fd_ok(fd)) return MANAGE_ERR_GENERAL;
    json_ptr o(new_envelope(manage::CMD_ACC, manage::ACC_FLOW_RULE));
    if (!o) return MANAGE_ERR_JSON_CREATE;
    json_object_object_add(o.get(), manage::KEY_FLOW_RULE, json_object_new_int(MANAGE_FLOW_RULE));
    char text[MANAGE_FIXED_MSG_LEN];
    size_t n;
    if (uint8_t r = copy_fixed(o.get(), text, &n); r != 0) return r;
    return send_manage_cmd_to_mode(text, n, nullptr, 0);
}

uint8_t send_auth_cfg_to_mode(int fd, const char *username, const char *password,
                              const char *node_ip, const char *dev_ip, const char *dev_mac)
{
    if (!username || !password || !node_ip || !dev_ip) {
        LOG_E("the argument point is NULL!");
        return MANAGE_ERR_GENERAL;
    }
    if (!fd_ok(fd)) return MANAGE_ERR_GENERAL;
    json_ptr o(new_envelope(manage::CMD_AUTH, manage::AUTH_SET));
    if (!o) return MANAGE_ERR_JSON_CREATE;
    json_object_object_add(o.get(), manage::KEY_USERNAME, json_object_new_string(username));
    json_object_object_add(o.get(), manage::KEY_PASSWORD, json_object_new_string(password));
    json_object_object_add(o.get(), manage::KEY_PROXY_SERVER, json_object_new_string(node_ip));
    json_object_object_add(o.get(), manage::KEY_PROXY_TCP_PORT, json_object_new_int(MANAGE_NODE_TCP_PORT));
    json_object_object_add(o.get(), manage::KEY_PROXY_UDP_PORT, json_object_new_int(MANAGE_NODE_UDP_PORT));
    json_object *dev = json_object_new_array();
    if (!dev) {
        LOG_E("create new array object failed!");
        return MANAGE_ERR_JSON_CREATE;
    }
    json_object_array_add(dev, json_object_new_string(dev_ip));
    json_object_object_add(o.get(), manage::KEY_DEV, dev);
    if (dev_mac && *dev_mac) {
        json_object *mac = json_object_new_array();
        if (!mac) {
            LOG_E("create new array object failed!");
            return MANAGE_ERR_JSON_CREATE;
        }
        json_object_array_add(mac, json_object_new_string(dev_mac));
        json_object_object_add(o.get(), manage::KEY_DEV_MAC, mac);
    }
    char text[MANAGE_FIXED_MSG_LEN];
    size_t n;
    if (uint8_t r = copy_fixed(o.get(), text, &n); r != 0) return r;
    // The log shows the message with the password masked.
    json_object_object_add(o.get(), manage::KEY_PASSWORD, json_object_new_string("******"));
    LOG_D("send auth config to mode : %s.", json_object_to_json_string_ext(o.get(), kPlain));
    return send_manage_cmd_to_mode(text, n, nullptr, 0);
}

uint8_t send_domain_cfg_to_mode(int fd, json_object *black, json_object *grey, json_object *white,
                                json_object *cdn, json_object *cn2)
{
    json_ptr b(black), g(grey), w(white), c(cdn), c2(cn2);
    if (!fd_ok(fd)) return MANAGE_ERR_GENERAL;
    const list_arg lists[] = {
        {manage::KEY_BLACK, b.get()}, {manage::KEY_GREY, g.get()}, {manage::KEY_WHITE, w.get()}, {manage::KEY_CDN, c.get()},
        {manage::KEY_CN2, c2.get()},
    };
    return send_lists(manage::CMD_DOMAIN, manage::DOMAIN_SET, lists, std::size(lists), "send domain config to mode : %s.");
}

uint8_t send_port_cfg_to_mode(int fd, json_object **udp, json_object **tcp)
{
    json_ptr u(udp ? *udp : nullptr), t(tcp ? *tcp : nullptr);
    if (udp) *udp = nullptr;
    if (tcp) *tcp = nullptr;
    if (!udp || !tcp) {
        LOG_E("the argument point is NULL!");
        return MANAGE_ERR_GENERAL;
    }
    if (!fd_ok(fd)) return MANAGE_ERR_GENERAL;
    const list_arg lists[] = {{manage::KEY_UDP_PORTS, u.get()}, {manage::KEY_TCP_PORTS, t.get()}};
    uint8_t r = send_lists(manage::CMD_ACC, manage::ACC_SET_PORTS, lists, std::size(lists), "send port config to mode : %s.");
    if (r != 0) LOG_E("send port config to mode failed!");
    return r;
}
