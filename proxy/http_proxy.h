// The HTTP/HTTPS download proxy of acc-proxy.
//
// Connections that the CDN redirection (iptables DNAT in VEZERIZEV)
// sends to "local-ip":"http-port" / "https-port" are accepted here, their
// original destination is looked up in the rule store's CDN map, and
// they are relayed in plain TCP to the accelerating server with every
// "Host:" value of the client's stream replaced by the accelerate
// domain. The HTTPS port terminates TLS with the certificate and key of
// the encrypted files (proxy/cert_file.h).
//
// Two threads, one event loop each; every connection lives on the loop
// that accepted it. The threads come and go with the session: started by
// a domain configuration carrying "cdn", stopped by clear-all.
#pragma once

#include "proxy/manage.h"
#include "proxy/rule_store.h"

#include <event2/bufferevent.h>
#include <event2/listener.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t HTTP_HIGH_WATERMARK = 524288;  // stop reading the sender above this
inline constexpr size_t HTTP_LOW_WATERMARK = 262144;   // resume below this
inline constexpr size_t HTTP_HOST_LEN = 128;           // accelerate domain incl. NUL

// ---- thread bodies and stops ---------------------------------------------

void *http_proxy(void *) noexcept;
void *https_proxy(void *) noexcept;
// Make the running loop (if any) leave at once; safe from any thread, also
// before the loop has started to run.
void stop_http_proxy();
void stop_https_proxy();
// The four functions above in the rule store's hook.
DOWNLOAD_PROXY_OPS download_proxy_ops();

// 0 or -1; every failure logged.
int https_load_certificate(SSL_CTX *ctx, const char *path);
int https_load_private_key(SSL_CTX *ctx, const char *path);

// ---- callbacks (on the loop's thread) --------------------------------------

// arg: the loop's HTTP_PROXY_LOOP.
void accept_cb(evconnlistener *listener, evutil_socket_t fd, sockaddr *addr, int len,
               void *arg) noexcept;
void connection_cb(bufferevent *bev, short events, void *arg) noexcept;
void readcb(bufferevent *bev, void *arg) noexcept;
void drained_writecb(bufferevent *bev, void *arg) noexcept;
void eventcb(bufferevent *bev, short events, void *arg) noexcept;
// Frees bev once its output is empty; arg is the loop.
void close_on_finished_writecb(bufferevent *bev, void *arg) noexcept;

// ---- the Host rewriter --------------------------------------------------------

// A streaming state machine over the client's bytes: every "Host:"
// (case-sensitive, anywhere in the stream) keeps its five bytes, gets " "
// and the accelerate domain appended, and its old value (up to the CR LF
// or LF that ends the line) dropped. The state survives chunk boundaries,
// so a "Host:" or a value split between reads is handled as if it came
// in one piece. A lone CR inside a value is part of the value.
enum host_state : uint8_t {
    HOST_ST_MATCH = 0,     // looking for "Host:"; ucMatched bytes of it seen
    HOST_ST_VALUE = 1,     // inside a value being dropped
    HOST_ST_VALUE_CR = 2,  // inside a value, last byte was a CR (dropped for now)
};
struct HOST_REWRITER {
    uint8_t ucState;
    uint8_t ucMatched;
};

enum host_insert : uint8_t {
    HOST_INS_NONE = 0,
    HOST_INS_HOST = 1,  // append " " and the accelerate domain
    HOST_INS_CR = 2,    // append the CR held back before a LF
};
// The fate of a prefix of the bytes offered: uiLen bytes passed (or
// dropped), then the insertion. A step with uiLen 0 inserts or ends a
// value, so a caller that loops until its input is used up always ends.
struct HOST_STEP {
    size_t uiLen;
    bool bDrop;
    uint8_t ucInsert;
};
// One step over p[0..n), n > 0.
HOST_STEP host_rewrite_step(HOST_REWRITER *st, const char *p, size_t n);
