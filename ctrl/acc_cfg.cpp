#include "ctrl/acc_cfg.h"
#include "ctrl/json_util.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/socket_info.h"
#include "ctrl/acc_state.h"
#include "ctrl/proxy_cfg.h"
#include "ctrl/node_speed.h"
#include "ctrl/sys_helpers.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

namespace {

// Longest text of each stored field of an address-list entry; a longer
// field is a format error.
constexpr size_t kAddrFieldMax = 15;
constexpr size_t kPrefixFieldMax = 7;
constexpr size_t kProtoFieldMax = 7;
constexpr size_t kPortsFieldMax = 4095;
constexpr size_t kPortItemMax = 15;
constexpr size_t kPortListPartMax = 15;
constexpr uint32_t kPortMax = 65535;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads a run of at least one character up to (not including) stop;
// false when the run is empty. *pos moves past the run.
bool take_until(std::string_view s, size_t *pos, char stop, std::string_view *out)
{
    size_t end = s.find(stop, *pos);
    if (end == std::string_view::npos) end = s.size();
    if (end == *pos) return false;
    *out = s.substr(*pos, end - *pos);
    *pos = end;
    return true;
}

bool take_char(std::string_view s, size_t *pos, char c)
{
    if (*pos >= s.size() || s[*pos] != c) return false;
    ++*pos;
    return true;
}

// The whole text as a decimal number not above max.
bool parse_dec(std::string_view s, uint32_t max, uint32_t *v)
{
    if (s.empty()) return false;
    uint64_t x = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x, 10);
    if (ec != std::errc() || end != s.data() + s.size() || x > max) return false;
    *v = static_cast<uint32_t>(x);
    return true;
}

// Value of the leading decimal digits (0 when there are none).
uint32_t leading_dec(std::string_view s)
{
    uint64_t x = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        x = x * 10 + static_cast<uint64_t>(c - '0');
        if (x > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<uint32_t>(x);
}

// The list exchange request of "itype" type. 0, 1 or 28.
uint8_t build_list_request(ctrl_context *ctx, uint8_t type, std::string *text)
{
    // the acceleration's copy: the AccCtrl route rewrites acc_request
    const acc_info_t &ar = ctx->acc_info;
    json_ptr req(json_object_new_object());
    if (!req || !json_add_int(req.get(), "gameid", ar.gameId) || !json_add_int(req.get(), "gamearea", ar.gameArea) ||
        !json_add_int(req.get(), "serverid", ar.serverid) || !json_add_int(req.get(), "itype", type)) {
        LOG_E("create new json object failed!");
        return ACC_CFG_ERR_CREATE;
    }
    return acc_cloud_request_text(req.get(), text);
}

struct list_exchange_texts {
    const char *request_fmt;  // debug line of the request text ("%s")
    const char *post_failed;
};

// One list exchange of "itype" type; parse reads the reply into out.
uint8_t list_exchange(ctrl_context *ctx, uint8_t type, const list_exchange_texts &texts,
                      uint8_t (*parse)(std::string_view, acc_cfg_lists *), acc_cfg_lists *out)
{
    std::string req;
    if (uint8_t rc = build_list_request(ctx, type, &req); rc != 0) return rc;
    LOG_D(texts.request_fmt, req.c_str());
    https_rsp_guard g;
    if (acc_cloud_post(EP_BWGLIST, req, &g.rsp) != 0) {
        LOG_E("%s", texts.post_failed);
        return ACC_CFG_ERR_EXCHANGE;
    }
    return parse(g.text(), out);
}

const char *list_name(uint8_t list)
{
    return list == IP_LIST_BLACK ? "black" : list == IP_LIST_GREY ? "grey" : "white";
}

// One element of an address list. 0, 27 (missing) or 1 (bad entry).
uint8_t parse_ip_element(uint8_t list, json_object *arr, size_t i, acc_cfg_lists *out)
{
    json_object *e = json_object_array_get_idx(arr, i);
    if (!e || !json_object_is_type(e, json_type_string)) {
        LOG_E("cannot find array[%d] object.", static_cast<int>(i));
        return ACC_CFG_ERR_KEY;
    }
    return parse_ip_string(list, std::string_view(json_object_get_string(e),
                                                  static_cast<size_t>(json_object_get_string_len(e))),
                           out);
}

}  // namespace

