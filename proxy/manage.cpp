#include "proxy/manage.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "proxy/acc_cfg.h"
#include "proxy/client_script.h"
#include "proxy/conn_table.h"
#include "proxy/proxy_context.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// A dump that could not be delivered whole, still to be told to its
// reader (the error line could not be sent either): whatever is sent to
// that address next is preceded by it. Management thread only.
struct owed_error {
    bool set = false;
    sockaddr_un addr{};
    char text[96] = {};
};
owed_error g_owed;

// The whole path compared: an abstract address (a requester's exchange
// socket) begins with a NUL, so a string compare would take every
// abstract address for every other.
bool same_addr(const sockaddr_un *a, const sockaddr_un *b)
{
    return memcmp(a->sun_path, b->sun_path, sizeof a->sun_path) == 0;
}

ssize_t send_raw(int fd, const sockaddr_un *addr, const char *text, size_t len, int flags)
{
    ssize_t n;
    do {
        n = sendto(fd, text, len, flags, reinterpret_cast<const sockaddr *>(addr), UNIX_ADDR_LEN);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Nothing reaches a reader that is owed an error before the error itself.
uint8_t send_to(int fd, const sockaddr_un *addr, const char *text, size_t len)
{
    if (g_owed.set && same_addr(&g_owed.addr, addr)) {
        const size_t owed = strlen(g_owed.text);
        if (send_raw(fd, addr, g_owed.text, owed, MSG_DONTWAIT) != static_cast<ssize_t>(owed))
            return 1;
        g_owed.set = false;
    }
    return send_raw(fd, addr, text, len, MSG_DONTWAIT) == static_cast<ssize_t>(len) ? 0 : 1;
}

// A time window in which sends wait for a reader whose queue is full
// instead of failing at once. The socket is blocking with a send time-out
// of what is left of the window while it lasts, and non-blocking again
// afterwards, so the replies of the configuration messages never hold
// the thread.
class send_window {
public:
    send_window(int fd, int ms) : fd_(fd), end_(steady::now() + std::chrono::milliseconds(ms))
    {
        flags_ = fcntl(fd, F_GETFL);
        socklen_t l = sizeof old_timeo_;
        have_timeo_ = getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &old_timeo_, &l) == 0;
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) != 0)
            (void)fcntl(fd, F_SETFL, flags_ & ~O_NONBLOCK);
    }
    ~send_window()
    {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) != 0) (void)fcntl(fd_, F_SETFL, flags_);
        if (have_timeo_)
            (void)setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &old_timeo_, sizeof old_timeo_);
    }
    send_window(const send_window &) = delete;
    send_window &operator=(const send_window &) = delete;

    // One datagram (after the error owed to addr, if any); false with
    // errno set when it could not go within the window.
    bool send(const sockaddr_un *addr, const char *text, size_t len)
    {
        if (g_owed.set && same_addr(&g_owed.addr, addr)) {
            if (!put(addr, g_owed.text, strlen(g_owed.text))) return false;
            g_owed.set = false;
        }
        return put(addr, text, len);
    }

private:
    bool put(const sockaddr_un *addr, const char *text, size_t len)
    {
        const int flags = arm() ? 0 : MSG_DONTWAIT;
        return send_raw(fd_, addr, text, len, flags) == static_cast<ssize_t>(len);
    }

    // Sets the send time-out to what is left; false when nothing is.
    bool arm()
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end_ - steady::now());
        if (left.count() <= 0) return false;
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        return setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    }

    int fd_;
    steady::time_point end_;
    int flags_ = -1;
    timeval old_timeo_{};
    bool have_timeo_ = false;
};

