// Checks of a local-API request's headers made before any route runs:
// the message framing, the Host the client asked for (a name a foreign
// page could have pointed at the router) and the Origin of a browser's
// request. Pure functions over the headers and a policy record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct evkeyvalq;

inline constexpr size_t HTTPD_GUARD_LIST_MAX = 8;  // origins, and host names

// What a request may carry. The texts are lent: they outlive the policy.
struct http_guard_policy {
    std::string_view self_host;   // the router's address, as the Host names it
    uint16_t self_port;           // the local API's port
    std::string_view origins[HTTPD_GUARD_LIST_MAX];  // "scheme://host[:port]"
    size_t origin_count;
    std::string_view hosts[HTTPD_GUARD_LIST_MAX];    // further names of the router
    size_t host_count;
};

enum http_guard_verdict : uint8_t {
    GUARD_PASS = 0,
    GUARD_BAD_FRAMING = 1,  // duplicate, conflicting or malformed Content-Length, or with Transfer-Encoding
    GUARD_BAD_HOST = 2,     // Host names something else than the router
    GUARD_BAD_ORIGIN = 3,   // a browser's request from a page not allowed
    GUARD_NO_HOST = 4,      // an HTTP/1.1 request without Host
};

// The first fault of the request's headers: framing, Host (missing, when
// host_required, the request being HTTP/1.1; or naming something else),
// Origin. A request without Origin passes that check: only browsers send
// it, and a browser always does.
[[nodiscard]] http_guard_verdict check_request_headers(const evkeyvalq *headers,
                                                       const http_guard_policy &policy,
                                                       bool host_required = false);

// True when origin (an Origin header) equals an allowed one or one of
// the router's own http origins (its address or names with the API's
// port); scheme and host compared without letter case, a missing port
// being the scheme's default.
[[nodiscard]] bool is_origin_allowed(std::string_view origin, const http_guard_policy &policy);

// True for an origin text "http[s]://host[:port]" (a setting's entry).
[[nodiscard]] bool is_origin_text(std::string_view text);

// True when host (a Host header) is the router's address or one of its
// names, bare or with the API's port.
[[nodiscard]] bool is_host_allowed(std::string_view host, const http_guard_policy &policy);
