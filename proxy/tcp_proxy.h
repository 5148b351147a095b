// TCP redirection: the handlers of the three TCP threads.
//
// Threads and what each one touches:
//  - request thread (zTcpReqEvFd): accepts, reads clients, writes remote
//    sockets, pauses a client whose remote socket is full;
//  - connect thread (zTcpConEvFd): completion of outgoing connects;
//  - response thread (zTcpRspEvFd): reads remote sockets, drives the
//    SOCKS5 handshake, writes clients, pauses a remote socket whose client
//    is full, keeps and flushes handshake requests (stRspCache).
// Records are shared between the threads through the tables (see
// conn_table.h): a handler keeps the record it found alive while it runs,
// so a release by another thread only shuts the sockets down and takes
// them out of the event instances; the descriptors close when the last
// holder lets go. A socket that no table knows any more is only taken out
// of the instance its event came from.
//
// All handlers return 0 on success and 1 on failure.
//
// Every log line about one connection carries its link id as the log
// tag (link_log.h), so one grep follows one connection.
#pragma once

#include "proxy/conn_table.h"
#include "proxy/link_log.h"
#include "proxy/pipe_pool.h"
#include "proxy/proxy_context.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstdint>


// Link states (zStatus).
enum tcp_link_state : uint8_t {
    TCP_LINK_CONNECTING = 0,   // forward: connect to the node in progress
    TCP_LINK_METHOD_SENT = 1,  // method-selection request sent
    TCP_LINK_AUTH_SENT = 2,    // username/password request sent
    TCP_LINK_CONNECT_SENT = 4, // CONNECT request sent
    TCP_LINK_PASS = 9,         // pass: connecting, then relaying
    TCP_LINK_RELAY = 10,       // forward: relaying
};

// One read in the connect phase only detects a failed or closed connect.
inline constexpr int TCP_CONNECT_PEEK_SIZE = 16;
// Keep-alive of both sockets of a relayed connection: the relay has no
// idle time-out (games hold quiet connections for hours), so dead peers
// are found by the kernel: a peer silent for IDLE seconds is probed
// every INTVL seconds and the connection fails after CNT unanswered
// probes (about 2 minutes in all).
inline constexpr int TCP_KEEPALIVE_IDLE_S = 60;
inline constexpr int TCP_KEEPALIVE_INTVL_S = 10;
inline constexpr int TCP_KEEPALIVE_CNT = 6;
// After the descriptors ran out, the listener is left alone this long
// before accept is tried again (when no spare descriptor could refuse the
// waiting connections).
inline constexpr int TCP_ACCEPT_PAUSE_MS = 100;
// connections accepted per listener wake-up at most
inline constexpr int TCP_ACCEPT_BATCH = 32;

// Accepts the waiting connections from zTcpListenFd (up to
// TCP_ACCEPT_BATCH) and hands each to proc_tcp_new_link_event. When the
// process is out of descriptors the waiting connections are refused
// (accepted on a spare descriptor and closed at once) or, failing that,
// the listener is paused; one log line per burst either way.
void accept_tcp_link(PROXY_CONTEXT *ctx);
// Re-registers a paused listener once its pause is over. Returns the
// milliseconds the request thread may wait before calling again (-1:
// nothing paused).
int resume_tcp_listener(PROXY_CONTEXT *ctx);

// Forwarded connections whose handshake with the node (connect, method,
// authentication, CONNECT) has not finished within "tcp-handshake-timeout"
// of their accept are released; request thread only. Returns the
// milliseconds until the next such deadline (-1: none).
int expire_tcp_handshakes();

// Event registrations of relay sockets carry the record's uiLinkId in the
// upper 32 bits of the event data and the descriptor in the lower 32 (the
// listener's registration has id 0). Handlers given a non-zero link_id
// ignore an event whose record has another id: it was left over from a
// released connection whose descriptor number has been reused.
inline uint64_t tcp_event_tag(int fd, uint32_t link_id)
{
    return (static_cast<uint64_t>(link_id) << 32) | static_cast<uint32_t>(fd);
}
inline int tcp_event_fd(uint64_t tag) { return static_cast<int>(tag & 0xffffffffu); }
inline uint32_t tcp_event_link(uint64_t tag) { return static_cast<uint32_t>(tag >> 32); }
// Registers fd on ep for events, tagged with link_id. 0, or 1 (logged).
[[nodiscard]] uint8_t watch_tcp_socket(int ep, int fd, uint32_t events, uint32_t link_id);
// watch_tcp_socket for one of rec's sockets; nothing when another thread
// has released rec meanwhile. 0, or 1 (logged).
[[nodiscard]] uint8_t watch_link_socket(int ep, int fd, uint32_t events,
                                        const TCP_CONNTRACK_INFO &rec);