// Sends a dump's datagrams, waiting for a slow reader (manage::DUMP_WAIT_MS
// for the whole dump). When they cannot all go, the first failed send is
// logged with fail_fmt and the rest is not sent; with error_line the dump
// then ends with a line saying how much was sent, so that a reader never
// takes a cut dump for a whole one. 0, or 1 when the dump was cut.
uint8_t send_dump(int fd, const sockaddr_un *addr, const std::vector<std::string> &lines,
                  const char *fail_fmt, bool error_line)
{
    if (lines.empty()) return 0;
    size_t sent = 0;
    {
        send_window w(fd, manage::DUMP_WAIT_MS);
        for (const std::string &l : lines) {
            if (!w.send(addr, l.data(), l.size())) {
                LOG_E(fail_fmt, errno, strerror(errno));
                break;
            }
            ++sent;
        }
    }
    if (sent == lines.size()) return 0;
    if (error_line) {
        char text[sizeof g_owed.text];
        const int len = std::snprintf(text, sizeof text, manage::DUMP_CUT_LINE, sent,
                                      lines.size());
        send_window w(fd, manage::DUMP_END_WAIT_MS);
        if (!w.send(addr, text, static_cast<size_t>(len))) {
            g_owed.set = true;
            g_owed.addr = *addr;
            memcpy(g_owed.text, text, sizeof text);
        }
    }
    return 1;
}

// The end marker of a dump (the domain dump's status): waits for the
// reader like the dump did; when even that fails, the status is owed.
void send_dump_end(int fd, const sockaddr_un *addr, const char *text, const char *fail_fmt)
{
    send_window w(fd, manage::DUMP_END_WAIT_MS);
    if (w.send(addr, text, strlen(text))) return;
    LOG_E(fail_fmt, errno, strerror(errno));
    g_owed.set = true;
    g_owed.addr = *addr;
    acc_strlcpy(g_owed.text, text, sizeof g_owed.text);
}

// Sends the one-byte status for result r; a failed send is logged with
// the group's message and does not undo the operation.
void send_status(int fd, const sockaddr_un *addr, uint8_t r, const char *fail_fmt)
{
    const char *reply = r == 0 ? manage::REPLY_OK : manage::REPLY_FAIL;
    if (send_to(fd, addr, reply, 1) != 0) LOG_E(fail_fmt, errno, strerror(errno));
}

constexpr const char *kAuthFail = "send acc auth config response failed! error code : %d, msg : %s.";
constexpr const char *kAccFail = "send acc config response failed! error code : %d, msg : %s.";
constexpr const char *kDomainFail = "send domain config response failed! error code : %d, msg : %s.";

// Reads an integer envelope key, value modulo 256. False when missing or
// not an integer (logged).
bool get_envelope(json_object *msg, const char *key, const char *missing, uint8_t *out)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(msg, key, &v) || !v) {
        LOG_E("%s", missing);
        return false;
    }
    if (!json_object_is_type(v, json_type_int)) {
        LOG_E("%s is not an integer!", key);
        return false;
    }
    *out = static_cast<uint8_t>(static_cast<uint64_t>(json_object_get_int64(v)) & 0xff);
    return true;
}

// The lines of a dump, formatted while the table is walked (under its
// lock) and sent after the walk, so a slow reader never holds the lock.
struct dump_lines {
    std::vector<std::string> lines;

    void add(const char *buf, int len)
    {
        if (len > 0) lines.emplace_back(buf, static_cast<size_t>(len));
    }
};

uint8_t send_size_line(int fd, const sockaddr_un *addr, const char *fmt, size_t size,
                       const char *fail_fmt)
{
    if (size == 0) return 0;
    char buf[64];
    int len = std::snprintf(buf, sizeof(buf), fmt, static_cast<unsigned>(size));
    dump_lines d;
    d.add(buf, len);
    return send_dump(fd, addr, d.lines, fail_fmt, false);
}

// ---- download proxies

std::mutex g_ops_mu;
DOWNLOAD_PROXY_OPS g_ops = {};

DOWNLOAD_PROXY_OPS load_ops()
{
    std::lock_guard lk(g_ops_mu);
    return g_ops;
}

bool start_detached(void *(*body)(void *))
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

// After a domain configuration with "cdn": the download proxies run.
uint8_t start_download_proxies()
{
    DOWNLOAD_PROXY_OPS ops = load_ops();
    if (ops.http_proxy && !start_detached(ops.http_proxy)) {
        LOG_E("create http proxy pthread failed!");
        return 1;
    }
    if (ops.https_proxy && !start_detached(ops.https_proxy)) {
        LOG_E("create https proxy pthread failed!");
        return 1;
    }
    return 0;
}

