#include "proxy/config.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "proxy/acc_cfg.h"
#include "proxy/cert_file.h"
#include "proxy/tcp_proxy.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

uint8_t g_ucIpsetEnable = 0;

namespace {

constexpr size_t kCfgTextMax = 127;  // longest text of a 128-byte field

// A warning found while the logger is not open yet; logged once it is.
const char *g_pending_warning = nullptr;

// The member as a string, or null when absent or of another type.
const char *get_string(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

// The member as an integer; false when absent or of another type.
bool get_int(json_object *obj, const char *key, int64_t *out)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_int))
        return false;
    *out = json_object_get_int64(v);
    return true;
}

// Reads a port key; the low 16 bits are kept.
bool get_port(json_object *obj, const char *key, uint16_t *out)
{
    int64_t v = 0;
    if (!get_int(obj, key, &v)) return false;
    *out = static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xffffu);
    return true;
}

enum text_result : uint8_t { TEXT_OK, TEXT_MISSING, TEXT_TOO_LONG };

text_result get_text(json_object *obj, const char *key, char *dst, size_t size)
{
    const char *s = get_string(obj, key);
    if (!s) return TEXT_MISSING;
    if (strlen(s) > size - 1) return TEXT_TOO_LONG;
    acc_strlcpy(dst, s, size);
    return TEXT_OK;
}

bool set_opt(int fd, int level, int name)
{
    int on = 1;
    return setsockopt(fd, level, name, &on, sizeof on) == 0;
}

// Logs the system error, closes *fd and clears it.
uint8_t fail_socket(int *fd, const char *func, long line)
{
    log_emit(ELOG_LVL_ERROR, "", __FILE__, func, line, "%s.", strerror(errno));
    close(*fd);
    *fd = 0;
    return 1;
}

}  // namespace

uint8_t get_log_file(PROXY_CONTEXT *ctx)
{
    json_ptr cfg(json_object_from_file(ctx->szCfgPath));
    if (!cfg) {
        PRINT_ERR("config file is not exist!\n");
        return 1;
    }
    switch (get_text(cfg.get(), "log", ctx->szLogPath, sizeof ctx->szLogPath)) {
    case TEXT_MISSING: PRINT_ERR("log path config is not exist!\n"); return 1;
    case TEXT_TOO_LONG: PRINT_ERR("the log file path is too lang!\n"); return 1;
    case TEXT_OK: break;
    }
    switch (get_text(cfg.get(), "script-cfg", ctx->szScriptPath, sizeof ctx->szScriptPath)) {
    case TEXT_MISSING: g_pending_warning = "cannot find script-cfg object!"; return 0;
    case TEXT_TOO_LONG: PRINT_ERR("the log file path is too lang!\n"); return 1;
    case TEXT_OK: break;
    }
    if (ctx->szScriptPath[0] == '\0') {
        g_pending_warning = "no valid data is configured!";
        return 0;
    }
    ctx->ucScriptEnable = 1;
    return 0;
}

