// Configuration of the node simulator: JSON file plus "--key value".
#include "sim/node_sim.h"

#include "common/c_owner.h"

#include <arpa/inet.h>
#include <json-c/json.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

enum key_kind : uint8_t { K_STR, K_PORT, K_U32, K_BOOL, K_HEX, K_PERCENT };

struct key_def {
    const char *name;
    key_kind kind;
    std::string node_config::*s = nullptr;
    uint16_t node_config::*p = nullptr;
    uint32_t node_config::*u = nullptr;
    bool node_config::*b = nullptr;
};

#define NODE_KEY(n, k, f) key_of(n, k, &node_config::f)
constexpr key_def key_of(const char *n, key_kind k, std::string node_config::*f) { return {n, k, f}; }
constexpr key_def key_of(const char *n, key_kind k, uint16_t node_config::*f) { return {n, k, nullptr, f}; }
constexpr key_def key_of(const char *n, key_kind k, uint32_t node_config::*f)
{
    return {n, k, nullptr, nullptr, f};
}
constexpr key_def key_of(const char *n, key_kind k, bool node_config::*f)
{
    return {n, k, nullptr, nullptr, nullptr, f};
}
const key_def KEYS[] = {
    NODE_KEY("addr", K_STR, addr),
    NODE_KEY("user", K_STR, user),
    NODE_KEY("password", K_STR, password),
    NODE_KEY("tcp-port", K_PORT, tcp_port),
    NODE_KEY("udp-port", K_PORT, udp_port),
    NODE_KEY("echo-port", K_PORT, echo_port),
    NODE_KEY("dns-port", K_PORT, dns_port),
    NODE_KEY("zone-file", K_STR, zone_file),
    NODE_KEY("record-file", K_STR, record_file),
    NODE_KEY("method-reply", K_HEX, method_reply),
    NODE_KEY("auth-reply", K_HEX, auth_reply),
    NODE_KEY("connect-reply", K_HEX, connect_reply),
    NODE_KEY("heartbeat-reply", K_HEX, heartbeat_reply),
    NODE_KEY("close-after", K_U32, close_after),
    NODE_KEY("silent", K_BOOL, silent),
    NODE_KEY("delay-ms", K_U32, delay_ms),
    NODE_KEY("loss-percent", K_PERCENT, loss_percent),
    NODE_KEY("seed", K_U32, seed),
    NODE_KEY("udp-idle", K_U32, udp_idle),
    NODE_KEY("echo-delay-ms", K_U32, echo_delay_ms),
    NODE_KEY("echo-jitter-ms", K_U32, echo_jitter_ms),
};
#undef NODE_KEY

const key_def *find_key(std::string_view name)
{
    for (const auto &k : KEYS)
        if (name == k.name) return &k;
    return nullptr;
}

bool parse_u64_text(const char *s, uint64_t *v)
{
    if (!s || !*s) return false;
    for (const char *p = s; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    unsigned long long n = strtoull(s, nullptr, 10);
    if (errno) return false;
    *v = n;
    return true;
}

// Applies one value (a JSON value from the file, or command-line text
// wrapped as a JSON string) to the field of key k.
uint8_t apply_key(const key_def &k, json_object *val, node_config *cfg, std::string *err)
{
    const bool is_str = json_object_is_type(val, json_type_string);
    const char *text = is_str ? json_object_get_string(val) : nullptr;
    auto bad = [&](const char *why) {
        *err = std::string("bad value for \"") + k.name + "\": " + why;
        return NODE_BAD_INPUT;
    };
    switch (k.kind) {
    case K_STR:
        if (!is_str) return bad("not a string");
        cfg->*k.s = text;
        return NODE_OK;
    case K_HEX: {
        if (!is_str) return bad("not a hex string");
        std::string bytes;
        if (parse_hex_bytes(text, &bytes) != NODE_OK) return bad("not an even-length hex string");
        cfg->*k.s = bytes;
        return NODE_OK;
    }
    case K_BOOL: {
        bool b;
        if (json_object_is_type(val, json_type_boolean)) {
            b = json_object_get_boolean(val);
        } else if (is_str && (!strcmp(text, "true") || !strcmp(text, "1"))) {
            b = true;
        } else if (is_str && (!strcmp(text, "false") || !strcmp(text, "0"))) {
            b = false;
        } else {
            return bad("not a boolean");
        }
        cfg->*k.b = b;
        return NODE_OK;
    }
    case K_PORT:
    case K_U32:
    case K_PERCENT: {
        uint64_t n;
        if (json_object_is_type(val, json_type_int)) {
            int64_t i = json_object_get_int64(val);
            if (i < 0) return bad("negative");
            n = static_cast<uint64_t>(i);
        } else if (!is_str || !parse_u64_text(text, &n)) {
            return bad("not a non-negative integer");
        }
        if (k.kind == K_PORT) {
            if (n > 65535) return bad("port out of range");
            cfg->*k.p = static_cast<uint16_t>(n);
        } else {
            if (k.kind == K_PERCENT && n > 100) return bad("more than 100");
            if (n > UINT32_MAX) return bad("too large");
            cfg->*k.u = static_cast<uint32_t>(n);
        }
        return NODE_OK;
    }
    }
    return bad("unknown kind");
}

} // namespace