uint8_t dump_ports(int fd, const sockaddr_un *addr, uint8_t kind, const char *name,
                   const char *too_long, const char *send_fail)
{
    uint32_t count = get_ports_count(kind);
    if (count == 0) return 0;
    char buf[1200];
    size_t len = static_cast<size_t>(std::snprintf(
        buf, sizeof(buf), "[acc cfg] %s ports white list -> size : [%u], ports list : [", name,
        count));
    for (size_t i = 0; i < ACC_PORT_WORDS; ++i) {
        uint32_t w = get_ports_word(kind, i);
        if (w == 0) continue;
        len += static_cast<size_t>(
            std::snprintf(buf + len, sizeof(buf) - len, "%d:%u, ", static_cast<int>(i), w));
        if (len > 1000) {
            LOG_W("%s", too_long);
            break;
        }
    }
    buf[len - 2] = ']';
    buf[len - 1] = '\n';
    return send_dump(fd, addr, {std::string(buf, len)}, send_fail, false);
}

}  // namespace

void set_download_proxy_ops(const DOWNLOAD_PROXY_OPS &ops)
{
    std::lock_guard lk(g_ops_mu);
    g_ops = ops;
}

uint8_t clear_all_resource(int fd, const sockaddr_un *addr)
{
    (void)client_script_callback(&g_proxy_ctx, 0);
    clear_acc_session();
    DOWNLOAD_PROXY_OPS ops = load_ops();
    if (ops.stop_http_proxy) ops.stop_http_proxy();
    if (ops.stop_https_proxy) ops.stop_https_proxy();
    clear_acc_cfg_info();
    release_all_conntrack_info();
    if (fd > 0 && addr && send_to(fd, addr, manage::REPLY_OK, 1) != 0)
        LOG_E("send clear all config response failed! error code : %d, msg : %s.", errno,
              strerror(errno));
    return 0;
}

uint8_t get_acc_cfg_info(int fd, const sockaddr_un *addr)
{
    ACC_CFG_INFO c = get_acc_rules()->cfg;
    char dns[16];
    ip_to_str(c.uiDnsServer, dns);
    char buf[1024];
    int len = std::snprintf(
        buf, sizeof(buf),
        "[acc cfg] ucFlowRule : [%d], dns server : [%s], dns port : [%d].\n"
        "[tcp table] ucIpWNetT : [%s], ucIpGNetT : [%s], ucIpBNetT : [%s].\n"
        "[udp table] ucIpWNetU : [%s], ucIpGNetU : [%s], ucIpBNetU : [%s].\n"
        "[net port]  ucIpWNetP : [%s], ucIpGNetP : [%s], ucIpBNetP : [%s].\n",
        c.ucFlowRule, dns, ntohs(c.usDnsPort), c.ucIpWNetT, c.ucIpGNetT, c.ucIpBNetT, c.ucIpWNetU,
        c.ucIpGNetU, c.ucIpBNetU, c.ucIpWNetP, c.ucIpGNetP, c.ucIpBNetP);
    dump_lines d;
    d.add(buf, len);
    return send_dump(fd, addr, d.lines,
                     "send query acc cfg info failed! error code : %d, msg : %s.", false);
}

uint8_t get_udp_ports_cfg(int fd, const sockaddr_un *addr)
{
    return dump_ports(fd, addr, PORT_LIST_UDP, "udp", "udp ports information too long!",
                      "send udp ports list info failed! error code : %d, msg : %s.");
}

uint8_t get_tcp_ports_cfg(int fd, const sockaddr_un *addr)
{
    return dump_ports(fd, addr, PORT_LIST_TCP, "tcp", "tcp ports information too long!",
                      "send tcp ports list failed! error code : %d, msg : %s.");
}