// A fresh non-zero link id.
uint32_t next_tcp_link_id();

[[nodiscard]] uint8_t proc_tcp_new_link_event(PROXY_CONTEXT *ctx, int fd);
// src and dst in network order; dst is the destination to use (the node
// is used instead for forward). fd is the client socket, owned by the
// callee from here on (closed on failure).
// link_id 0: a fresh one is taken.
[[nodiscard]] uint8_t control_tcp_forward_v4(PROXY_CONTEXT *ctx, int fd, const sockaddr_in *src,
                                             const sockaddr_in *dst, uint32_t link_id = 0);
[[nodiscard]] uint8_t control_tcp_pass_v4(PROXY_CONTEXT *ctx, int fd, const sockaddr_in *src,
                                          const sockaddr_in *dst, uint32_t link_id = 0);

// Connect thread: events of a remote socket whose connect is pending.
[[nodiscard]] uint8_t tcp_connect_read_event(PROXY_CONTEXT *ctx, int fd,
                                             uint32_t link_id = 0);
[[nodiscard]] uint8_t tcp_connect_write_event(PROXY_CONTEXT *ctx, int fd,
                                              uint32_t link_id = 0);

// Request thread. The overflow with no bytes (data null, len 0) only
// pauses the client until the remote socket is writable.
[[nodiscard]] uint8_t rcv_tcp_request_data(int ep, int fd, uint32_t link_id = 0);
[[nodiscard]] uint8_t send_tcp_request_events(int ep, int fd, uint32_t link_id = 0);
[[nodiscard]] uint8_t proc_tcp_request_overflow_data(int ep, TCP_CONNTRACK_INFO *rec,
                                                     const uint8_t *data, int len);

// Response thread. wfd of the overflow is the socket that must become
// writable: the client (relayed bytes, which wait in the remote socket:
// no data), or the remote socket for a handshake request, whose bytes are
// kept.
[[nodiscard]] uint8_t rcv_tcp_response_data(PROXY_CONTEXT *ctx, int ep, int fd,
                                            uint32_t link_id = 0);
[[nodiscard]] uint8_t send_tcp_response_events(int ep, int fd, uint32_t link_id = 0);
[[nodiscard]] uint8_t proc_tcp_response_overflow_data(int ep, int wfd, TCP_CONNTRACK_INFO *rec,
                                                      const uint8_t *data, int len);

// ---- the relay plumbing shared by both directions (tcp_relay.cpp) ------

// The two directions of a link. Request: client to remote. Response:
// remote to client, or a handshake request to the remote socket, whose
// bytes are kept in stRspCache while the remote socket is not read.
// Relayed bytes never reach user space: they move by splice through a
// pipe of the direction's thread (pipe_pool.h), held only while the
// destination has not taken them all, or (a socket that refuses splice)
// wait in the reading socket and are peeked.
enum tcp_dir : uint8_t { TCP_DIR_REQUEST = 0, TCP_DIR_RESPONSE = 1 };

// What one relaying event peeks from its reading socket on the peek path
// ("tcp-read-size"). The smallest routers may go down to one segment's
// worth.
inline constexpr uint32_t TCP_RELAY_READ_DEFAULT = 65536;
inline constexpr uint32_t TCP_RELAY_READ_MIN = TCP_READ_SIZE;
inline constexpr uint32_t TCP_RELAY_READ_MAX = 1u << 20;
// Set at start-up, before the relay threads run; a size out of range is
// refused (1).
[[nodiscard]] uint8_t set_tcp_read_size(uint32_t size);
uint32_t tcp_read_size();
// Pipes' worth one splicing event moves at most before it lets the other
// connections of its thread have their turn.
inline constexpr uint32_t TCP_SPLICE_PIPES_PER_EVENT = 4;
// A read of at least this many bytes is followed by another in the same
// event (bulk); a smaller one ends it.
inline constexpr uint32_t TCP_SPLICE_BULK_BYTES = 16384;

