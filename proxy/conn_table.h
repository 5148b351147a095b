// Connection tracking tables of acc-proxy: every relayed TCP connection
// and UDP flow, reachable from the socket an event arrived on or from
// the addresses of a datagram.
//
// Field prefixes: uc u8, us u16, ui u32, ul 64-bit counter or time,
// sz NUL-terminated text, z socket descriptor.
//
// Lifetime. The tables hold std::shared_ptr records and find hands out a
// shared_ptr, so a record found under a table lock stays valid after the
// lock is released, whatever another thread releases meanwhile. A
// release (del_conntrack_info, the idle sweep, the clear-all) takes the
// record out of its tables, takes its sockets out of every event
// instance they can be registered on and shuts TCP sockets down (so both
// peers see the end at once), and sets bReleased. The sockets themselves
// are closed by the record's destructor, when the last holder lets go:
// a descriptor number therefore cannot be reused by a new socket while
// any thread can still reach it through a record, and it is closed
// exactly once. A thread that holds a record may still use its sockets
// after a release: they are still the record's own (writes on the shut
// TCP sockets fail).
//
// Ownership. A record owns the descriptors kept in its unique_fd fields
// from the moment they are stored there; never close() them directly
// (reset() them instead). An event can still arrive for a socket whose
// record has just been released and is held elsewhere: a socket number
// that no table knows is taken out of the instance, never closed, since
// its record closes it. A four-tuple record keeps the number of its
// client source's request socket in zUdpReqFd and keeps that socket open
// through pTwoTuple.
//
// Locks. The TCP table lock guards tables 0 and 1, the UDP table lock
// tables 2, 3 and 4; each table operation holds its family's lock for
// its whole duration and the two locks are never held together. Record
// fields that two threads touch are atomics; each TCP pending chunk is
// touched by one relay thread only (see TCP_PENDING_CHUNK).
//
// Create records with std::make_shared<T>(): every field starts at zero
// (descriptors at -1, i.e. none).
#pragma once

#include "common/c_owner.h"
#include "proxy/pipe_pool.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// UDP flow key: client and destination, all network order; equal when
// all 12 bytes are equal, ordered byte-wise.
struct __attribute__((packed)) IP_FOUR_TUPLE {
    uint32_t uiSrcIp;
    uint32_t uiDstIp;
    uint16_t usSrcPort;
    uint16_t usDstPort;
};
static_assert(sizeof(IP_FOUR_TUPLE) == 12);
static_assert(offsetof(IP_FOUR_TUPLE, uiDstIp) == 4);
static_assert(offsetof(IP_FOUR_TUPLE, usSrcPort) == 8);
static_assert(offsetof(IP_FOUR_TUPLE, usDstPort) == 10);

// Address and port. Network order in the UDP two-tuple table; the rule
// store's download maps use it with host-order values. Ordered byte-wise.
struct __attribute__((packed)) IP_TWO_TUPLE {
    uint32_t uiIp;
    uint16_t usPort;
};
static_assert(sizeof(IP_TWO_TUPLE) == 6);
static_assert(offsetof(IP_TWO_TUPLE, usPort) == 4);

// Table type numbers.
enum conntrack_type : uint8_t {
    CONNTRACK_TCP_REQ = 0,        // client socket -> TCP record
    CONNTRACK_TCP_RSP = 1,        // remote socket -> the same TCP record
    CONNTRACK_UDP_REQ = 2,        // IP_FOUR_TUPLE -> four-tuple record
    CONNTRACK_UDP_RSP = 3,        // request socket -> two-tuple record
    CONNTRACK_UDP_TWO_TUPLE = 4,  // IP_TWO_TUPLE (client) -> two-tuple record
    CONNTRACK_TYPE_END = 5,       // accepted, never stored
};

inline constexpr int TCP_READ_SIZE = 1450;             // one read, either direction
inline constexpr int TCP_CACHE_SIZE = TCP_READ_SIZE + 1;