uint8_t get_domain_cfg_list(int fd, const sockaddr_un *addr)
{
    acc_rules_ptr r = get_acc_rules();
    static const char *const kType[] = {"black", "grey", "white"};
    dump_lines d;
    for (const auto &[key, cfg] : r->domains->in_key_order()) {
        const char *domain = key.data();  // NUL-terminated in the map
        const GAME_CFG_INFO &c = *cfg;
        char ports[ACC_GAME_PORT_NUM * 6 + 1] = "";
        size_t pl = 0;
        for (uint8_t i = 0; i < c.ucPortNum && i < ACC_GAME_PORT_NUM; ++i)
            pl += static_cast<size_t>(std::snprintf(ports + pl, sizeof(ports) - pl, "%s%u",
                                                    i ? "," : "", c.usPorts[i]));
        char buf[512];
        int len = std::snprintf(buf, sizeof(buf),
                                "domain : [%s], ucListType : [%s], ucIsPollute : [%d], ucProto "
                                ": [%d], ports num : [%d], port : [%s].\n",
                                domain, c.ucListType < 3 ? kType[c.ucListType] : "unknown",
                                c.ucIsPollute, c.ucProto, c.ucPortNum, ports);
        d.add(buf, len);
    }
    // The status that follows is this dump's end (or its error).
    return send_dump(fd, addr, d.lines, "send query dns info failed! error code : %d, msg : %s.",
                     false);
}


uint8_t query_udp_two_tuple(int fd, const sockaddr_un *addr)
{
    dump_lines d;
    walk_udp_two_tuple([&](const IP_TWO_TUPLE &k, const UDP_TWO_TUPLE_INFO &r) {
        char ip[16], buf[256];
        int len = std::snprintf(
            buf, sizeof(buf),
            "[udp two tuple] usUseFdNum : [%d], zUdpReqFd : [%d], client source addr : [%s:%d].\n",
            r.usUseFdNum.load(), r.zUdpReqFd.get(), ip_to_str(k.uiIp, ip), ntohs(k.usPort));
        d.add(buf, len);
    });
    return send_dump(fd, addr, d.lines,
                     "send query udp two tuple info failed! error code : %d, msg : %s.", true);
}

uint8_t query_udp_four_tuple(int fd, const sockaddr_un *addr)
{
    dump_lines d;
    walk_udp_four_tuple([&](const IP_FOUR_TUPLE &k, const UDP_FOUR_TUPLE_INFO &r) {
        char src[16], dst[16], buf[384];
        int len = std::snprintf(
            buf, sizeof(buf),
            "[udp four tuple] [%s:%d] <--> [%s:%d] zUdpReqFd : [%d], zUdpRspFd : [%d], "
            "ucUdpMark : [%d], ulStartTime : [%lu], ulOctets : [%ld], ulPkgs : [%ld].\n",
            ip_to_str(k.uiSrcIp, src), ntohs(k.usSrcPort), ip_to_str(k.uiDstIp, dst),
            ntohs(k.usDstPort), r.zUdpReqFd, r.zUdpRspFd.get(), r.ucUdpMark.load(),
            static_cast<unsigned long>(r.ulStartTime.load()), static_cast<long>(r.ulOctets.load()),
            static_cast<long>(r.ulPkgs.load()));
        d.add(buf, len);
    });
    return send_dump(fd, addr, d.lines,
                     "send query udp four tuple info failed! error code : %d, msg : %s.", true);
}

uint8_t query_udp_rsp_map(int fd, const sockaddr_un *addr)
{
    return send_size_line(fd, addr, "[udp rsp map] map size : [%u].\n",
                          get_conntrack_size(CONNTRACK_UDP_RSP),
                          "send query udp response map info failed! error code : %d, msg : %s.");
}

uint8_t query_tcp_req_map(int fd, const sockaddr_un *addr)
{
    dump_lines d;
    walk_tcp_conntrack([&](int, const TCP_CONNTRACK_INFO &r) {
        char src[16], dst[16], buf[384];
        int len = std::snprintf(
            buf, sizeof(buf),
            "[tcp request] [%s:%d] <--> [%s:%d] ucTcpMark : [%d], zTcpReqFd : [%d], "
            "zTcpProxyFd : [%d], ulOctets : [%ld], ulPkgs : [%ld].\n",
            ip_to_str(r.uiSrcIp, src), ntohs(r.usSrcPort), ip_to_str(r.uiDstIp, dst),
            ntohs(r.usDstPort), r.zStatus.load(), r.zTcpReqFd.get(), r.zTcpProxyFd.get(),
            static_cast<long>(r.ulOctets.load()), static_cast<long>(r.ulPkgs.load()));
        d.add(buf, len);
    });
    return send_dump(fd, addr, d.lines,
                     "send query tcp request map info failed! error code : %d, msg : %s.", true);
}