uint8_t get_base_cfg_info(PROXY_CONTEXT *ctx)
{
    json_ptr cfg(json_object_from_file(ctx->szCfgPath));
    if (!cfg) {
        LOG_E("config file is not exist!");
        return 1;
    }
    json_object *o = cfg.get();

    const char *ip = get_string(o, "local-ip");
    if (!ip) {
        LOG_E("local-ip config is not exist!");
        return 1;
    }
    in_addr a{};
    if (inet_pton(AF_INET, ip, &a) != 1) {
        LOG_E("local-ip is not a dotted IPv4 address : %s.", ip);
        return 1;
    }
    ctx->uiLocalIp = ntohl(a.s_addr);

    if (!get_port(o, "local-port", &ctx->usLocalPort)) {
        LOG_E("local-port config is not exist!");
        return 1;
    }
    switch (get_text(o, "local-domain", ctx->szLocalDomain, sizeof ctx->szLocalDomain)) {
    case TEXT_MISSING: LOG_E("local-domain path config is not exist!"); return 1;
    case TEXT_TOO_LONG: LOG_E("the local-domain is too long!"); return 1;
    case TEXT_OK: break;
    }

    int64_t enable = 0;
    g_ucIpsetEnable = get_int(o, "ipset-enable", &enable) && enable > 0 ? 1 : 0;

    if (!get_port(o, "http-port", &ctx->usHttpPort)) {
        LOG_E("http-port config is not exist!");
        return 1;
    }
    if (!get_port(o, "https-port", &ctx->usHttpsPort)) {
        LOG_E("https-port config is not exist!");
        return 1;
    }
    switch (get_text(o, "certificate-file", ctx->szCertFile, sizeof ctx->szCertFile)) {
    case TEXT_MISSING: LOG_E("certificate-file path config is not exist!"); return 1;
    case TEXT_TOO_LONG: LOG_E("the certificate-file is too long!"); return 1;
    case TEXT_OK: break;
    }
    switch (get_text(o, "private-key-file", ctx->szKeyFile, sizeof ctx->szKeyFile)) {
    case TEXT_MISSING: LOG_E("private-key-file path config is not exist!"); return 1;
    case TEXT_TOO_LONG: LOG_E("the private-key-file is too long!"); return 1;
    case TEXT_OK: break;
    }
    if (json_object *v = nullptr; json_object_object_get_ex(o, "tcp-read-size", &v)) {
        const int64_t size = json_object_is_type(v, json_type_int) ? json_object_get_int64(v) : 0;
        if (size < TCP_RELAY_READ_MIN || size > TCP_RELAY_READ_MAX ||
            set_tcp_read_size(static_cast<uint32_t>(size)) != 0) {
            LOG_E("tcp-read-size must be an integer from %u to %u!", TCP_RELAY_READ_MIN,
                  TCP_RELAY_READ_MAX);
            return 1;
        }
    }
    if (const char *pass = get_string(o, "cert-passphrase"); pass && set_cert_passphrase(pass)) {
        LOG_E("cert-passphrase must be 16 printable ASCII characters!");
        return 1;
    }
    return 0;
}

uint8_t mutex_init(PROXY_CONTEXT *)
{
    return conntrack_lock_init();
}

void mutex_destroy(PROXY_CONTEXT *)
{
    conntrack_lock_destroy();
}

uint8_t init_stl(PROXY_CONTEXT *)
{
    // The rule store creates its domain map, download list and download
    // maps; the connection tables come after them.
    if (acc_cfg_init() != 0) return 1;
    return init_conntrack_tables();
}

uint8_t init_cfg_options(PROXY_CONTEXT *ctx, int argc, char **argv)
{
    if (argc < 3 || !argv || !argv[1] || !argv[2]) {
        PRINT_ERR("the argument is error!\n");
        return 1;
    }
    if (strncmp(argv[1], "--config", 8) != 0) {
        PRINT_ERR("the argv[1] error! argv[1] = %s.\n", argv[1]);
        return CFG_ERR_ARGV;
    }
    // The atomics of the context are plain words; all-zero is their zero.
    memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    acc_strlcpy(ctx->szCfgPath, argv[2], sizeof ctx->szCfgPath);

    g_pending_warning = nullptr;
    if (get_log_file(ctx) != 0) {
        PRINT_ERR("get log configure failed!\n");
        return 1;
    }
    if (elog_init_cfg(ctx->szLogPath) != 0) {
        PRINT_ERR("init log configure failed!\n");
        return 1;
    }
    if (g_pending_warning) LOG_W("%s", g_pending_warning);
    if (get_base_cfg_info(ctx) != 0) {
        PRINT_ERR("get base configure info failed!\n");
        return 1;
    }
    if (mutex_init(ctx) != 0) {
        PRINT_ERR("init mutex failed!\n");
        return 1;
    }
    if (init_stl(ctx) != 0) {
        PRINT_ERR("init acc game cfg map failed!\n");
        return 1;
    }
    return 0;
}

uint8_t create_route_tcp_proxy(PROXY_CONTEXT *ctx)
{
    if (create_socket_ipv4(SOCK_TYPE_TCP, &ctx->zTcpListenFd) != 0) {
        LOG_E("create route tcp proxy socket failed!");
        return 1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ctx->usLocalPort);
    addr.sin_addr.s_addr = htonl(ctx->uiLocalIp);
    int fd = ctx->zTcpListenFd;
    if (!set_opt(fd, SOL_SOCKET, SO_REUSEADDR) || !set_opt(fd, SOL_IP, IP_TRANSPARENT) ||
        bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, TCP_LISTEN_BACKLOG) != 0)
        return fail_socket(&ctx->zTcpListenFd, __func__, __LINE__);
    LOG_I("create route tcp proxy success!");
    return 0;
}

