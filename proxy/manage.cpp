#include "proxy/manage.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/socket_info.h"
#include "proxy/acc_cfg.h"
#include "proxy/conn_table.h"
#include "proxy/proxy_context.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using buf_ptr = std::unique_ptr<char, c_free<std::free>>;
using tokener_ptr = std::unique_ptr<json_tokener, c_free<json_tokener_free>>;

uint8_t send_to(int fd, const sockaddr_un *addr, const char *text, size_t len)
{
    ssize_t n = sendto(fd, text, len, 0, reinterpret_cast<const sockaddr *>(addr), UNIX_ADDR_LEN);
    return n == static_cast<ssize_t>(len) ? 0 : 1;
}

// Sends the one-byte status for result r; a failed send is logged with
// the group's message and does not undo the operation.
void send_status(int fd, const sockaddr_un *addr, uint8_t r, const char *fail_fmt)
{
    if (send_to(fd, addr, r == 0 ? "0" : "1", 1) != 0) LOG_E(fail_fmt, errno, strerror(errno));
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

// A line per walked entry; the walk cannot be broken off, so after the
// first failed send the rest is skipped.
struct line_sender {
    int fd;
    const sockaddr_un *addr;
    const char *fail_fmt;
    bool failed = false;

    void send(const char *buf, int len)
    {
        if (failed || len <= 0) return;
        if (send_to(fd, addr, buf, static_cast<size_t>(len)) != 0) {
            LOG_E(fail_fmt, errno, strerror(errno));
            failed = true;
        }
    }
};

uint8_t send_size_line(int fd, const sockaddr_un *addr, const char *fmt, size_t size,
                       const char *fail_fmt)
{
    if (size == 0) return 0;
    char buf[64];
    int len = std::snprintf(buf, sizeof(buf), fmt, static_cast<unsigned>(size));
    line_sender s{fd, addr, fail_fmt};
    s.send(buf, len);
    return s.failed ? 1 : 0;
}

}  // namespace

uint8_t query_udp_two_tuple(int fd, const sockaddr_un *addr)
{
    line_sender s{fd, addr, "send query udp two tuple info failed! error code : %d, msg : %s."};
    walk_udp_two_tuple([&](const IP_TWO_TUPLE &k, const UDP_TWO_TUPLE_INFO &r) {
        char ip[16], buf[256];
        int len = std::snprintf(
            buf, sizeof(buf),
            "[udp two tuple] usUseFdNum : [%d], zUdpReqFd : [%d], client source addr : [%s:%d].\n",
            r.usUseFdNum.load(), r.zUdpReqFd.get(), ip_to_str(k.uiIp, ip), ntohs(k.usPort));
        s.send(buf, len);
    });
    return s.failed ? 1 : 0;
}

uint8_t query_udp_four_tuple(int fd, const sockaddr_un *addr)
{
    line_sender s{fd, addr, "send query udp four tuple info failed! error code : %d, msg : %s."};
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
        s.send(buf, len);
    });
    return s.failed ? 1 : 0;
}

uint8_t query_udp_rsp_map(int fd, const sockaddr_un *addr)
{
    return send_size_line(fd, addr, "[udp rsp map] map size : [%u].\n",
                          get_conntrack_size(CONNTRACK_UDP_RSP),
                          "send query udp response map info failed! error code : %d, msg : %s.");
}

