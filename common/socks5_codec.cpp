#include "common/socks5_codec.h"

#include <cstring>

size_t socks5_encode_method_request(uint8_t *buf, size_t cap)
{
    if (!buf || cap < sizeof(SOCKS5_METHOD_REQ)) return 0;
    const SOCKS5_METHOD_REQ req{SOCKS5_VER, 1, SOCKS5_METHOD_USERPASS};
    memcpy(buf, &req, sizeof req);
    return sizeof req;
}

size_t socks5_encode_auth_request(uint8_t *buf, size_t cap, std::string_view user, std::string_view password)
{
    if (!buf || user.empty() || password.empty() || user.size() > SOCKS5_CRED_LIMIT ||
        password.size() > SOCKS5_CRED_LIMIT)
        return 0;
    const size_t total = 3 + user.size() + password.size();
    if (cap < total) return 0;
    uint8_t req[3 + 2 * SOCKS5_CRED_LIMIT];
    req[0] = SOCKS5_AUTH_VER;
    req[1] = static_cast<uint8_t>(user.size());
    memcpy(req + 2, user.data(), user.size());
    req[2 + user.size()] = static_cast<uint8_t>(password.size());
    memcpy(req + 3 + user.size(), password.data(), password.size());
    memcpy(buf, req, total);
    return total;
}

size_t socks5_encode_connect_request(uint8_t *buf, size_t cap, uint32_t ip_net, uint16_t port_net)
{
    if (!buf || cap < sizeof(SOCKS5_CONNECT_REQ)) return 0;
    const SOCKS5_CONNECT_REQ req{SOCKS5_VER, SOCKS5_CMD_CONNECT, 0, SOCKS5_ATYP_IPV4, ip_net, port_net};
    memcpy(buf, &req, sizeof req);
    return sizeof req;
}

bool socks5_reply_is(const uint8_t *data, size_t len, uint8_t code)
{
    return data && len == SOCKS5_REPLY_LEN && data[0] == SOCKS5_VER && data[1] == code;
}

size_t socks5_connect_reply_bytes(const uint8_t *data, size_t len)
{
    if (!data || len <= SOCKS5_REPLY_LEN || data[0] != SOCKS5_VER || data[1] != SOCKS5_REPLY_OK) return len;
    constexpr size_t kStandardMin = 10;  // 05 00 00 01, an IPv4 address and a port
    const uint8_t atyp = len > 3 ? data[3] : 0;
    const bool standard = len >= kStandardMin && data[2] == 0x00 &&
                          (atyp == SOCKS5_ATYP_IPV4 || atyp == SOCKS5_ATYP_DOMAIN || atyp == SOCKS5_ATYP_IPV6);
    return standard ? len : SOCKS5_REPLY_LEN;
}