uint8_t create_tcp_proxy_event_handle(PROXY_CONTEXT *ctx)
{
    if (create_route_tcp_proxy(ctx) != 0) {
        PRINT_ERR("create route tcp proxy socket handle failed!\n");
        return 1;
    }
    if (create_epoll_handle(&ctx->zTcpReqEvFd) != 0) {
        PRINT_ERR("create receive tcp request event epoll handel failed!\n");
        return 1;
    }
    if (epoll_ctl_event(ctx->zTcpReqEvFd, ctx->zTcpListenFd, EPOLLIN, EVENT_OP_ADD) != 0) {
        PRINT_ERR("epoll add tcp proxy handle failed!\n");
        return 1;
    }
    if (create_epoll_handle(&ctx->zTcpConEvFd) != 0) {
        PRINT_ERR("create listen tcp connect epoll handel failed!\n");
        return 1;
    }
    if (create_epoll_handle(&ctx->zTcpRspEvFd) != 0) {
        PRINT_ERR("create receive tcp response event epoll handel failed!\n");
        return 1;
    }
    LOG_I("create tcp proxy event handle success! zTcpReqEvFd : %d, zTcpConEvFd : %d, "
          "zTcpRspEvFd : %d.",
          ctx->zTcpReqEvFd, ctx->zTcpConEvFd, ctx->zTcpRspEvFd);
    return 0;
}