uint8_t split_ip_entry(std::string_view s, ip_entry_fields *out)
{
    std::string_view addr, prefix, ignored, proto, ports;
    size_t pos = 0;
    int num = 0;
    // the grammar of "%[^/]/%[^:]:%*[^:]:%[^:]:%s"
    if (take_until(s, &pos, '/', &addr)) {
        ++num;
        if (take_char(s, &pos, '/') && take_until(s, &pos, ':', &prefix)) {
            ++num;
            if (take_char(s, &pos, ':') && take_until(s, &pos, ':', &ignored) && take_char(s, &pos, ':') &&
                take_until(s, &pos, ':', &proto)) {
                ++num;
                if (take_char(s, &pos, ':')) {
                    while (pos < s.size() && is_blank(s[pos])) ++pos;
                    size_t end = pos;
                    while (end < s.size() && !is_blank(s[end])) ++end;
                    if (end > pos) {
                        ports = s.substr(pos, end - pos);
                        ++num;
                    }
                }
            }
        }
    }
    std::string shown(s.substr(0, 256));
    if (num < 4) {
        LOG_E("get ip list information failed! num : %d.", num);
        return 1;
    }
    if (addr.size() > kAddrFieldMax || prefix.size() > kPrefixFieldMax || proto.size() > kProtoFieldMax ||
        ports.size() > kPortsFieldMax || ports.size() < 2 || ports.front() != '[' || ports.back() != ']') {
        LOG_E("data format error! data : %s.", shown.c_str());
        return 1;
    }
    uint32_t a = 0, p = 0, pr = 0;
    if (!parse_dec(addr, UINT32_MAX, &a) || !parse_dec(prefix, 32, &p) || !parse_dec(proto, 255, &pr)) {
        LOG_E("data format error! data : %s.", shown.c_str());
        return 1;
    }
    out->address = a;
    out->prefix = static_cast<uint8_t>(p);
    out->protocol = static_cast<uint8_t>(pr);
    out->ports = ports.substr(1, ports.size() - 2);
    return 0;
}

uint8_t write_ip_to_ipset(ctrl_context *ctx, uint8_t list, const ipset_host_data &entry, uint8_t protocol)
{
    if (list > IP_LIST_WHITE || protocol > IP_PROTO_UDP) return 1;
    const bool with_port = entry.port != 0;
    char ip_text[16];
    ip_to_str(htonl(entry.ip), ip_text);
    uint8_t rc = 0;
    auto add = [&](uint8_t proto, manage::set_proto set_proto, const char *what) {
        ipset_host_data d = entry;
        d.proto = proto;
        const manage::set_key set{nullptr, with_port ? manage::PROTO_NETPORT : set_proto,
                                  static_cast<manage::set_list>(list)};
        const char *name = ctx->cfg.set_names[set.index()];
        if (ipset_ctrl_hash_net_port(ctx->set_client_fd, name, &d, 2, IPSET_CMD_ADD) != 0) {
            char shown[32];
            snprintf(shown, sizeof shown, "%s:%d", ip_text, entry.port);
            LOG_E("add %s to %s ipset table failed!", shown, what);
            rc = 1;
        }
    };
    if (protocol == IP_PROTO_TCP || protocol == IP_PROTO_BOTH) add(IPPROTO_TCP, manage::PROTO_TCP, "tcp");
    if (protocol == IP_PROTO_UDP || protocol == IP_PROTO_BOTH) add(IPPROTO_UDP, manage::PROTO_UDP, "udp");
    return rc;
}

uint8_t parse_ip_string(uint8_t list, std::string_view text, acc_cfg_lists *out)
{
    ip_entry_fields f;
    if (split_ip_entry(text, &f) != 0) return 1;
    std::string shown(text.substr(0, 256));
    auto write = [&](uint32_t port) {
        out->ip_entries.push_back({list, f.protocol, {f.address, f.prefix, 0, static_cast<uint16_t>(port)}});
    };
    if (f.ports.empty()) {
        write(0);
        return 0;
    }
    std::string_view rest = f.ports;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (item.empty()) continue;
        std::string item_text(item.substr(0, 64));
        if (item.size() > kPortItemMax) {
            LOG_E("port error! port : %s.", item_text.c_str());
            return 0;
        }
        size_t dash = item.find('-');
        if (dash != std::string_view::npos) {
            uint32_t a = 0, b = 0;
            if (!parse_dec(item.substr(0, dash), kPortMax, &a) || !parse_dec(item.substr(dash + 1), kPortMax, &b)) {
                LOG_E("port error! data : %s.", shown.c_str());
                return 0;
            }
            for (uint32_t p = a; p <= b; ++p) write(p);
        } else {
            uint32_t p = 0;
            if (!parse_dec(item, kPortMax, &p)) {
                LOG_E("port error! port : %s.", item_text.c_str());
                return 0;
            }
            write(p);
        }
    }
    return 0;
}