// The bytes of one direction that could not be written at once. Each
// direction has its own chunk, so a pending chunk of one side never
// overwrites the other's; each chunk is touched by one thread only (client
// bytes: the TCP request thread; remote bytes and handshake requests: the
// TCP response thread), so it needs no lock.
struct TCP_PENDING_CHUNK {
    int32_t iCacheLen = 0;              // bytes pending at the start of pCache
    std::unique_ptr<uint8_t[]> pCache;  // TCP_CACHE_SIZE bytes, allocated on first use
};

// One relayed TCP connection; in both TCP tables from creation to release.
// In-memory only (never on the wire), so fields keep natural alignment.
// Shared from this so that the list of half-closed links can hold it
// weakly.
struct TCP_CONNTRACK_INFO : std::enable_shared_from_this<TCP_CONNTRACK_INFO> {
    unique_fd zTcpProxyFd;              // remote socket (node or original destination)
    unique_fd zTcpReqFd;                // accepted client socket
    uint32_t uiSrcIp = 0;               // client, network order
    uint32_t uiDstIp = 0;               // destination, network order
    uint16_t usSrcPort = 0;
    uint16_t usDstPort = 0;
    std::atomic<uint8_t> zStatus{0};    // link state; the dump calls it ucTcpMark
    TCP_PENDING_CHUNK stReqCache;       // client bytes waiting for the remote socket
    TCP_PENDING_CHUNK stRspCache;       // bytes waiting for the client (or, in the
                                        // handshake, for the remote socket)
    std::atomic<uint64_t> ulOctets{0};
    std::atomic<uint64_t> ulPkgs{0};
    std::atomic<bool> bReleased{false};  // out of the tables; sockets shut down
    // Non-zero, unique among live records; set before the record is
    // entered. The relay tags its sockets' event registrations with it, so
    // an event left over from a released connection whose descriptor
    // number has since been reused is recognised as stale.
    uint32_t uiLinkId = 0;
    // The relay by splice, one entry per direction (index tcp_dir: 0
    // client to remote, 1 remote to client); like the pending chunks each
    // is touched by its direction's thread only. A pipe is held only while
    // the destination has not taken all of it; the destructor closes one
    // that still holds bytes.
    relay_pipe stPipe[2];
    bool bNoSplice[2] = {};  // a socket refused splice: that direction peeks
    // Bit 1 << dir: that direction has ended (its reader saw the end and
    // everything before it was handed on, the other side's write half is
    // shut). Both bits: the link is released.
    std::atomic<uint8_t> ucEnded{0};
    // Steady clock, ms: last byte moved once a direction has ended (the
    // half-closed idle time-out counts from it).
    std::atomic<int64_t> lLastMoveMs{0};
};

// One client source (address, port) that has sent UDP through the proxy.
// In the two-tuple table from creation, in the UDP response table once
// its first flow is set up.
struct UDP_TWO_TUPLE_INFO {
    std::atomic<uint16_t> usUseFdNum{0};  // four-tuple records using this one
    uint16_t usSrcPort = 0;               // client, network order
    std::atomic<uint16_t> usLastDstPort{0};  // most recent new flow's destination
    uint32_t uiSrcIp = 0;
    std::atomic<uint32_t> uiLastDstIp{0};
    unique_fd zUdpReqFd;                  // request socket shared by the source's flows
    std::atomic<bool> bReleased{false};
};

// One UDP flow (client source, destination).
struct UDP_FOUR_TUPLE_INFO {
    int zUdpReqFd = 0;             // number of pTwoTuple's request socket, not owned here
    unique_fd zUdpRspFd;           // bound to the destination; sends replies to the client
    uint32_t uiSrcIp = 0;          // network order
    uint32_t uiDstIp = 0;
    std::atomic<uint32_t> uiAltIp{0};   // target when ucUdpMark is 11 (the response
    std::atomic<uint16_t> usAltPort{0}; // thread compares reply senders with it)
    uint16_t usSrcPort = 0;
    uint16_t usDstPort = 0;
    std::atomic<uint8_t> ucUdpMark{0};  // 0 undecided, 9 pass, 10 forward, 11 alternate, 12 drop
    std::atomic<uint8_t> ucDnsMark{0};  // 0 none, 1 parse the answer, 2 rewrite it
    std::atomic<uint64_t> ulStartTime{0};  // last datagram either way, wall-clock seconds
    std::atomic<uint64_t> ulOctets{0};
    std::atomic<uint64_t> ulPkgs{0};
    std::atomic<uint8_t> ucHasGameId{0};
    // Queries of a flow to port 53 not answered yet; changed under the UDP
    // lock only (find_udp_query_flow, end_udp_dns_exchange).
    uint16_t usDnsPending = 0;
    // Datagrams of the client on the flow and replies delivered to it: a
    // flow with both is answered and never evicted first.
    std::atomic<uint32_t> uiFromClient{0};
    std::atomic<uint32_t> uiToClient{0};
    char szDomain[128] = {};       // DNS query name; written by the request thread only
    std::shared_ptr<UDP_TWO_TUPLE_INFO> pTwoTuple;  // keeps zUdpReqFd open while in use
    std::atomic<bool> bReleased{false};
};