enum tcp_relay_result : uint8_t {
    TCP_RELAY_MOVED = 0,    // all bytes read were handed on
    TCP_RELAY_BLOCKED,      // the writing side took fewer (maybe none)
    TCP_RELAY_IDLE,         // nothing to read now (would block, interrupted)
    TCP_RELAY_EOF,          // the reading side has ended, all before it handed on
    TCP_RELAY_READ_ERROR,   // err says why
    TCP_RELAY_WRITE_ERROR,  // err says why
    TCP_RELAY_NO_SPLICE,    // splice step only: the reading socket refuses splice
    TCP_RELAY_NO_PIPE,      // splice step only: no pipe to be had (err says why)
};
struct tcp_relay_io {
    tcp_relay_result result = TCP_RELAY_IDLE;
    int moved = 0;  // bytes handed to the writing side
    int err = 0;    // errno of a failure or of a blocked send
};
// One relaying step from src to dst by peeking: peeks up to
// tcp_read_size() bytes (into a buffer per thread), sends what dst takes
// and discards exactly that many from src. Unsent bytes stay in src's
// receive queue.
void tcp_relay_step(int src, int dst, tcp_relay_io *io);
// One relaying step by splice: first hands on what p still holds, then
// fills p from src and empties it into dst, again while src gave at least
// TCP_SPLICE_BULK_BYTES, up to TCP_SPLICE_PIPES_PER_EVENT pipes. p is taken from
// the pool when needed and given back as soon as it is empty; bytes dst
// did not take stay in p (p->bytes). Only an empty pipe is filled: EAGAIN
// from socket to pipe cannot tell "socket empty" from "pipe full".
void tcp_splice_step(int src, int dst, relay_pipe *p, tcp_relay_io *io);
// An input event of dir's reading socket in a relaying state: one step
// towards the other socket (splice, or peek when splice is refused). A
// partial send pauses the reading socket until the other is writable
// (what is not taken waits in the direction's pipe or the reading
// socket); a failed send releases the link (1 when the failure was
// logged); the end of the reading side ends the direction
// (tcp_end_direction). Idle and read errors are left in io for the
// caller.
[[nodiscard]] uint8_t tcp_relay_move(int ep, TCP_CONNTRACK_INFO &rec, tcp_dir dir,
                                     tcp_relay_io *io);
// dir's reading side has ended and everything before its end has been
// handed on: the reading socket leaves ep, the other side's write half is
// shut down (it sees the end after the last byte), and once both
// directions have ended the link is released. A link left half-closed is
// released after "tcp-half-close-timeout" seconds without a byte moving
// (expire_half_closed_links). 0, or 1 (logged) when the link was released
// for a failure.
[[nodiscard]] uint8_t tcp_end_direction(int ep, TCP_CONNTRACK_INFO &rec, tcp_dir dir);
// Releases the half-closed links idle for longer than the time-out. Any
// relay thread may call it from its loop step (the thread that half-closed
// a link is awake and calls it next). Returns the milliseconds until the
// next check (-1: no half-closed link).
int expire_half_closed_links();

// Nothing can be written or read now; try again on the next event.
inline bool tcp_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
// Write failures that only mean the peer has gone.
inline bool tcp_quiet_write_error(int err)
{
    return err == EBADF || err == EPIPE || err == ECONNRESET;
}
// The event belongs to an earlier user of the descriptor number.
inline bool tcp_stale_event(const TCP_CONNTRACK_INFO &rec, uint32_t link_id)
{
    return link_id != 0 && rec.uiLinkId != link_id;
}

// Writes len bytes of dir to wfd (the handshake's requests); what cannot
// be written now is kept (tcp_keep_pending). A failed write releases the
// link.
[[nodiscard]] uint8_t tcp_relay_write(int ep, int wfd, TCP_CONNTRACK_INFO &rec, tcp_dir dir,
                                      const uint8_t *buf, int len);
// Keeps len (<= TCP_CACHE_SIZE) bytes for wfd: the reading socket of dir
// leaves ep and wfd waits for output. With no bytes (data null, len 0)
// only the registrations change. Any failure releases the link.
[[nodiscard]] uint8_t tcp_keep_pending(int ep, int wfd, TCP_CONNTRACK_INFO &rec, tcp_dir dir,
                                       const uint8_t *data, int len);
// wfd can be written: writes what dir keeps, or in a relaying state moves
// what waits in the reading socket; once nothing waits wfd's output
// interest goes and the reading socket is read again. A failed write
// releases the link.
[[nodiscard]] uint8_t tcp_flush_pending(int ep, int wfd, TCP_CONNTRACK_INFO &rec, tcp_dir dir);
// An output event of fd in direction dir: finds the link (an unknown
// socket leaves ep) and flushes it unless the event is stale.
[[nodiscard]] uint8_t tcp_flush_event(int ep, int fd, uint32_t link_id, tcp_dir dir);

// A failed wait of the TCP thread fn: logged in its name; the loop goes
// on (true).
bool tcp_wait_failed(const char *fn, int err);

// "[tcp] a:p <--> a:p." at debug level, from src and dst when both are
// given, else from rec; tagged with link_id.
void print_tcp_addr_info(const sockaddr_in *src, const sockaddr_in *dst,
                         const TCP_CONNTRACK_INFO *rec, uint32_t link_id = 0);

// Releases the connection fd belongs to (client socket: by the request
// table, else by the response table). A socket that belongs to no
// connection is taken out of ep; it is not closed, since a record that
// may still be held elsewhere owns it.
void release_tcp_link_of(int ep, int fd, uint32_t link_id = 0);
