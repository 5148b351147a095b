// Socket, event-instance and address functions shared by the daemons.
// All return 0 on success and 1 on failure unless noted; socket and
// instance numbers come back through out-parameters.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/un.h>

#include <cstdint>

enum sock_type : uint8_t { SOCK_TYPE_TCP = 1, SOCK_TYPE_UDP = 2 };
enum event_op : uint8_t { EVENT_OP_ADD = 1, EVENT_OP_DEL = 2, EVENT_OP_MOD = 3 };

// Unix-domain endpoints of the system.
inline constexpr const char *CTRL_FD_PATH = "/tmp/tavuro_ctrl_fd";
inline constexpr const char *CTRL_PROXY_FD_PATH = "/tmp/tavuro_ctrl_proxy_fd";
inline constexpr const char *PROXY_FD_PATH = "/tmp/tavuro_proxy_fd";
inline constexpr const char *IPSET_FD_PATH = "/tmp/tavuro_ipset_fd";
inline constexpr const char *CTRL_IPSET_FD_PATH = "/tmp/tavuro_ctrl_ipset_fd";
inline constexpr const char *PROXY_IPSET_FD_PATH = "/tmp/tavuro_proxy_ipset_fd";
inline constexpr const char *LOG_FD_PATH = "/tmp/tavuro_log_fd";

// Every send and bind on the Unix-domain sockets uses the full
// sockaddr_un length.
inline constexpr socklen_t UNIX_ADDR_LEN = sizeof(sockaddr_un);
static_assert(UNIX_ADDR_LEN == 110);

// Fills a Unix-domain address for path (cut to fit).
sockaddr_un make_unix_addr(const char *path);

// Proxy variant: non-blocking; TCP sockets get 51200-byte buffers.
[[nodiscard]] uint8_t create_socket_ipv4(uint8_t type, int *fd);
// Controller variant: optional non-blocking, SO_BROADCAST on.
[[nodiscard]] uint8_t create_socket_ipv4(uint8_t type, uint8_t nonblock, int *fd, uint8_t log);
[[nodiscard]] uint8_t create_socket_domain(uint8_t type, uint8_t nonblock, int *fd, uint8_t log);
// Starts a non-blocking connect; completion is learned from epoll.
[[nodiscard]] uint8_t create_tcp_client_ipv4(int *fd, const sockaddr_in *dst);
// A transparent UDP relay socket, registered on ep_fd when ep_fd > 0.
[[nodiscard]] uint8_t create_udp_sock_handle(int *fd, int ep_fd);
[[nodiscard]] uint8_t create_epoll_handle(int *ep_fd);
[[nodiscard]] uint8_t epoll_ctl_event(int ep_fd, int fd, uint32_t events, uint8_t op);

[[nodiscard]] uint8_t get_tcp_dst_addr(int fd, sockaddr_in *addr);
[[nodiscard]] uint8_t get_tcp_src_addr(int fd, sockaddr_in *addr);
// Closes fd when either lookup fails.
[[nodiscard]] uint8_t get_tcp_address(int fd, sockaddr_in *src, sockaddr_in *dst);
// 0 or -1, no message.
[[nodiscard]] int get_tcp_origin_dst_addr(int fd, sockaddr_in *addr);

// Dotted text of a network-order address, in a caller buffer of 16 bytes.
const char *ip_to_str(uint32_t ip_net, char buf[16]);