uint8_t create_route_udp_proxy(PROXY_CONTEXT *ctx)
{
    if (create_socket_ipv4(SOCK_TYPE_UDP, &ctx->zUdpListenFd) != 0) {
        LOG_E("create route udp proxy socket failed!");
        return 1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ctx->usLocalPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    int fd = ctx->zUdpListenFd;
    if (!set_opt(fd, SOL_SOCKET, SO_REUSEADDR) || !set_opt(fd, SOL_SOCKET, SO_BROADCAST) ||
        !set_opt(fd, SOL_IP, IP_TRANSPARENT) || !set_opt(fd, SOL_IP, IP_RECVORIGDSTADDR) ||
        bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        return fail_socket(&ctx->zUdpListenFd, __func__, __LINE__);
    LOG_I("create route udp proxy success!");
    return 0;
}

uint8_t create_udp_proxy_event_handle(PROXY_CONTEXT *ctx)
{
    if (create_route_udp_proxy(ctx) != 0) {
        PRINT_ERR("create route udp proxy socket handle failed!\n");
        return 1;
    }
    if (create_epoll_handle(&ctx->zUdpRspEvFd) != 0) {
        PRINT_ERR("create receive udp response event epoll handel failed!\n");
        return 1;
    }
    LOG_I("create udp proxy event handle success! zUdpRspEvFd : %d.", ctx->zUdpRspEvFd);
    return 0;
}

uint8_t create_manage_handle(PROXY_CONTEXT *ctx)
{
    if (create_socket_domain(SOCK_TYPE_UDP, 1, &ctx->zManageFd, 1) != 0) {
        LOG_E("create proxy log unix domain server socket failed.");
        return 1;
    }
    // A path left by an earlier run would make the bind fail.
    unlink(PROXY_FD_PATH);
    sockaddr_un addr = make_unix_addr(PROXY_FD_PATH);
    if (bind(ctx->zManageFd, reinterpret_cast<const sockaddr *>(&addr), UNIX_ADDR_LEN) != 0) {
        LOG_E("bind unix domain socket failed, errno : %d, msg : %s.", errno, strerror(errno));
        close(ctx->zManageFd);
        ctx->zManageFd = 0;
        return 1;
    }
    return 0;
}

uint8_t socket_handle_init(PROXY_CONTEXT *ctx)
{
    uint8_t rc = create_tcp_proxy_event_handle(ctx);
    rc |= create_udp_proxy_event_handle(ctx);
    rc |= create_manage_handle(ctx);
    return rc;
}

void raise_nofile_limit()
{
    rlimit cur{};
    if (getrlimit(RLIMIT_NOFILE, &cur) != 0) {
        LOG_E("get nofile limit failed, msg : %s.", strerror(errno));
        return;
    }
    // Above the hard limit only a privileged process may go, and never
    // above fs.nr_open.
    rlim_t ceiling = cur.rlim_max;
    if (FILE *f = fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long nr_open = 0;
        if (fscanf(f, "%llu", &nr_open) == 1 && nr_open > ceiling) ceiling = nr_open;
        fclose(f);
    }
    for (rlim_t want : {ceiling, cur.rlim_max}) {
        if (want <= cur.rlim_cur) break;
        rlimit lim{want, want > cur.rlim_max ? want : cur.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &lim) == 0) {
            LOG_I("nofile limit raised from %" PRIu64 " to %" PRIu64 ".",
                  static_cast<uint64_t>(cur.rlim_cur), static_cast<uint64_t>(want));
            return;
        }
    }
    LOG_I("nofile limit stays %" PRIu64 " (hard limit %" PRIu64 ").",
          static_cast<uint64_t>(cur.rlim_cur), static_cast<uint64_t>(cur.rlim_max));
}

uint8_t build_client_script_cmd(const PROXY_CONTEXT *ctx, uint8_t online, char *cmd, size_t size)
{
    if (!ctx || !cmd || online > 1) return 1;
    char server[16], gateway[16], dev1[16], dev2[16];
    ip_to_str(ctx->uiProxyServer.load(std::memory_order_relaxed), server);
    ip_to_str(htonl(ctx->uiLocalIp), gateway);
    ip_to_str(ctx->uiAccDev[0].load(std::memory_order_relaxed), dev1);
    ip_to_str(ctx->uiAccDev[1].load(std::memory_order_relaxed), dev2);

    char param[CLIENT_SCRIPT_TEXT_LEN];
    int n = snprintf(param, sizeof param, "server=%s gateway=%s port=%d 'dev1=%s&dev2=%s'", server,
                     gateway, static_cast<int>(ctx->usLocalPort), dev1, dev2);
    if (n < 0 || static_cast<size_t>(n) >= sizeof param) return 1;
    n = snprintf(cmd, size, "sh %s %s %s 2>/dev/null", ctx->szScriptPath,
                 online == 1 ? "client-online" : "client-offline", param);
    return n < 0 || static_cast<size_t>(n) >= size ? 1 : 0;
}

uint8_t client_script_callback(PROXY_CONTEXT *ctx, uint8_t online)
{
    if (!ctx || online > 1) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    if (ctx->ucScriptEnable != 1) return 0;
    char cmd[CLIENT_SCRIPT_TEXT_LEN];
    if (build_client_script_cmd(ctx, online, cmd, sizeof cmd) != 0) {
        LOG_E("the client script command is too long!");
        return 1;
    }
    // The script path comes from our own configuration file and the rest
    // are addresses we formatted, so handing the line to the shell is safe.
    int status = system(cmd);
    (void)status;
    LOG_I("script : %s.", cmd);
    return 0;
}

void destroy_cfg_options(PROXY_CONTEXT *ctx)
{
    destroy_conntrack_tables();
    acc_cfg_destroy();
    mutex_destroy(ctx);
}

void print_tcp_addr_info(const sockaddr_in *src, const sockaddr_in *dst,
                         const TCP_CONNTRACK_INFO *rec)
{
    uint32_t sip, dip;
    uint16_t sport, dport;
    if (src && dst) {
        sip = src->sin_addr.s_addr;
        dip = dst->sin_addr.s_addr;
        sport = src->sin_port;
        dport = dst->sin_port;
    } else if (rec) {
        sip = rec->uiSrcIp;
        dip = rec->uiDstIp;
        sport = rec->usSrcPort;
        dport = rec->usDstPort;
    } else {
        return;
    }
    char s[16], d[16];
    LOG_D("[tcp] %s:%d <--> %s:%d.", ip_to_str(sip, s), ntohs(sport), ip_to_str(dip, d),
          ntohs(dport));
}
