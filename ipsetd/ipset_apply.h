// The service socket, event loop and request dispatch of acc-ipsetd.
#pragma once

#include "common/ipset_ctrl.h"
#include "ipsetd/config.h"

#include <sys/un.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t IPSET_RCV_BUF_LEN = IPSET_SERVICE_READ_MAX;  // longest datagram read
inline constexpr int IPSET_MAX_EVENTS = 256;
inline constexpr uint8_t IPSET_SEND_FAILED = 115;

[[nodiscard]] uint8_t init_ipset_network_options(IPSET_OPTIONS *options);
// Waits for up to IPSET_MAX_EVENTS events (timeout_ms as for epoll_wait)
// and handles them; the loop body of ipset_recv_handle.
void ipset_recv_events(IPSET_OPTIONS *options, int timeout_ms);
[[noreturn]] void ipset_recv_handle(IPSET_OPTIONS *options);
// Reads and dispatches one datagram from fd.
void ipset_rcv_data(IPSET_OPTIONS *options, int fd);
// Handles one request (converted to host order in place) and replies to addr.
void ipset_apply_proc(IPSET_REQ *req, const sockaddr_un *addr, int fd);
// text: len bytes followed by a NUL.
void receive_ipset_log_level_data(const char *text, size_t len);
// 0 sent, 1 nothing to send, IPSET_SEND_FAILED when the send failed.
uint8_t ipset_data_send(const void *data, size_t len, int fd, const sockaddr_un *addr);