uint8_t parse_hex_bytes(std::string_view hex, std::string *out)
{
    if (hex.size() % 2) return NODE_BAD_INPUT;
    std::string r;
    r.reserve(hex.size() / 2);
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nib(hex[i]), lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0) return NODE_BAD_INPUT;
        r.push_back(static_cast<char>(hi << 4 | lo));
    }
    *out = std::move(r);
    return NODE_OK;
}

std::string to_hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string r;
    r.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        r.push_back(digits[c >> 4]);
        r.push_back(digits[c & 15]);
    }
    return r;
}

uint32_t node_echo_delay_ms(const node_config &cfg, uint32_t r)
{
    const int64_t j = cfg.echo_jitter_ms;
    const int64_t d =
        static_cast<int64_t>(cfg.echo_delay_ms) + static_cast<int64_t>(r % (2 * j + 1)) - j;
    return d < 0 ? 0 : static_cast<uint32_t>(d);
}

uint32_t node_password_number(const std::string &password)
{
    uint64_t n = 0;
    size_t i = 0;
    while (i < password.size() && (password[i] == ' ' || password[i] == '\t' || password[i] == '\n'))
        ++i;
    // Wraps like a 32-bit cut of an unbounded decimal parse.
    for (; i < password.size() && password[i] >= '0' && password[i] <= '9'; ++i)
        n = (n * 10 + static_cast<uint64_t>(password[i] - '0')) & 0xffffffffull;
    return static_cast<uint32_t>(n);
}

uint8_t load_node_config(int argc, char **argv, node_config *cfg, std::string *err)
{
    node_config c;
    const char *file = nullptr;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!strcmp(argv[i], "--config")) file = argv[i + 1];
    if (file) {
        json_ptr root(json_object_from_file(file));
        if (!root || !json_object_is_type(root.get(), json_type_object)) {
            *err = std::string("cannot read config file ") + file;
            return NODE_IO;
        }
        json_object_object_foreach(root.get(), key, val)
        {
            const key_def *k = find_key(key);
            if (!k) {
                *err = std::string("unknown key \"") + key + "\"";
                return NODE_BAD_INPUT;
            }
            if (uint8_t rc = apply_key(*k, val, &c, err)) return rc;
        }
    }
    for (int i = 1; i < argc; i += 2) {
        if (strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) {
            *err = std::string("expected --key value, got ") + argv[i];
            return NODE_BAD_INPUT;
        }
        if (!strcmp(argv[i], "--config")) continue;
        const key_def *k = find_key(argv[i] + 2);
        if (!k) {
            *err = std::string("unknown option ") + argv[i];
            return NODE_BAD_INPUT;
        }
        json_ptr v(json_object_new_string(argv[i + 1]));
        if (uint8_t rc = apply_key(*k, v.get(), &c, err)) return rc;
    }
    in_addr a;
    if (c.addr.empty() || inet_pton(AF_INET, c.addr.c_str(), &a) != 1) {
        *err = "\"addr\" must be an IPv4 address";
        return NODE_BAD_INPUT;
    }
    *cfg = std::move(c);
    return NODE_OK;
}
