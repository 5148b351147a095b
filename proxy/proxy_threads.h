// The long-lived threads of acc-proxy and their start/join table.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Thread bodies; each lives in the module named for it and takes no
// argument. They loop for ever on the proxy context's event instances.
void *proxy_client_tcp_request(void *) noexcept;   // tcp_req_proxy.cpp, zTcpReqEvFd
void *proxy_tcp_client_connect(void *) noexcept;   // tcp_req_proxy.cpp, zTcpConEvFd
void *proxy_server_tcp_response(void *) noexcept;  // tcp_rsp_proxy.cpp, zTcpRspEvFd
void *proxy_client_udp_request(void *) noexcept;   // udp_req_proxy.cpp, zUdpListenFd
void *proxy_server_udp_response(void *) noexcept;  // udp_rsp_proxy.cpp, zUdpRspEvFd

// Event waits return at most this many events.
inline constexpr int PROXY_EVENT_MAX = 256;

inline constexpr size_t PROXY_THREAD_NUM = 6;

struct proxy_thread_entry {
    void *(*body)(void *);  // null: slot not wired, skipped
    const char *fail_msg;   // logged when the thread cannot be created
};

// In start order.
extern const proxy_thread_entry g_proxy_threads[PROXY_THREAD_NUM];

// Starts the table's threads in order; on the first failure logs its
// message and returns 1 (threads already started keep running).
[[nodiscard]] uint8_t start_proxy_threads(pthread_t tids[PROXY_THREAD_NUM]);
// Waits for the threads in the order 5, 4, 2, 1, 3, 6.
void join_proxy_threads(const pthread_t tids[PROXY_THREAD_NUM]);
