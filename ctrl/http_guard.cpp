#include "ctrl/http_guard.h"

#include <event2/keyvalq_struct.h>
#include <strings.h>

#include <optional>

namespace {

bool same_text(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool all_digits(std::string_view s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// host[:port] of an Origin or a Host header. port 0: none given.
struct authority {
    std::string_view host;
    uint32_t port;
};

std::optional<authority> parse_authority(std::string_view s)
{
    authority a{};
    size_t colon;
    if (!s.empty() && s.front() == '[') {  // an IPv6 literal keeps its colons
        size_t end = s.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        a.host = s.substr(0, end + 1);
        s.remove_prefix(end + 1);
        if (!s.empty() && s.front() != ':') return std::nullopt;
        colon = s.empty() ? std::string_view::npos : 0;
    } else {
        colon = s.find(':');
        a.host = s.substr(0, colon);
        s.remove_prefix(colon == std::string_view::npos ? s.size() : colon);
        colon = s.empty() ? std::string_view::npos : 0;
    }
    if (colon != std::string_view::npos) {
        std::string_view port = s.substr(1);
        if (!all_digits(port) || port.size() > 5) return std::nullopt;
        for (char c : port) a.port = a.port * 10 + static_cast<uint32_t>(c - '0');
        if (a.port == 0 || a.port > 65535) return std::nullopt;
    }
    if (a.host.empty()) return std::nullopt;
    for (char c : a.host)
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ' || c == '\\') return std::nullopt;
    // "router.lan." names the same host as "router.lan"
    if (a.host.size() > 1 && a.host.back() == '.') a.host.remove_suffix(1);
    return a;
}

struct origin {
    bool https;
    authority at;  // port filled in with the scheme's default
};

std::optional<origin> parse_origin(std::string_view s)
{
    size_t sep = s.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    origin o{};
    std::string_view scheme = s.substr(0, sep);
    if (same_text(scheme, "https"))
        o.https = true;
    else if (!same_text(scheme, "http"))
        return std::nullopt;
    s.remove_prefix(sep + 3);
    if (!s.empty() && s.back() == '/') s.remove_suffix(1);
    std::optional<authority> a = parse_authority(s);
    if (!a) return std::nullopt;
    o.at = *a;
    if (o.at.port == 0) o.at.port = o.https ? 443 : 80;
    return o;
}

bool same_origin(const origin &a, const origin &b)
{
    return a.https == b.https && a.at.port == b.at.port && same_text(a.at.host, b.at.host);
}

}  // namespace

bool is_origin_allowed(std::string_view text, const http_guard_policy &policy)
{
    std::optional<origin> o = parse_origin(text);
    if (!o) return false;
    // the router's own pages: same-origin requests of a console it serves
    origin self{false, {policy.self_host, policy.self_port}};
    if (same_origin(*o, self)) return true;
    for (size_t i = 0; i < policy.host_count && i < HTTPD_GUARD_LIST_MAX; ++i)
        if (same_origin(*o, origin{false, {policy.hosts[i], policy.self_port}})) return true;
    for (size_t i = 0; i < policy.origin_count && i < HTTPD_GUARD_LIST_MAX; ++i) {
        std::optional<origin> allowed = parse_origin(policy.origins[i]);
        if (allowed && same_origin(*o, *allowed)) return true;
    }
    return false;
}

bool is_origin_text(std::string_view text) { return parse_origin(text).has_value(); }

bool is_host_allowed(std::string_view text, const http_guard_policy &policy)
{
    std::optional<authority> a = parse_authority(text);
    if (!a || (a->port != 0 && a->port != policy.self_port)) return false;
    if (same_text(a->host, policy.self_host)) return true;
    for (size_t i = 0; i < policy.host_count && i < HTTPD_GUARD_LIST_MAX; ++i)
        if (same_text(a->host, policy.hosts[i])) return true;
    return false;
}

http_guard_verdict check_request_headers(const evkeyvalq *headers, const http_guard_policy &policy,
                                         bool host_required)
{
    std::optional<std::string_view> length, host, from;
    bool chunked = false, many_hosts = false, many_origins = false;
    const evkeyval *h;
    for (h = headers->tqh_first; h; h = h->next.tqe_next) {
        std::string_view key(h->key ? h->key : ""), value(h->value ? h->value : "");
        if (same_text(key, "Content-Length")) {
            // the body is framed by one length, or the two ends may
            // disagree about where the next request begins
            if (!all_digits(value) || (length && *length != value)) return GUARD_BAD_FRAMING;
            length = value;
        } else if (same_text(key, "Transfer-Encoding")) {
            chunked = true;
        } else if (same_text(key, "Host")) {
            many_hosts |= host.has_value();
            host = value;
        } else if (same_text(key, "Origin")) {
            many_origins |= from.has_value();
            from = value;
        }
    }
    if (length && chunked) return GUARD_BAD_FRAMING;
    if (!host && host_required) return GUARD_NO_HOST;
    if (many_hosts || (host && !is_host_allowed(*host, policy))) return GUARD_BAD_HOST;
    if (many_origins || (from && !is_origin_allowed(*from, policy))) return GUARD_BAD_ORIGIN;
    return GUARD_PASS;
}