uint8_t parse_ip_list(std::string_view text, acc_cfg_lists *out)
{
    static constexpr cloud_reply_texts texts = {"parse json failed.", ACC_CFG_ERR_NOT_JSON,
                                                "get ip list failed! warnCode : 0x%x, warnMsg : %s."};
    json_ptr obj;
    if (uint8_t rc = open_cloud_reply(text, texts, &obj); rc != 0) return rc;
    static constexpr const char *keys[] = {"blacklist", "greylist", "whitelist"};
    json_object *lists[3];
    for (int i = 0; i < 3; ++i)
        if (!(lists[i] = require_json_key(obj.get(), keys[i], json_type_array))) return ACC_CFG_ERR_KEY;
    LOG_D("ip black list num : %d.", static_cast<int>(json_object_array_length(lists[0])));
    LOG_D("ip grey list num : %d.", static_cast<int>(json_object_array_length(lists[1])));
    LOG_D("ip white list num : %d.", static_cast<int>(json_object_array_length(lists[2])));
    // a bad black or grey element ends its own list only; the result is
    // that of the last element processed
    uint8_t rc = 0;
    for (uint8_t list = IP_LIST_BLACK; list <= IP_LIST_WHITE; ++list) {
        size_t n = json_object_array_length(lists[list]);
        for (size_t i = 0; i < n; ++i) {
            rc = parse_ip_element(list, lists[list], i, out);
            if (rc == 0) continue;
            LOG_E("write ip %s list failed! i : %d, array num : %d.", list_name(list), static_cast<int>(i),
                  static_cast<int>(n));
            if (list == IP_LIST_WHITE) return rc;
            break;
        }
    }
    return rc;
}

uint8_t get_ip_list(ctrl_context *ctx, acc_cfg_lists *out)
{
    return list_exchange(ctx, BWG_IP_LIST, {"get rotue list request data : %s.", "post get route info failed!"},
                         parse_ip_list, out);
}

uint8_t parse_domain_list(std::string_view text, acc_cfg_lists *out)
{
    std::string shown(text);
    LOG_D("parse domain list response data : %s.", shown.c_str());
    static constexpr cloud_reply_texts texts = {"parse json failed.", ACC_CFG_ERR_NOT_JSON,
                                                "get domain list failed! warnCode : 0x%x, warnMsg : %s."};
    json_ptr obj;
    if (uint8_t rc = open_cloud_reply(text, texts, &obj); rc != 0) return rc;
    static constexpr const char *keys[] = {"blacklist", "greylist", "whitelist", "cdnlist", "cn2list"};
    json_object *lists[5];
    for (int i = 0; i < 5; ++i) {
        if (!(lists[i] = require_json_key(obj.get(), keys[i], json_type_array))) return ACC_CFG_ERR_KEY;
        LOG_D("domain %s num : %u.", keys[i], static_cast<unsigned>(json_object_array_length(lists[i])));
    }
    // acc-proxy gets (and the kept lists hold) copies: the reply goes
    json_ptr copies[5];
    for (int i = 0; i < 5; ++i) {
        json_object *copy = nullptr;
        if (json_object_deep_copy(lists[i], &copy, nullptr) != 0 || !copy) {
            LOG_E("parse %s object failed.", keys[i]);
            return ACC_CFG_ERR_KEY;
        }
        copies[i].reset(copy);
    }
    for (int i = 0; i < 5; ++i) out->domains[i] = std::move(copies[i]);
    return 0;
}

uint8_t get_domain_list(ctrl_context *ctx, acc_cfg_lists *out)
{
    return list_exchange(ctx, BWG_DOMAIN_LIST,
                         {"get domain list request data : %s.", "post get domain info failed!"}, parse_domain_list,
                         out);
}