// A record of any table; the member that matches the table is set.
struct conntrack_ref {
    std::shared_ptr<TCP_CONNTRACK_INFO> tcp;   // types 0, 1
    std::shared_ptr<UDP_FOUR_TUPLE_INFO> four; // type 2
    std::shared_ptr<UDP_TWO_TUPLE_INFO> two;   // types 3, 4

    conntrack_ref() = default;
    conntrack_ref(std::shared_ptr<TCP_CONNTRACK_INFO> p) : tcp(std::move(p)) {}
    conntrack_ref(std::shared_ptr<UDP_FOUR_TUPLE_INFO> p) : four(std::move(p)) {}
    conntrack_ref(std::shared_ptr<UDP_TWO_TUPLE_INFO> p) : two(std::move(p)) {}
    explicit operator bool() const noexcept { return tcp || four || two; }
};

// key points to an int socket number (types 0, 1, 3), an IP_FOUR_TUPLE
// (type 2) or an IP_TWO_TUPLE (type 4).
//
// Inserts the pair; an existing key keeps its record and the call still
// returns 0. 1 for type 5, a missing key or record, a record of the wrong
// kind, or a type above 5.
[[nodiscard]] uint8_t add_connntrack_info(uint8_t type, const void *key, const conntrack_ref &rec);
// The record, or an empty ref (also for type 5 and bad arguments).
conntrack_ref find_conntrack_info(uint8_t type, const void *key);
// Releases: type 0 by the client socket and type 1 by the remote socket
// (both take the whole connection), type 2 one UDP flow, type 4 one use
// of a two-tuple record (undo of a failed flow set-up); types 3 and 5 do
// nothing. 0, or 1 for a missing key or a type above 5.
[[nodiscard]] uint8_t del_conntrack_info(uint8_t type, const void *key);

// Enters a new UDP flow and its use of the client source's two-tuple
// record in one step under the UDP lock, so a release running meanwhile
// can never leave a flow that holds a retired request socket.
//  - two_is_new: two was made for this flow; it is entered in the
//    two-tuple table (key: its client) and the UDP response table (key:
//    its request socket) with usUseFdNum 1.
//  - otherwise two must still be the client's entry in the two-tuple
//    table; it gets one more use and, with set_last, the flow's
//    destination as its last destination.
// rec->pTwoTuple and rec->zUdpReqFd must already refer to two.
// Returns 0 when entered, UDP_FLOW_ADD_GONE when two has been released
// (nothing changed), UDP_FLOW_ADD_EXISTS when the key is already present
// (nothing changed; *existing gets that record when given), 1 for bad
// arguments.
inline constexpr uint8_t UDP_FLOW_ADD_GONE = 2;
inline constexpr uint8_t UDP_FLOW_ADD_EXISTS = 3;
// A sender the client never sent to, refused: its source has as many
// senders as allowed and the client has answered every one of them.
inline constexpr uint8_t UDP_FLOW_ADD_FULL = 4;

