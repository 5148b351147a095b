// libFuzzer target: what the acceleration node sends back during the
// SOCKS5 exchange. Each of the three reply checks gets the input as one
// read; it must accept exactly its two-byte answer and leave the refusal
// state otherwise. The credentials request is built from input text too
// and must decode to the credentials it was built from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "proxy/socks5.h"

namespace {

using check_fn = uint8_t (*)(TCP_CONNTRACK_INFO *, const uint8_t *, int);

void check_reply(check_fn fn, uint8_t code, uint8_t refused, const uint8_t *data, size_t size)
{
    TCP_CONNTRACK_INFO rec;
    rec.zStatus = 1;
    const uint8_t r = fn(&rec, data, static_cast<int>(size));
    const bool exact = size == SOCKS5_REPLY_LEN && data[0] == SOCKS5_VER && data[1] == code;
    if ((r == 0) != exact) abort();
    if (r != 0 && rec.zStatus != refused) abort();
    if (r == 0 && rec.zStatus != 1) abort();
}

void check_auth_request(const uint8_t *data, size_t size)
{
    // user NUL password
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t nul = in.find('\0');
    if (nul == std::string::npos) return;
    std::string user = in.substr(0, nul);
    std::string pass = in.substr(nul + 1);
    pass = pass.substr(0, pass.find('\0'));
    uint8_t buf[1450];
    memset(buf, 0xa5, sizeof buf);
    int len = sizeof buf;
    const bool valid = !user.empty() && user.size() <= SOCKS5_USER_MAX && !pass.empty() &&
                       pass.size() <= SOCKS5_PASS_MAX;
    const uint8_t r = socks5_encp_auth_request(user.c_str(), pass.c_str(), buf, &len);
    if ((r == 0) != valid) abort();
    if (r != 0) return;
    if (len != static_cast<int>(3 + user.size() + pass.size()) || buf[0] != SOCKS5_AUTH_VER ||
        buf[1] != user.size() || memcmp(buf + 2, user.data(), user.size()) != 0 ||
        buf[2 + user.size()] != pass.size() ||
        memcmp(buf + 3 + user.size(), pass.data(), pass.size()) != 0)
        abort();
    // A buffer one byte short is refused.
    int short_len = len - 1;
    if (socks5_encp_auth_request(user.c_str(), pass.c_str(), buf, &short_len) == 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_PROXY);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1450) return 0;  // one read of the relay buffer
    auto exact = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) memcpy(exact.get(), data, size);
    check_reply(socks5_select_method_response_tcp_v4, SOCKS5_METHOD_USERPASS,
                SOCKS5_METHOD_REFUSED, exact.get(), size);
    check_reply(socks5_auth_response_tcp_v4, 0x00, SOCKS5_AUTH_REFUSED, exact.get(), size);
    check_reply(socks5_connect_response_tcp_v4, 0x00, SOCKS5_CONNECT_REFUSED, exact.get(), size);
    // The connect reply's share of a read: all of it, or just the 05 00
    // that the exact check then accepts.
    const size_t reply = socks5_connect_reply_bytes(exact.get(), size);
    if (reply != size) {
        TCP_CONNTRACK_INFO rec;
        if (reply != SOCKS5_REPLY_LEN ||
            socks5_connect_response_tcp_v4(&rec, exact.get(), static_cast<int>(reply)) != 0)
            abort();
    }
    check_auth_request(data, size);
    return 0;
}
