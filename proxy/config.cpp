#include "proxy/config.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/strutil.h"
#include "proxy/cert_file.h"
#include "proxy/conn_table.h"
#include "proxy/pipe_pool.h"
#include "proxy/tcp_proxy.h"

#include <arpa/inet.h>
#include <json-c/json.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

uint8_t g_ucIpsetEnable = 0;
uint32_t g_uiDlIdleTimeout = DL_IDLE_TIMEOUT_DEFAULT;
uint32_t g_uiDlMaxConns = DL_MAX_CONNS_DEFAULT;
uint32_t g_uiTcpHandshakeMs = TCP_HANDSHAKE_TIMEOUT_DEFAULT_S * 1000;
uint32_t g_uiTcpHalfCloseS = TCP_HALF_CLOSE_TIMEOUT_DEFAULT_S;

namespace {

[[maybe_unused]] constexpr size_t kCfgTextMax = 127;  // longest text of a 128-byte field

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

// An optional integer key in [1, max]: absent gives def; present of
// another type or out of range is an error.
bool get_limit(json_object *obj, const char *key, uint32_t def, uint32_t max, uint32_t *out)
{
    *out = def;
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v)) return true;
    int64_t n = 0;
    if (!get_int(obj, key, &n) || n < 1 || n > static_cast<int64_t>(max)) return false;
    *out = static_cast<uint32_t>(n);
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

}  // namespace

const char *take_pending_cfg_warning()
{
    const char *w = g_pending_warning;
    g_pending_warning = nullptr;
    return w;
}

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
    if (elog_syslog_key(cfg.get(), "syslog", "acc-proxy") != 0) {
        PRINT_ERR("the syslog config must be true or false!\n");
        return 1;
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
    uint32_t handshake_s = 0;
    if (!get_limit(o, "tcp-handshake-timeout", TCP_HANDSHAKE_TIMEOUT_DEFAULT_S,
                   TCP_HANDSHAKE_TIMEOUT_MAX_S, &handshake_s)) {
        LOG_E("tcp-handshake-timeout must be an integer from 1 to %u seconds!",
              TCP_HANDSHAKE_TIMEOUT_MAX_S);
        return 1;
    }
    g_uiTcpHandshakeMs = handshake_s * 1000;
    if (json_object *v = nullptr; json_object_object_get_ex(o, "tcp-read-size", &v)) {
        const int64_t size = json_object_is_type(v, json_type_int) ? json_object_get_int64(v) : 0;
        if (size < TCP_RELAY_READ_MIN || size > TCP_RELAY_READ_MAX ||
            set_tcp_read_size(static_cast<uint32_t>(size)) != 0) {
            LOG_E("tcp-read-size must be an integer from %u to %u!", TCP_RELAY_READ_MIN,
                  TCP_RELAY_READ_MAX);
            return 1;
        }
    }
    if (!get_limit(o, "tcp-half-close-timeout", TCP_HALF_CLOSE_TIMEOUT_DEFAULT_S,
                   TCP_HALF_CLOSE_TIMEOUT_MAX_S, &g_uiTcpHalfCloseS)) {
        LOG_E("tcp-half-close-timeout must be an integer from 1 to %u seconds!",
              TCP_HALF_CLOSE_TIMEOUT_MAX_S);
        return 1;
    }
    uint32_t pipe_size = 0;
    if (!get_limit(o, "tcp-pipe-size", PIPE_POOL_SIZE_DEFAULT, TCP_PIPE_SIZE_MAX, &pipe_size) ||
        pipe_size < TCP_PIPE_SIZE_MIN) {
        LOG_E("tcp-pipe-size must be an integer from %u to %u!", TCP_PIPE_SIZE_MIN,
              TCP_PIPE_SIZE_MAX);
        return 1;
    }
    set_pipe_pool_config(pipe_size, PIPE_POOL_KEEP_DEFAULT);
    if (const char *pass = get_string(o, "cert-passphrase"); pass && set_cert_passphrase(pass)) {
        LOG_E("cert-passphrase must be 16 printable ASCII characters!");
        return 1;
    }
    uint32_t per_dev = 0, per_source = 0, unanswered_s = 0;
    if (!get_limit(o, "udp-max-flows-per-device", UDP_FLOWS_PER_DEV_DEFAULT, UDP_FLOWS_MAX,
                   &per_dev) ||
        !get_limit(o, "udp-max-senders-per-flow", UDP_SENDERS_PER_FLOW_DEFAULT, UDP_FLOWS_MAX,
                   &per_source) ||
        per_source < 2 ||
        !get_limit(o, "udp-unanswered-timeout", UDP_UNANSWERED_TIMEOUT_DEFAULT_S,
                   UDP_UNANSWERED_TIMEOUT_MAX_S, &unanswered_s)) {
        LOG_E("udp-max-flows-per-device must be from 1 to %u, udp-max-senders-per-flow from 2 to "
              "%u, udp-unanswered-timeout from 1 to %u seconds!",
              UDP_FLOWS_MAX, UDP_FLOWS_MAX, UDP_UNANSWERED_TIMEOUT_MAX_S);
        return 1;
    }
    set_udp_flow_limits(per_dev, per_source, unanswered_s);
    if (!get_limit(o, "download-idle-timeout", DL_IDLE_TIMEOUT_DEFAULT, DL_IDLE_TIMEOUT_MAX,
                   &g_uiDlIdleTimeout)) {
        LOG_E("download-idle-timeout must be an integer from 1 to %u!", DL_IDLE_TIMEOUT_MAX);
        return 1;
    }
    if (!get_limit(o, "download-max-connections", DL_MAX_CONNS_DEFAULT, DL_MAX_CONNS_MAX,
                   &g_uiDlMaxConns)) {
        LOG_E("download-max-connections must be an integer from 1 to %u!", DL_MAX_CONNS_MAX);
        return 1;
    }
    return 0;
}

