// The HTTP/HTTPS download proxy of acc-proxy.
//
// Connections that the CDN redirection (iptables DNAT in VEZERIZEV)
// sends to "local-ip":"http-port" / "https-port" are accepted here, their
// original destination is looked up in the rule store's CDN map, and
// they are relayed in plain TCP to the accelerating server. The client's
// bytes are read as HTTP requests (proxy/http_head.h): the Host of each
// request head names the accelerate domain, bodies pass unchanged, and a
// request that cannot be framed closes the connection. The HTTPS port
// terminates TLS with the certificate and key of the encrypted files
// (proxy/cert_file.h).
//
// On the HTTP port the response direction, and request bodies of known
// length or large chunks, move socket -> pipe -> socket by splice through
// the thread's pipe pool (proxy/pipe_pool.h); only request heads and
// chunk framing pass through user space. On the HTTPS port the server's
// bytes are read in large steps and TLS runs over a socket bufferevent,
// so records leave in large writes; back-pressure counts both layers.
//
// Each port holds at most "download-max-connections" connections, and a
// connection on which nothing moved for "download-idle-timeout" seconds,
// or whose request head has not arrived whole in that time, is closed.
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
