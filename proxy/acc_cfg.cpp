#include "proxy/acc_cfg.h"

#include "common/elog.h"
#include "common/strutil.h"
#include "proxy/client_script.h"
#include "proxy/proxy_context.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>



namespace {

// ---- parsing helpers ----------------------------------------------------

// The leading-number rule of atoi, without its undefined overflow.
long long atoi_rule(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (v < (LLONG_MAX - 9) / 10) v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

bool has_leading_number(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Splits "f1:f2:...:f6[:...]" into six non-empty fields, each within its
// limit. Text after a seventh ":" is ignored, as a scanf with six
// conversions would.
bool split_six(const char *text, std::string_view out[6], const size_t limits[6])
{
    std::string_view rest(text);
    for (int i = 0; i < 6; ++i) {
        size_t end = rest.find(':');
        std::string_view f = rest.substr(0, end);
        if (f.empty() || f.size() > limits[i]) return false;
        out[i] = f;
        if (end == std::string_view::npos) {
            if (i != 5) return false;
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return true;
}

void copy_field(char *dst, size_t size, std::string_view f)
{
    size_t n = f.size() < size - 1 ? f.size() : size - 1;
    std::memcpy(dst, f.data(), n);
    dst[n] = '\0';
}

// A member of msg, null when absent or JSON null.
json_object *member(json_object *msg, const char *key)
{
    json_object *v = nullptr;
    return json_object_object_get_ex(msg, key, &v) ? v : nullptr;
}

// A string member of msg, or null; a missing key or another type is logged.
const char *get_string(json_object *msg, const char *key)
{
    json_object *v = member(msg, key);
    if (v && json_object_is_type(v, json_type_string)) return json_object_get_string(v);
    if (!v)
        LOG_E("%s is not exist!", key);
    else
        LOG_E("%s is not a string!", key);
    return nullptr;
}

bool get_int(json_object *msg, const char *key, int64_t *out)
{
    json_object *v = member(msg, key);
    if (v && json_object_is_type(v, json_type_int)) {
        *out = json_object_get_int64(v);
        return true;
    }
    if (!v)
        LOG_E("%s is not exist!", key);
    else
        LOG_E("%s is not an integer!", key);
    return false;
}

bool parse_ipv4(const char *text, uint32_t *net)
{
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *net = a.s_addr;
    return true;
}

// An array member, null when absent; a present non-array is logged.
json_object *get_array(json_object *msg, const char *key)
{
    json_object *v = member(msg, key);
    if (v && !json_object_is_type(v, json_type_array)) {
        LOG_E("%s is not an array!", key);
        return nullptr;
    }
    return v;
}

// The elements of a JSON array (null: none) in order, each as its text,
// or null for an element that is not a string:
//   for (const char *s : array_strings(arr)) ...
// The caller's loop keeps its own messages (and its name in the log).
class array_strings {
public:
    explicit array_strings(json_object *arr) : arr_(arr) {}
    class iterator {
    public:
        iterator(json_object *arr, size_t i) : arr_(arr), i_(i) {}
        const char *operator*() const
        {
            json_object *e = json_object_array_get_idx(arr_, i_);
            return e && json_object_is_type(e, json_type_string) ? json_object_get_string(e)
                                                                 : nullptr;
        }
        iterator &operator++()
        {
            ++i_;
            return *this;
        }
        bool operator!=(const iterator &o) const { return i_ != o.i_; }

    private:
        json_object *arr_;
        size_t i_;
    };
    iterator begin() const { return {arr_, 0}; }
    iterator end() const { return {arr_, arr_ ? json_object_array_length(arr_) : 0}; }

private:
    json_object *arr_;
};


// Reads one domain array into rules; a bad element ends the array.
void load_domain_array(std::vector<DOMAIN_RULE_ENTRY> &rules, json_object *msg, const char *key,
                       uint8_t type, const char *fail_msg)
{
    for (const char *s : array_strings(get_array(msg, key))) {
        char domain[ACC_DOMAIN_LEN] = {};
        GAME_CFG_INFO cfg = {};
        if (!s || parse_dns_cfg_string(s, domain, &cfg) != 0) {
            LOG_E("%s", fail_msg);
            break;
        }
        cfg.ucListType = type;
        rules.push_back({domain, cfg});
    }
}

// Reads one download array into list; a bad element ends the array.
void load_download_array(DOWNLOAD_CFG_LIST &list, json_object *arr, uint8_t type,
                         const char *fail_msg)
{
    for (const char *s : array_strings(arr)) {
        DOWNLOAD_CFG_INFO cfg = {};
        if (!s || parse_download_cfg_string(s, &cfg) != 0) {
            LOG_E("%s", fail_msg);
            break;
        }
        cfg.ucType = type;
        list.push_back(cfg);
    }
}

}  // namespace

uint8_t parse_dns_cfg_string(const char *text, char *domain, GAME_CFG_INFO *out)
{
    static constexpr size_t limits[6] = {15, 15, ACC_DOMAIN_LEN - 1, 15, 15, 255};
    std::string_view f[6];
    if (!text || !domain || !out || !split_six(text, f, limits)) {
        LOG_E("sscanf domain data failed!");
        return 1;
    }
    out->ucIsPollute = static_cast<uint8_t>(atoi_rule(f[3]));
    out->ucProto = static_cast<uint8_t>(atoi_rule(f[4]));
    out->uiGameId = static_cast<int32_t>(atoi_rule(f[0]));
    out->uiAreaId = static_cast<int32_t>(atoi_rule(f[1]));
    copy_field(domain, ACC_DOMAIN_LEN, f[2]);

    std::string_view ports = f[5];
    if (!ports.empty() && ports.back() == ']') ports.remove_suffix(1);
    if (!ports.empty() && ports.front() == '[') ports.remove_prefix(1);
    out->ucPortNum = 0;
    while (out->ucPortNum < ACC_GAME_PORT_NUM) {
        size_t comma = ports.find(',');
        auto p = static_cast<uint16_t>(atoi_rule(ports.substr(0, comma)) & 0xffff);
        if (p != 0) out->usPorts[out->ucPortNum++] = p;
        if (comma == std::string_view::npos) break;
        ports.remove_prefix(comma + 1);
    }
    return 0;
}

uint8_t parse_download_cfg_string(const char *text, DOWNLOAD_CFG_INFO *out)
{
    static constexpr size_t limits[6] = {15, 15, ACC_DOMAIN_LEN - 1, 15, ACC_DOMAIN_LEN - 1, 15};
    std::string_view f[6];
    if (!text || !out || !split_six(text, f, limits)) {
        LOG_E("sscanf download config data failed!");
        return 1;
    }
    out->uiGameId = static_cast<uint32_t>(atoi_rule(f[0]));
    out->uiAreaId = static_cast<uint32_t>(atoi_rule(f[1]));
    copy_field(out->szDownloadDomain, sizeof(out->szDownloadDomain), f[2]);
    out->usDownloadPort = static_cast<uint16_t>(atoi_rule(f[3]));
    copy_field(out->szAccDomain, sizeof(out->szAccDomain), f[4]);
    out->usAccPort = static_cast<uint16_t>(atoi_rule(f[5]));
    return 0;
}

uint8_t save_ports_config(const char *text, uint8_t kind)
{
    ACC_REQUIRE_ARG(text && (kind == PORT_LIST_TCP || kind == PORT_LIST_UDP));
    std::string_view s(text);
    size_t dash = s.find('-');
    if (dash == std::string_view::npos) {
        long long p = atoi_rule(s);
        if (has_leading_number(s) && p >= 0 && p <= 65535) {
            LOG_D("port : %d.", static_cast<int>(p));
            add_white_ports(kind, static_cast<uint32_t>(p), static_cast<uint32_t>(p));
            return 0;
        }
    } else {
        std::string_view lo_s = s.substr(0, dash), hi_s = s.substr(dash + 1);
        long long lo = atoi_rule(lo_s), hi = atoi_rule(hi_s);
        if (has_leading_number(lo_s) && has_leading_number(hi_s) && lo >= 0 && lo < hi &&
            hi <= 65535) {
            LOG_D("zPortMin : %d, zPortMax : %d.", static_cast<int>(lo), static_cast<int>(hi));
            add_white_ports(kind, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
            return 0;
        }
    }
    LOG_E("port is error! data : %s.", text);
    return 1;
}

// ---- setters ---------------------------------------------------------------

uint8_t set_dns_cfg(json_object *msg, bool *has_cdn)
{
    if (has_cdn) *has_cdn = false;
    ACC_REQUIRE_ARG(msg);
    std::vector<DOMAIN_RULE_ENTRY> rules;
    load_domain_array(rules, msg, manage::KEY_BLACK, GAME_LIST_BLACK, "parse dns black list failed!");
    load_domain_array(rules, msg, manage::KEY_GREY, GAME_LIST_GREY, "parse dns grey list failed!");
    load_domain_array(rules, msg, manage::KEY_WHITE, GAME_LIST_WHITE, "parse dns white list failed!");
    json_object *cdn = get_array(msg, manage::KEY_CDN);
    json_object *cn2 = get_array(msg, manage::KEY_CN2);
    DOWNLOAD_CFG_LIST cdn_list;
    if (cdn) load_download_array(cdn_list, cdn, DOWNLOAD_TYPE_CDN, "parse cdn list failed!");
    (void)add_domain_rules(rules, cdn_list);
    if (cn2) {
        DOWNLOAD_CFG_LIST cn2_list;
        load_download_array(cn2_list, cn2, DOWNLOAD_TYPE_CN2, "parse cn2 list failed!");
        (void)add_domain_rules({}, cn2_list);
    }
    if (has_cdn) *has_cdn = cdn != nullptr;
    return 0;
}

uint8_t set_dns_cfg(json_object *msg)
{
    return set_dns_cfg(msg, nullptr);
}

uint8_t del_domain_cfg(json_object *msg)
{
    ACC_REQUIRE_ARG(msg);
    std::vector<std::string> domains;
    for (const char *s : array_strings(get_array(msg, manage::KEY_DOMAIN))) {
        if (!s) {
            LOG_E("domain is not a string!");
            continue;
        }
        LOG_I("del white dns  = [%s].", s);
        domains.emplace_back(s);
    }
    return del_domain_rules(domains);
}

uint8_t set_acc_cfg_info(json_object *msg)
{
    ACC_REQUIRE_ARG(msg);
    ACC_CFG_INFO cfg = {};
    // The node's DNS service is optional; present, it must be valid.
    if (member(msg, manage::KEY_DNS_ADDR)) {
        const char *s = get_string(msg, manage::KEY_DNS_ADDR);
        if (!s || !parse_ipv4(s, &cfg.uiDnsServer)) {
            LOG_E("dns server address is error!");
            return 1;
        }
    } else {
        LOG_W("dns server address is not exist!");
    }
    if (member(msg, manage::KEY_DNS_PORT)) {
        int64_t port;
        if (!get_int(msg, manage::KEY_DNS_PORT, &port)) return 1;
        cfg.usDnsPort = htons(static_cast<uint16_t>(port));
    } else {
        LOG_W("dns server port is not exist!");
    }
    for (const manage::set_key &k : manage::SET_KEYS) {
        const char *s = get_string(msg, k.key);
        if (!s) return 1;
        // A cut set name would name another set: refuse it.
        if (std::strlen(s) >= ACC_SET_NAME_LEN) {
            LOG_E("%s is too long!", k.key);
            return 1;
        }
        acc_strlcpy(acc_set_name(cfg, k.proto, k.list), s, ACC_SET_NAME_LEN);
    }
    return store_acc_cfg_info(cfg);
}

uint8_t set_acc_flow_rule(json_object *msg)
{
    ACC_REQUIRE_ARG(msg);
    int64_t rule;
    if (!get_int(msg, manage::KEY_FLOW_RULE, &rule)) return 1;
    return store_acc_flow_rule(static_cast<uint8_t>(rule & 0xff));
}

uint8_t set_ports_cfg(json_object *msg)
{
    ACC_REQUIRE_ARG(msg);
    struct {
        const char *key;
        uint8_t kind;
        const char *fmt;
    } lists[] = {{manage::KEY_UDP_PORTS, PORT_LIST_UDP, "udp port  = [%s]."},
                 {manage::KEY_TCP_PORTS, PORT_LIST_TCP, "tcp port  = [%s]."}};
    for (auto &l : lists) {
        for (const char *s : array_strings(get_array(msg, l.key))) {
            if (!s || std::strlen(s) >= 32) {
                LOG_E("port is error! data : %.31s.", s ? s : "(not a string)");
                continue;
            }
            LOG_D(l.fmt, s);
            (void)save_ports_config(s, l.kind);
        }
    }
    return 0;
}

namespace {

// The devices' MAC addresses for the client script, slot by slot as in
// "dev". Without them the firewall can match the devices by address only,
// which another LAN host can forge; that is logged, not refused, so an
// older acc-ctrl keeps working.
void read_dev_macs(json_object *msg)
{
    char (&macs)[ACC_DEV_NUM][18] = g_proxy_ctx.szAccDevMac;
    std::memset(macs, 0, sizeof macs);
    json_object *arr = member(msg, manage::KEY_DEV_MAC);
    if (!arr) {
        LOG_W("auth config has no dev-mac; the devices are matched by address only.");
        return;
    }
    if (!json_object_is_type(arr, json_type_array)) {
        LOG_W("dev-mac is not an array; the devices are matched by address only.");
        return;
    }
    size_t i = 0;
    for (const char *m : array_strings(arr)) {
        if (i == ACC_DEV_NUM) break;
        if (!m || !normalize_mac(m, macs[i])) {
            LOG_W("acc dev mac address is error; dev %d is matched by address only.",
                  static_cast<int>(i + 1));
            macs[i][0] = '\0';
        }
        ++i;
    }
}

}  // namespace

uint8_t set_acc_auth_info(json_object *msg)
{
    ACC_REQUIRE_ARG(msg);
    ACC_AUTH_INFO a;
    copy_acc_auth_info(&a);
    // Steps that succeeded stay applied when a later one fails.
    unsigned steps = 0;
    auto fail = [&]() -> uint8_t {
        store_acc_auth_info(a, steps);
        return 1;
    };

    // Longer texts are cut (with a warning), not refused.
    const struct {
        const char *key;
        const char *cut_msg;
        char *dst;
        size_t size;
    } texts[] = {
        {manage::KEY_USERNAME, "username is too long, cut to 63 characters!", a.szUsername,
         sizeof(a.szUsername)},
        {manage::KEY_PASSWORD, "password is too long, cut to 31 characters!", a.szPassword,
         sizeof(a.szPassword)},
    };
    for (const auto &t : texts) {
        const char *s = get_string(msg, t.key);
        if (!s) return fail();
        if (std::strlen(s) >= t.size) LOG_W("%s", t.cut_msg);
        std::memset(t.dst, 0, t.size);
        acc_strlcpy(t.dst, s, t.size);
        ++steps;
    }

    const char *s = get_string(msg, manage::KEY_PROXY_SERVER);
    if (!s) return fail();
    uint32_t server;
    if (!parse_ipv4(s, &server)) {
        LOG_E("proxy-server address is error!");
        return fail();
    }
    a.uiProxyServer = server;
    ++steps;

    const struct {
        const char *key;
        uint16_t *dst;
    } ports[] = {
        {manage::KEY_PROXY_TCP_PORT, &a.usProxyTcpPort},
        {manage::KEY_PROXY_UDP_PORT, &a.usProxyUdpPort},
    };
    for (const auto &p : ports) {
        int64_t port;
        if (!get_int(msg, p.key, &port)) return fail();
        *p.dst = htons(static_cast<uint16_t>(port));
        ++steps;
    }

    json_object *dev = member(msg, manage::KEY_DEV);
    if (!dev) {
        LOG_E("acc dev config is not exist!");
        return fail();
    }
    if (!json_object_is_type(dev, json_type_array)) {
        LOG_E("dev is not an array!");
        return fail();
    }
    size_t i = 0;
    for (const char *d : array_strings(dev)) {
        if (i == ACC_DEV_NUM) {
            LOG_W("get acc dev ipv4 address more than default dev num.");
            break;
        }
        uint32_t ip;
        if (!d || !parse_ipv4(d, &ip)) {
            LOG_E("acc dev ipv4 address is error!");
            return fail();
        }
        a.uiAccDev[i++] = ip;
        ++steps;
    }
    store_acc_auth_info(a, steps);
    read_dev_macs(msg);
    return 0;
}