uint8_t parse_port_list(std::string_view text, acc_cfg_lists *out)
{
    static constexpr cloud_reply_texts texts = {"parse json failed.", ACC_CFG_ERR_NOT_JSON,
                                                "get port list failed! warnCode : 0x%x, warnMsg : %s."};
    json_ptr obj;
    if (uint8_t rc = open_cloud_reply(text, texts, &obj); rc != 0) return rc;
    json_object *list = require_json_key(obj.get(), "whitelist", json_type_array);
    if (!list) return ACC_CFG_ERR_KEY;
    json_object *udp = json_object_new_array();
    if (!udp) {
        LOG_E("create new array udp port object.");
        return ACC_CFG_ERR_KEY;
    }
    json_object *tcp = json_object_new_array();
    if (!tcp) {
        json_object_put(udp);
        LOG_E("create new array tcp port object.");
        return ACC_CFG_ERR_KEY;
    }
    json_ptr udp_owner(udp), tcp_owner(tcp);
    size_t n = json_object_array_length(list);
    int counted = 0;
    auto add_port = [](json_object *arr, std::string_view port) {
        json_object *s = json_object_new_string_len(port.data(), static_cast<int>(port.size()));
        if (s && json_object_array_add(arr, s) != 0) json_object_put(s);
    };
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(list, i);
        if (!e || !json_object_is_type(e, json_type_string)) {
            LOG_E("cannot find array[%d] object.", static_cast<int>(i));
            return ACC_CFG_ERR_KEY;
        }
        std::string_view s(json_object_get_string(e), static_cast<size_t>(json_object_get_string_len(e)));
        std::string_view port, proto;
        size_t pos = 0;
        bool ok = take_until(s, &pos, ':', &port) && take_char(s, &pos, ':') && take_until(s, &pos, ':', &proto) &&
                  port.size() <= kPortListPartMax && proto.size() <= kPortListPartMax;
        std::string port_text(port.substr(0, kPortListPartMax)), proto_text(proto.substr(0, kPortListPartMax));
        if (!ok) {
            LOG_W("get port white list failed! num : %d, port : %s, proto : %s.", static_cast<int>(i),
                  port_text.c_str(), proto_text.c_str());
            continue;
        }
        uint32_t port_v = leading_dec(port), proto_v = leading_dec(proto);
        LOG_D("port whitelist : %s, port : %d, proto : %d, num : %d.", std::string(s.substr(0, 64)).c_str(),
              static_cast<int>(port_v), static_cast<int>(proto_v), static_cast<int>(i));
        if (port_v == 0) continue;
        ++counted;
        if (proto_v == IP_PROTO_TCP) {
            add_port(tcp, port);
        } else if (proto_v == IP_PROTO_UDP) {
            add_port(udp, port);
        } else if (proto_v == IP_PROTO_BOTH) {
            add_port(udp, port);
            add_port(tcp, port);
        }
    }
    if (counted == 0) return 0;
    out->udp_ports = std::move(udp_owner);
    out->tcp_ports = std::move(tcp_owner);
    return 0;
}

uint8_t get_port_list(ctrl_context *ctx, acc_cfg_lists *out)
{
    return list_exchange(ctx, BWG_PORT_LIST, {"get port list request data : %s.", "post get port info failed!"},
                         parse_port_list, out);
}

uint8_t get_acc_cfg_from_websvr(ctrl_context *ctx, acc_cfg_lists *out)
{
    // a stop recorded meanwhile ends the acquisition at its next step
    auto withdrawn = [ctx] { return ctx->acc_state.load() != ACC_START; };
    static constexpr const char *kWithdrawn = "withdrawn";
    const char *failed = nullptr;
    {
        https_rsp_guard choose;
        if (get_node_list(ctx) != 0) {
            failed = "get acc nodes failed!";
        } else if (acc_nodes_speed(ctx) != 0) {
            failed = "nodes speed failed!";
        } else {
            // the choice is made with what has answered by the deadline
            if (wait_nodes_speed(ACC_CFG_SPEED_WAIT_MS) != 0) LOG_D("[acc] a node speed test did not finish in time.");
            if (choose_acc_node(ctx) != 0)
                failed = "choose node failed!";
            else if (withdrawn())
                failed = kWithdrawn;
            else if (post_acc_node_info(ctx, &choose.rsp) != 0)
                failed = "post choose node failed!";
            else if (parse_choose_node_data(ctx, choose.text()) != 0)
                failed = "choose node response error!";
        }
    }
    if (!failed) {
        if (withdrawn())
            failed = kWithdrawn;
        else if (get_ip_list(ctx, out) != 0)
            failed = "get ip list failed!";
        else if (withdrawn())
            failed = kWithdrawn;
        else if (get_domain_list(ctx, out) != 0)
            failed = "get domain list failed!";
        else if (withdrawn())
            failed = kWithdrawn;
        else if (get_port_list(ctx, out) != 0)
            failed = "get port list failed!";
    }
    if (!failed) return 0;
    if (failed == kWithdrawn) {
        LOG_I("[acc] the start was withdrawn during its acquisition, state : %d.", ctx->acc_state.load());
        return ACC_CFG_WITHDRAWN;
    }
    LOG_E("%s", failed);
    return ACC_CFG_ERR;
}

uint8_t apply_acc_cfg(ctrl_context *ctx, acc_cfg_lists &&lists)
{
    // write_ip_to_ipset logs each add that failed; the start goes on
    for (const acc_ip_entry &e : lists.ip_entries) (void)write_ip_to_ipset(ctx, e.list, e.entry, e.protocol);
    if (push_domain_cfg(ctx->proxy_link_fd, lists.domains) != 0) {
        LOG_E("send domain config to mode failed!");
        return ACC_CFG_ERR;
    }
    if (lists.udp_ports || lists.tcp_ports) {
        if (push_port_cfg(ctx->proxy_link_fd, std::move(lists.udp_ports), std::move(lists.tcp_ports)) != 0) {
            LOG_E("send port config to mode failed!");
            return ACC_CFG_ERR;
        }
    }
    return 0;
}