// Caps on the UDP flows ("udp-max-flows-per-device", at most that many
// flows per client address; "udp-max-senders-per-flow", at most that many
// remote parties per client source) and the time-out of a flow nobody
// answered ("udp-unanswered-timeout", seconds). Past a cap the least
// recently used flow that got no answer goes first; add_udp_flow applies
// them.
inline constexpr uint32_t UDP_FLOWS_PER_DEV_DEFAULT = 512;
inline constexpr uint32_t UDP_SENDERS_PER_FLOW_DEFAULT = 64;
inline constexpr uint32_t UDP_UNANSWERED_TIMEOUT_DEFAULT_S = 5;
void set_udp_flow_limits(uint32_t per_dev, uint32_t per_source, uint32_t unanswered_s);
uint32_t udp_unanswered_timeout_s();
uint32_t udp_flows_per_device();
// False when a new sender to the client source two would be refused, so
// that no socket is made for it.
bool udp_sender_room(const UDP_TWO_TUPLE_INFO &two);
[[nodiscard]] uint8_t add_udp_flow(const IP_FOUR_TUPLE &key,
                                   const std::shared_ptr<UDP_FOUR_TUPLE_INFO> &rec,
                                   const std::shared_ptr<UDP_TWO_TUPLE_INFO> &two, bool two_is_new,
                                   bool set_last,
                                   std::shared_ptr<UDP_FOUR_TUPLE_INFO> *existing = nullptr);

// The flow of a datagram from the client, as find_conntrack_info type 2;
// a query (dns) counts as one more unanswered query of the flow, in the
// same step, so a flow found here is never ended under the query by the
// answer to an earlier one.
conntrack_ref find_udp_query_flow(const IP_FOUR_TUPLE &key, bool dns);
// A DNS answer of the flow rec (key) is being delivered: one query fewer
// is pending, and the flow is released when none is left and the table
// still holds rec. Several queries from one client port at once thus
// share the flow and its request socket until the last answer.
void end_udp_dns_exchange(const IP_FOUR_TUPLE &key, const UDP_FOUR_TUPLE_INFO *rec);

// Retires the client source whose request socket is req_fd (after a
// hang-up or error on that socket): every flow of the source is released
// and the source leaves its tables and the UDP response instance. The
// socket itself closes when the last holder lets go. 0, or 1 when no
// source has that socket.
uint8_t retire_udp_source(int req_fd);

// Idle sweep: releases every UDP flow whose last datagram is more than 29
// seconds older than conntrack_now(), and sooner, after the unanswered
// time-out, a flow that got no answer and on which the client sent at
// most one datagram or only DNS queries.
void free_udp_conntrack_info_timeout();

// Takes the record's sockets out of the TCP event instances and shuts
// them down; the record closes them and frees its cache when destroyed.
void destroy_tcp_resource(TCP_CONNTRACK_INFO *rec);
// Holds the TCP tables' lock, under which every TCP release runs: a
// record seen unreleased while it is held stays so until it goes.
class tcp_tables_guard {
public:
    tcp_tables_guard();
    ~tcp_tables_guard();
    tcp_tables_guard(const tcp_tables_guard &) = delete;
    tcp_tables_guard &operator=(const tcp_tables_guard &) = delete;
};

// Session end: releases every entry of the five tables.
void release_all_conntrack_info();

// Start-up and exit. The locks are initialised by conntrack_lock_init
// (0, or 1 after logging the system error).
[[nodiscard]] uint8_t conntrack_lock_init();
void conntrack_lock_destroy();
// Creates the empty tables in type order; 0, or 1 after logging which one
// could not be created.
[[nodiscard]] uint8_t init_conntrack_tables();
void destroy_conntrack_tables();

// Entries in one table (0 when the type is unknown).
size_t get_conntrack_size(uint8_t type);

// Dumps: each walk holds the table family's lock while fn runs, in key
// order. fn must not call the table operations (the lock is not
// recursive).
void walk_tcp_conntrack(const std::function<void(int fd, const TCP_CONNTRACK_INFO &)> &fn);
void walk_udp_four_tuple(
    const std::function<void(const IP_FOUR_TUPLE &, const UDP_FOUR_TUPLE_INFO &)> &fn);
void walk_udp_two_tuple(
    const std::function<void(const IP_TWO_TUPLE &, const UDP_TWO_TUPLE_INFO &)> &fn);

// Wall-clock seconds used for ulStartTime and by the sweep. Tests replace
// the clock; nullptr restores time().
using conntrack_clock_fn = uint64_t (*)();
void set_conntrack_clock(conntrack_clock_fn fn);
uint64_t conntrack_now();