uint8_t query_tcp_rsp_map(int fd, const sockaddr_un *addr)
{
    return send_size_line(fd, addr, "[tcp rsp map] map size : [%u].\n",
                          get_conntrack_size(CONNTRACK_TCP_RSP),
                          "send query tcp response map info failed! error code : %d, msg : %s.");
}

uint8_t proc_auth_info(json_object *msg, uint8_t sub, int fd, const sockaddr_un *addr)
{
    uint8_t r;
    switch (sub) {
    case manage::AUTH_SET:
        r = set_acc_auth_info(msg);
        // The devices are set: the firewall follows them.
        if (r == 0) (void)client_script_callback(&g_proxy_ctx, 1);
        break;
    case manage::AUTH_RESERVED_1:
    case manage::AUTH_RESERVED_2: r = 0; break;
    default: r = 1; break;
    }
    send_status(fd, addr, r, kAuthFail);
    return r;
}

uint8_t proc_acc_info(json_object *msg, uint8_t sub, int fd, const sockaddr_un *addr)
{
    uint8_t r;
    switch (sub) {
    case manage::ACC_SET_CFG: r = set_acc_cfg_info(msg); break;
    case manage::ACC_GET_CFG: return get_acc_cfg_info(fd, addr);
    case manage::ACC_FLOW_RULE: r = set_acc_flow_rule(msg); break;
    case manage::ACC_CLEAR_CFG: r = clear_acc_cfg_info(); break;
    case manage::ACC_SET_PORTS: r = set_ports_cfg(msg); break;
    case manage::ACC_GET_PORTS: {
        uint8_t u = get_udp_ports_cfg(fd, addr);
        uint8_t t = get_tcp_ports_cfg(fd, addr);
        return u | t;
    }
    default: r = 1; break;
    }
    send_status(fd, addr, r, kAccFail);
    return r;
}

uint8_t proc_query_info(json_object *, uint8_t sub, int fd, const sockaddr_un *addr)
{
    switch (sub) {
    case manage::QUERY_UDP_TWO_TUPLE: return query_udp_two_tuple(fd, addr);
    case manage::QUERY_UDP_FOUR_TUPLE: return query_udp_four_tuple(fd, addr);
    case manage::QUERY_UDP_RSP_MAP: return query_udp_rsp_map(fd, addr);
    case manage::QUERY_TCP_REQ_MAP: return query_tcp_req_map(fd, addr);
    case manage::QUERY_TCP_RSP_MAP: return query_tcp_rsp_map(fd, addr);
    default: return 1;
    }
}

uint8_t proc_domain_info(json_object *msg, uint8_t sub, int fd, const sockaddr_un *addr)
{
    uint8_t r;
    switch (sub) {
    case manage::DOMAIN_SET: {
        bool has_cdn = false;
        r = set_dns_cfg(msg, &has_cdn);
        if (r == 0 && has_cdn) r = start_download_proxies();
        break;
    }
    case manage::DOMAIN_GET:
        r = get_domain_cfg_list(fd, addr);
        send_dump_end(fd, addr, r == 0 ? manage::REPLY_OK : manage::REPLY_FAIL, kDomainFail);
        return r;
    case manage::DOMAIN_DEL: r = del_domain_cfg(msg); break;
    case manage::DOMAIN_CLEAR: r = clear_domain_cfg(); break;
    default: r = 1; break;
    }
    send_status(fd, addr, r, kDomainFail);
    return r;
}

uint8_t receive_proxy_log_level_data(json_object *msg)
{
    log_proc_level_msg(msg);
    return 0;
}