uint8_t query_tcp_req_map(int fd, const sockaddr_un *addr)
{
    line_sender s{fd, addr, "send query tcp request map info failed! error code : %d, msg : %s."};
    walk_tcp_conntrack([&](int, const TCP_CONNTRACK_INFO &r) {
        char src[16], dst[16], buf[384];
        int len = std::snprintf(
            buf, sizeof(buf),
            "[tcp request] [%s:%d] <--> [%s:%d] ucTcpMark : [%d], zTcpReqFd : [%d], "
            "zTcpProxyFd : [%d], ulOctets : [%ld], ulPkgs : [%ld].\n",
            ip_to_str(r.uiSrcIp, src), ntohs(r.usSrcPort), ip_to_str(r.uiDstIp, dst),
            ntohs(r.usDstPort), r.zStatus.load(), r.zTcpReqFd.get(), r.zTcpProxyFd.get(),
            static_cast<long>(r.ulOctets.load()), static_cast<long>(r.ulPkgs.load()));
        s.send(buf, len);
    });
    return s.failed ? 1 : 0;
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
    case 0: r = set_acc_auth_info(msg); break;
    case 1:
    case 2: r = 0; break;
    default: r = 1; break;
    }
    send_status(fd, addr, r, kAuthFail);
    return r;
}

uint8_t proc_acc_info(json_object *msg, uint8_t sub, int fd, const sockaddr_un *addr)
{
    uint8_t r;
    switch (sub) {
    case 0: r = set_acc_cfg_info(msg); break;
    case 1: return get_acc_cfg_info(fd, addr);
    case 2: r = set_acc_flow_rule(msg); break;
    case 3: r = clear_acc_cfg_info(); break;
    case 4: r = set_ports_cfg(msg); break;
    case 5: {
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
    case 0: return query_udp_two_tuple(fd, addr);
    case 1: return query_udp_four_tuple(fd, addr);
    case 2: return query_udp_rsp_map(fd, addr);
    case 3: return query_tcp_req_map(fd, addr);
    case 4: return query_tcp_rsp_map(fd, addr);
    default: return 1;
    }
}

uint8_t proc_domain_info(json_object *msg, uint8_t sub, int fd, const sockaddr_un *addr)
{
    uint8_t r;
    switch (sub) {
    case 0: r = set_dns_cfg(msg); break;
    case 1: r = get_domain_cfg_list(fd, addr); break;
    case 2: r = del_domain_cfg(msg); break;
    case 3: r = clear_domain_cfg(); break;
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
    if (!get_envelope(msg, "Cmd", "manage is not exist!", &cmd)) return 0;
    if (!get_envelope(msg, "Subcmd", "ctrl is not exist!", &sub)) return 0;
    if (cmd > MANAGE_CMD_MAX) {
        LOG_E("manage control flag is error!");
        return 0;
    }
    switch (cmd) {
    case MANAGE_CMD_AUTH: return proc_auth_info(msg, sub, fd, addr);
    case MANAGE_CMD_ACC: return proc_acc_info(msg, sub, fd, addr);
    case MANAGE_CMD_QUERY: return proc_query_info(msg, sub, fd, addr);
    case MANAGE_CMD_DOMAIN: return proc_domain_info(msg, sub, fd, addr);
    case MANAGE_CMD_CLEAR_ALL: return clear_all_resource(fd, addr);
    case MANAGE_CMD_LOG_LEVEL: return receive_proxy_log_level_data(msg);
    default: return 0;  // 0, 2, 8, 9, 10: reserved, ignored
    }
}

uint8_t handle_manage_text(const char *text, size_t len, int fd, const sockaddr_un *addr)
{
    if (!text) return 1;
    if (len > 0 && text[len - 1] == '\n') --len;
    if (len <= 1) return 1;
    tokener_ptr tok(json_tokener_new());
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
    buf_ptr buf(static_cast<char *>(std::calloc(1, MANAGE_BUF_SIZE)));
    if (!buf) {
        LOG_E("error : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    sockaddr_un from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(fd, buf.get(), MANAGE_BUF_SIZE, 0, reinterpret_cast<sockaddr *>(&from),
                         &from_len);
    if (n < 0) {
        LOG_E("receive manage data failed! error code : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    if (static_cast<size_t>(n) >= MANAGE_BUF_SIZE) {
        LOG_E("this manage data too long!");
        return 1;
    }
    return handle_manage_text(buf.get(), static_cast<size_t>(n), fd, &from);
}

void *manage_thread(void *arg)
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
