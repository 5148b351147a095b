#include "proxy/socks5.h"

#include "common/elog.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// One two-byte reply: anything but exactly {ver, code} is refused, also
// when the node's next bytes arrived in the same read.
uint8_t check_reply(TCP_CONNTRACK_INFO *rec, const uint8_t *data, int len, uint8_t code,
                    uint8_t refused, const char *what, const char *func)
{
    if (!rec || !data || len <= 0) {
        log_emit(ELOG_LVL_ERROR, "", __FILE__, func, __LINE__, "the arguments error!");
        if (rec) rec->zStatus = refused;
        return 1;
    }
    if (!socks5_reply_is(data, static_cast<size_t>(len), code)) {
        log_emit(ELOG_LVL_ERROR, "", __FILE__, func, __LINE__, "%s", what);
        rec->zStatus = refused;
        return 1;
    }
    return 0;
}

}  // namespace

uint8_t socks5_encp_select_method_request(uint8_t *buf, int *len)
{
    const size_t n = len && *len > 0 ? socks5_encode_method_request(buf, static_cast<size_t>(*len)) : 0;
    if (n == 0) {
        LOG_E("the arguments error!");
        return 1;
    }
    *len = static_cast<int>(n);
    return 0;
}

uint8_t socks5_select_method_request_tcp_v4(int fd)
{
    if (fd <= 0) {
        LOG_E("socket fd error!");
        return 1;
    }
    uint8_t buf[sizeof(SOCKS5_METHOD_REQ)];
    int len = sizeof buf;
    if (socks5_encp_select_method_request(buf, &len) != 0) return 1;
    if (write(fd, buf, static_cast<size_t>(len)) < 1) {
        LOG_E("send socks5 select method request faield. %d : %s.", errno, strerror(errno));
        return 1;
    }
    return 0;
}

uint8_t socks5_select_method_response_tcp_v4(TCP_CONNTRACK_INFO *rec, const uint8_t *data, int len)
{
    return check_reply(rec, data, len, SOCKS5_METHOD_USERPASS, SOCKS5_METHOD_REFUSED,
                       "socks5 select method failed!", __func__);
}

uint8_t socks5_encp_auth_request(const char *username, const char *password, uint8_t *buf,
                                 int *len)
{
    if (!username || !password || !buf || !len) {
        LOG_E("the arguments error!");
        return 1;
    }
    const size_t ulen = strnlen(username, SOCKS5_USER_MAX + 1);
    const size_t plen = strnlen(password, SOCKS5_PASS_MAX + 1);
    if (ulen == 0) {
        LOG_E("username's length is 0.");
        return 1;
    }
    if (plen == 0) {
        LOG_E("password's length is 0.");
        return 1;
    }
    const size_t n = ulen > SOCKS5_USER_MAX || plen > SOCKS5_PASS_MAX || *len <= 0
                         ? 0
                         : socks5_encode_auth_request(buf, static_cast<size_t>(*len),
                                                      std::string_view(username, ulen),
                                                      std::string_view(password, plen));
    if (n == 0) {
        LOG_E("the arguments error!");
        return 1;
    }
    *len = static_cast<int>(n);
    return 0;
}

uint8_t socks5_encp_auth_request_tcp_v4(const PROXY_CONTEXT *ctx, uint8_t *buf, int *len)
{
    if (!ctx) {
        LOG_E("the arguments error!");
        return 1;
    }
    // The fields are fixed-size; copy them terminated so that a field
    // without a NUL can never be read past its end.
    char user[sizeof ctx->szUsername];
    char pass[sizeof ctx->szPassword];
    memcpy(user, ctx->szUsername, sizeof user);
    memcpy(pass, ctx->szPassword, sizeof pass);
    user[sizeof user - 1] = '\0';
    pass[sizeof pass - 1] = '\0';
    return socks5_encp_auth_request(user, pass, buf, len);
}

uint8_t socks5_auth_response_tcp_v4(TCP_CONNTRACK_INFO *rec, const uint8_t *data, int len)
{
    return check_reply(rec, data, len, SOCKS5_REPLY_OK, SOCKS5_AUTH_REFUSED, "socks5 auth failed!", __func__);
}

uint8_t socks5_connect_request_tcp_v4(const TCP_CONNTRACK_INFO *rec, uint8_t *buf, int *len)
{
    const size_t n = rec && len && *len > 0
                         ? socks5_encode_connect_request(buf, static_cast<size_t>(*len), rec->uiDstIp,
                                                         rec->usDstPort)
                         : 0;
    if (n == 0) {
        LOG_E("the arguments error!");
        return 1;
    }
    *len = static_cast<int>(n);
    return 0;
}

uint8_t socks5_connect_response_tcp_v4(TCP_CONNTRACK_INFO *rec, const uint8_t *data, int len)
{
    return check_reply(rec, data, len, SOCKS5_REPLY_OK, SOCKS5_CONNECT_REFUSED, "socks5 connect failed!",
                       __func__);
}