uint8_t parse_manage_data(json_object *msg, int fd, const sockaddr_un *addr)
{
    if (!msg || !addr) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    uint8_t cmd, sub;
    if (!get_envelope(msg, manage::KEY_CMD, "manage is not exist!", &cmd)) return 0;
    if (!get_envelope(msg, manage::KEY_SUBCMD, "ctrl is not exist!", &sub)) return 0;
    if (cmd > manage::CMD_MAX) {
        LOG_E("manage control flag is error!");
        return 0;
    }
    switch (cmd) {
    case manage::CMD_AUTH: return proc_auth_info(msg, sub, fd, addr);
    case manage::CMD_ACC: return proc_acc_info(msg, sub, fd, addr);
    case manage::CMD_QUERY: return proc_query_info(msg, sub, fd, addr);
    case manage::CMD_DOMAIN: return proc_domain_info(msg, sub, fd, addr);
    case manage::CMD_CLEAR_ALL: return clear_all_resource(fd, addr);
    case manage::CMD_LOG_LEVEL: return receive_proxy_log_level_data(msg);
    default: return 0;  // 0, 2, 8, 9, 10: reserved, ignored
    }
}

uint8_t handle_manage_text(const char *text, size_t len, int fd, const sockaddr_un *addr)
{
    if (!text) return 1;
    if (len > 0 && text[len - 1] == '\n') --len;
    if (len <= 1) return 1;
    json_tokener_ptr tok(json_tokener_new());
    if (!tok) {
        LOG_E("error : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    json_ptr msg(json_tokener_parse_ex(tok.get(), text, static_cast<int>(len)));
    // Whatever follows the object must be blank; an embedded NUL or a
    // second value makes the datagram malformed.
    bool ok = msg && json_tokener_get_error(tok.get()) == json_tokener_success;
    if (ok) {
        for (size_t i = json_tokener_get_parse_end(tok.get()); i < len; ++i) {
            if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        LOG_E("parse json failed!");
        return 0;
    }
    if (parse_manage_data(msg.get(), fd, addr) != 0) LOG_E("parse data failed!");
    return 0;
}

uint8_t receive_ctrl_data(PROXY_CONTEXT *, int fd)
{
    buf_ptr buf(static_cast<char *>(std::calloc(1, manage::RECV_BUF_SIZE)));
    if (!buf) {
        LOG_E("error : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    sockaddr_un from{};
    socklen_t from_len = sizeof(from);
    // MSG_TRUNC: the datagram's whole length, even past the buffer, so
    // the refusal can say how long it was.
    ssize_t n = recvfrom(fd, buf.get(), manage::RECV_BUF_SIZE, MSG_TRUNC,
                         reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
        LOG_E("receive manage data failed! error code : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    if (static_cast<size_t>(n) >= manage::RECV_BUF_SIZE) {
        LOG_E("this manage data too long! size : %zd bytes, limit : %zu bytes.", n,
              manage::MSG_MAX);
        // The sender waits for a status: tell it the message was not
        // applied rather than let it time out.
        if (from_len > sizeof(sa_family_t)) send_status(fd, &from, 1, kDomainFail);
        return 1;
    }
    return handle_manage_text(buf.get(), static_cast<size_t>(n), fd, &from);
}

void *manage_thread(void *arg) noexcept
{
    auto *ctx = arg ? static_cast<PROXY_CONTEXT *>(arg) : &g_proxy_ctx;
    LOG_I("proxy control manage pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    for (;;) {
        pollfd p{ctx->zManageFd, POLLIN, 0};
        int rc = poll(&p, 1, -1);
        if (rc < 0) {
            if (errno != EINTR) LOG_W("select listen error. error information : %s.", strerror(errno));
            continue;
        }
        if (rc > 0 && (p.revents & POLLIN)) {
            (void)receive_ctrl_data(ctx, ctx->zManageFd);
        } else if (rc > 0) {
            // No data but an error state (e.g. a closed descriptor):
            // do not spin on it.
            LOG_W("select listen error. error information : %s.", "socket not readable");
            sleep(1);
        }
    }
    return nullptr;
}
