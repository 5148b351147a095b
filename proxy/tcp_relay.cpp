// The TCP relay's plumbing, once for both directions: link ids and event
// registrations, the relaying steps (splice through a pooled pipe; or
// peek, send what the peer takes, discard exactly that), pausing a reader
// whose peer is full, the end of one direction (half-close) and the
// handshake requests kept until the remote socket can take them.
#include "proxy/tcp_proxy.h"

#include "common/socket_info.h"
#include "proxy/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

std::atomic<uint32_t> g_next_link_id{0};
std::atomic<uint32_t> g_read_size{TCP_RELAY_READ_DEFAULT};

// One per relay thread, none per connection; not on the stack, since
// musl's thread stacks are small.
thread_local std::unique_ptr<uint8_t[]> t_peek;
thread_local uint32_t t_peek_size = 0;

uint8_t *peek_buffer(uint32_t size)
{
    if (t_peek_size < size) {
        t_peek.reset(new (std::nothrow) uint8_t[size]);
        t_peek_size = t_peek ? size : 0;
    }
    return t_peek.get();
}

// Drops n bytes already peeked from src. With MSG_TRUNC TCP drops them
// without copying; other stream sockets (Unix) copy them into buf, which
// holds at least n bytes. buf is passed to TCP too, never null: the
// thread's own buffer keeps sanitizers that mark it written from seeing
// every thread write to one address.
bool discard_peeked(int src, uint8_t *buf, size_t n)
{
    while (n > 0) {
        ssize_t d = recv(src, buf, n, MSG_TRUNC | MSG_DONTWAIT);
        if (d < 0 && errno == EINTR) continue;
        if (d <= 0) return false;
        n -= static_cast<size_t>(d);
    }
    return true;
}

bool relaying(const TCP_CONNTRACK_INFO &rec)
{
    const uint8_t st = rec.zStatus.load();
    return st == TCP_LINK_PASS || st == TCP_LINK_RELAY;
}

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void count_moved(TCP_CONNTRACK_INFO &rec, const tcp_relay_io &io)
{
    if (io.moved <= 0) return;
    rec.ulOctets.fetch_add(static_cast<uint64_t>(io.moved), std::memory_order_relaxed);
    rec.ulPkgs.fetch_add(1, std::memory_order_relaxed);
    if (rec.ucEnded.load(std::memory_order_relaxed) != 0)
        rec.lLastMoveMs.store(steady_ms(), std::memory_order_relaxed);
}

// Half-closed links, held weakly; any relay thread adds, any sweeps.
std::mutex g_half_mu;
std::vector<std::weak_ptr<TCP_CONNTRACK_INFO>> g_half;
constexpr int kHalfSweepMaxMs = 1000;

// What differs between the two directions: where the bytes are kept,
// which socket is read, which table releases the link, and the texts.
struct dir_desc {
    TCP_PENDING_CHUNK TCP_CONNTRACK_INFO::*cache;
    unique_fd TCP_CONNTRACK_INFO::*read_fd;
    uint8_t read_table;         // releases the link by read_fd on a failed write or keep
    const char *write_debug;    // (ret, wfd, errno, text) of a failed write; null: none
    const char *write_fail;     // (wfd, ret, errno, text)
    const char *keep_del_fail;  // (ep, read fd)
    const char *resume_del_fail;  // (ep, wfd)
    const char *add_fail;       // (ep, fd)
    const char *flushed;        // (len, fd)
    const char *flush_unknown;  // (fd): the socket of an output event has no link
    unique_fd TCP_CONNTRACK_INFO::*write_fd;  // where relayed bytes of dir go
};

const dir_desc kDirs[2] = {
    {&TCP_CONNTRACK_INFO::stReqCache, &TCP_CONNTRACK_INFO::zTcpReqFd, CONNTRACK_TCP_REQ,
     "[tcp] request, wirte error, ret : %d, fd : %d, errno : %d, msg : %s.",
     "[tcp] write data failed!, fd : %d, ret : %d, errno : %d, error msg : %s.",
     "[tcp] epoll del error", "[tcp] epoll add error", "[tcp] epoll add error",
     "[tcp] send cache data to remote server, write len : %d, fd : %d.",
     "[tcp] can not find conntrack session! response fd : %d.", &TCP_CONNTRACK_INFO::zTcpProxyFd},
    {&TCP_CONNTRACK_INFO::stRspCache, &TCP_CONNTRACK_INFO::zTcpProxyFd, CONNTRACK_TCP_RSP,
     nullptr, "[tcp] write error!", "[tcp] epoll del error, zTcpRspEvFd : %d, del fd : %d.",
     "[tcp] epoll del error, zTcpRspEvFd : %d, del fd : %d.",
     "[tcp] epoll add error, zTcpRspEvFd : %d, add fd : %d.",
     "[tcp] send cache data to client, write len : %d, fd : %d.",
     "[tcp] can not find conntrack session! fd : %d.", &TCP_CONNTRACK_INFO::zTcpReqFd},
};

void release_by_read_fd(const TCP_CONNTRACK_INFO &rec, const dir_desc &d)
{
    const int rfd = (rec.*d.read_fd).get();
    (void)del_conntrack_info(d.read_table, &rfd);
}

// Nothing waits for wfd any more: its output interest goes and the
// reading socket of the direction is read again.
uint8_t resume_reads(int ep, int wfd, const TCP_CONNTRACK_INFO &rec, const dir_desc &d)
{
    const uint32_t id = rec.uiLinkId;
    if (epoll_ctl_event(ep, wfd, 0, EVENT_OP_DEL) != 0) {
        TLOG_E(id, d.resume_del_fail, ep, wfd);
        return 1;
    }
    const int rfd = (rec.*d.read_fd).get();
    if (watch_link_socket(ep, rfd, EPOLLIN, rec) != 0) {
        TLOG_E(id, d.add_fail, ep, rfd);
        return 1;
    }
    return 0;
}

// Each doubling of the most pipes in use at once is logged, for reports:
// pipe memory does not show in the process's RSS.
void note_pipe_peak()
{
    static std::atomic<uint64_t> logged{0};
    const uint64_t peak = pipe_pool_counts().peak_in_use;
    uint64_t l = logged.load(std::memory_order_relaxed);
    if (peak == 0 || peak < 2 * l || !logged.compare_exchange_strong(l, peak)) return;
    const pipe_pool_counts_t c = pipe_pool_counts();
    LOG_I("[tcp] pipes : peak %llu in use, now %llu in use and %llu pooled, %llu KiB of pipes.",
          static_cast<unsigned long long>(peak), static_cast<unsigned long long>(c.in_use),
          static_cast<unsigned long long>(c.pooled),
          static_cast<unsigned long long>(c.bytes >> 10));
}

// One step of dir by splice, or by peeking where splice is refused or no
// pipe can be had.
void relay_dir_step(TCP_CONNTRACK_INFO &rec, const dir_desc &d, tcp_dir dir, tcp_relay_io *io)
{
    const int src = (rec.*d.read_fd).get(), dst = (rec.*d.write_fd).get();
    if (!rec.bNoSplice[dir]) {
        tcp_splice_step(src, dst, &rec.stPipe[dir], io);
        note_pipe_peak();
        if (io->result == TCP_RELAY_NO_SPLICE) {
            TLOG_I(rec.uiLinkId, "[tcp] splice refused, fd : %d, relayed by copy.", src);
            rec.bNoSplice[dir] = true;
        } else if (io->result != TCP_RELAY_NO_PIPE) {
            return;
        }
    }
    tcp_relay_step(src, dst, io);
}

// A write that failed (not one that would block): the link goes.
uint8_t write_failed(TCP_CONNTRACK_INFO &rec, const dir_desc &d, const tcp_relay_io &io)
{
    const uint32_t id = rec.uiLinkId;
    const int wfd = (rec.*d.write_fd).get();
    release_by_read_fd(rec, d);
    if (d.write_debug) TLOG_D(id, d.write_debug, -1, wfd, io.err, strerror(io.err));
    if (io.err == 0 || tcp_quiet_write_error(io.err)) return 0;
    TLOG_E(id, d.write_fail, wfd, -1, io.err, strerror(io.err));
    return 1;
}

}  // namespace

uint32_t next_tcp_link_id()
{
    uint32_t id;
    do {
        id = g_next_link_id.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (id == 0);
    return id;
}

uint8_t set_tcp_read_size(uint32_t size)
{
    if (size < TCP_RELAY_READ_MIN || size > TCP_RELAY_READ_MAX) return 1;
    g_read_size.store(size, std::memory_order_relaxed);
    return 0;
}

uint32_t tcp_read_size() { return g_read_size.load(std::memory_order_relaxed); }

// Bytes leave the reading socket only once the other side has taken them,
// so the kernel's queues hold everything in flight: a full peer pauses the
// reader with nothing to keep, and bytes before a close are all sent
// before the end is seen.
void tcp_relay_step(int src, int dst, tcp_relay_io *io)
{
    const uint32_t size = tcp_read_size();
    uint8_t *buf = peek_buffer(size);
    io->moved = 0;
    io->err = 0;
    if (!buf) {
        io->err = ENOMEM;
        io->result = TCP_RELAY_READ_ERROR;
        return;
    }
    ssize_t n = recv(src, buf, size, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) {
        io->err = n < 0 ? errno : 0;
        io->result = n == 0 ? TCP_RELAY_EOF
                     : tcp_would_block(io->err) || io->err == EINTR ? TCP_RELAY_IDLE
                                                                   : TCP_RELAY_READ_ERROR;
        return;
    }
    ssize_t w = send(dst, buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w <= 0) {
        io->err = w < 0 ? errno : 0;
        io->result = w < 0 && (tcp_would_block(io->err) || io->err == EINTR)
                         ? TCP_RELAY_BLOCKED
                         : TCP_RELAY_WRITE_ERROR;
        return;
    }
    if (!discard_peeked(src, buf, static_cast<size_t>(w))) {
        // Sent but still queued: going on would send it twice.
        io->err = errno;
        io->result = TCP_RELAY_READ_ERROR;
        return;
    }
    io->moved = static_cast<int>(w);
    io->result = w < n ? TCP_RELAY_BLOCKED : TCP_RELAY_MOVED;
}

void tcp_splice_step(int src, int dst, relay_pipe *p, tcp_relay_io *io)
{
    io->moved = 0;
    io->err = 0;
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    uint64_t moved = 0, budget = 0;
    auto done = [&](tcp_relay_result r, int err) {
        io->result = r;
        io->err = err;
        io->moved = static_cast<int>(moved);
    };
    for (;;) {
        // A pipe that still holds bytes is emptied first and counts as a
        // full one: the reader paused behind it may have more.
        size_t filled = p->bytes;
        if (p->bytes == 0) {
            if (pipe_take(p) != 0) return done(TCP_RELAY_NO_PIPE, errno);
            ssize_t n = splice(src, nullptr, p->wr, nullptr, p->size, kFlags);
            if (n <= 0) {
                const int err = n < 0 ? errno : 0;
                pipe_give(p);
                if (n == 0) return done(TCP_RELAY_EOF, 0);
                if (tcp_would_block(err) || err == EINTR)
                    return done(moved > 0 ? TCP_RELAY_MOVED : TCP_RELAY_IDLE, err);
                if (err == EINVAL && moved == 0) return done(TCP_RELAY_NO_SPLICE, err);
                return done(TCP_RELAY_READ_ERROR, err);
            }
            p->bytes = static_cast<uint32_t>(n);
            filled = static_cast<size_t>(n);
        } else {
            filled = p->size;
        }
        if (budget == 0) budget = static_cast<uint64_t>(p->size) * TCP_SPLICE_PIPES_PER_EVENT;
        ssize_t w = splice(p->rd, nullptr, dst, nullptr, p->bytes, kFlags);
        if (w < 0) {
            const int err = errno;
            if (tcp_would_block(err) || err == EINTR) return done(TCP_RELAY_BLOCKED, err);
            return done(TCP_RELAY_WRITE_ERROR, err);
        }
        p->bytes -= static_cast<uint32_t>(w);
        moved += static_cast<uint64_t>(w);
        if (p->bytes > 0) return done(TCP_RELAY_BLOCKED, EAGAIN);
        pipe_give(p);
        // A bulk read is followed by another at once: more has usually
        // arrived meanwhile, and a wake-up costs more than a read that
        // finds nothing. A small message (a game's) ends the step.
        if (filled < TCP_SPLICE_BULK_BYTES || moved >= budget) return done(TCP_RELAY_MOVED, 0);
    }
}

uint8_t tcp_relay_move(int ep, TCP_CONNTRACK_INFO &rec, tcp_dir dir, tcp_relay_io *io)
{
    const dir_desc &d = kDirs[dir];
    const uint32_t id = rec.uiLinkId;
    const int wfd = (rec.*d.write_fd).get();
    relay_dir_step(rec, d, dir, io);
    count_moved(rec, *io);
    if (io->moved > 0 && dir == TCP_DIR_REQUEST)
        TLOG_V(id, "[tcp] read data to remote server, data len : %d, read fd : %d, write fd : %d.",
               io->moved, (rec.*d.read_fd).get(), wfd);
    switch (io->result) {
    case TCP_RELAY_BLOCKED: return tcp_keep_pending(ep, wfd, rec, dir, nullptr, 0);
    case TCP_RELAY_WRITE_ERROR: return write_failed(rec, d, *io);
    case TCP_RELAY_EOF: return tcp_end_direction(ep, rec, dir);
    default: return 0;
    }
}

uint8_t tcp_end_direction(int ep, TCP_CONNTRACK_INFO &rec, tcp_dir dir)
{
    const dir_desc &d = kDirs[dir];
    const uint32_t id = rec.uiLinkId;
    const int rfd = (rec.*d.read_fd).get(), wfd = (rec.*d.write_fd).get();
    // The ended socket stays readable; either may be registered here
    // (the reader for input, the writer for output after a pause).
    (void)epoll_ctl(ep, EPOLL_CTL_DEL, rfd, nullptr);
    (void)epoll_ctl(ep, EPOLL_CTL_DEL, wfd, nullptr);
    // Queued bytes still go out before the end.
    (void)shutdown(wfd, SHUT_WR);
    const uint8_t bit = static_cast<uint8_t>(1u << dir);
    const uint8_t before = rec.ucEnded.fetch_or(bit);
    if ((before | bit) == 3) {
        TLOG_D(id, "[tcp] both directions ended, fd : %d, fd : %d.", rfd, wfd);
        release_by_read_fd(rec, d);
        return 0;
    }
    if (before != 0) return 0;
    TLOG_D(id, "[tcp] half-closed, %s ended, fd : %d.",
           dir == TCP_DIR_REQUEST ? "client" : "remote", rfd);
    rec.lLastMoveMs.store(steady_ms(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(g_half_mu);
    try {
        g_half.push_back(rec.weak_from_this());
    } catch (...) {
        // Without its time-out the link could stay for ever.
        TLOG_E(id, "[tcp] malloc memory failed! error code : %d, msg : %s.", ENOMEM,
               strerror(ENOMEM));
        release_by_read_fd(rec, d);
        return 1;
    }
    return 0;
}

int expire_half_closed_links()
{
    std::vector<std::shared_ptr<TCP_CONNTRACK_INFO>> due;
    int next = -1;
    {
        std::unique_lock<std::mutex> g(g_half_mu, std::try_to_lock);
        if (!g.owns_lock()) return kHalfSweepMaxMs;  // another thread sweeps now
        if (g_half.empty()) return -1;
        const int64_t now = steady_ms();
        const int64_t limit = static_cast<int64_t>(g_uiTcpHalfCloseS) * 1000;
        size_t keep = 0;
        for (size_t i = 0; i < g_half.size(); ++i) {
            std::shared_ptr<TCP_CONNTRACK_INFO> rec = g_half[i].lock();
            if (!rec || rec->bReleased) continue;
            const int64_t idle = now - rec->lLastMoveMs.load(std::memory_order_relaxed);
            if (idle >= limit) {
                try {
                    due.push_back(std::move(rec));
                    continue;
                } catch (...) {
                    // kept for the next sweep
                }
            } else {
                const int left = static_cast<int>(std::min<int64_t>(limit - idle, kHalfSweepMaxMs));
                if (next < 0 || left < next) next = left;
            }
            g_half[keep++] = g_half[i];
        }
        g_half.resize(keep);
        if (keep > 0 && next < 0) next = kHalfSweepMaxMs;
    }
    for (const auto &rec : due) {
        TLOG_I(rec->uiLinkId, "[tcp] half-closed connection idle for %u s, released.",
               g_uiTcpHalfCloseS);
        const int fd = rec->zTcpReqFd.get();
        // Held here, so the number still names this link.
        (void)del_conntrack_info(CONNTRACK_TCP_REQ, &fd);
    }
    return next;
}

uint8_t watch_tcp_socket(int ep, int fd, uint32_t events, uint32_t link_id)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tcp_event_tag(fd, link_id);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) return 0;
    if (errno == EEXIST && epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
    TLOG_E(link_id, "[epoll] add fd %d failed, %s.", fd, strerror(errno));
    return 1;
}

// A registration that outlived its release would report the shut-down
// socket to its thread until the last holder closes it. Under the lock a
// release either has happened (nothing is registered) or comes after,
// and unregisters this.
uint8_t watch_link_socket(int ep, int fd, uint32_t events, const TCP_CONNTRACK_INFO &rec)
{
    tcp_tables_guard g;
    if (rec.bReleased) return 0;
    return watch_tcp_socket(ep, fd, events, rec.uiLinkId);
}

void release_tcp_link_of(int ep, int fd, uint32_t link_id)
{
    for (uint8_t type : {CONNTRACK_TCP_REQ, CONNTRACK_TCP_RSP}) {
        if (conntrack_ref ref = find_conntrack_info(type, &fd); ref.tcp) {
            if (!tcp_stale_event(*ref.tcp, link_id)) (void)del_conntrack_info(type, &fd);
            return;
        }
    }
    // No record: its release unregistered the socket, or the close did.
    // The number may already be a new connection's, so it is not touched.
    (void)ep;
}

uint8_t tcp_relay_write(int ep, int wfd, TCP_CONNTRACK_INFO &rec, tcp_dir dir,
                        const uint8_t *buf, int len)
{
    const dir_desc &d = kDirs[dir];
    const uint32_t id = rec.uiLinkId;
    ssize_t w = send(wfd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (w <= 0) {
        const int err = w < 0 ? errno : 0;
        if (w < 0 && (tcp_would_block(err) || err == EINTR))
            return tcp_keep_pending(ep, wfd, rec, dir, buf, len);
        // a failure, not a write that would block
        if (d.write_debug) TLOG_D(id, d.write_debug, static_cast<int>(w), wfd, err, strerror(err));
        release_by_read_fd(rec, d);
        if (w == 0 || tcp_quiet_write_error(err)) return 0;
        TLOG_E(id, d.write_fail, wfd, static_cast<int>(w), err, strerror(err));
        return 1;
    }
    if (w < len) return tcp_keep_pending(ep, wfd, rec, dir, buf + w, len - static_cast<int>(w));
    return 0;
}

uint8_t tcp_keep_pending(int ep, int wfd, TCP_CONNTRACK_INFO &rec, tcp_dir dir,
                         const uint8_t *data, int len)
{
    if (len < 0 || len > TCP_CACHE_SIZE || (len > 0 && !data)) return 1;
    const dir_desc &d = kDirs[dir];
    const uint32_t id = rec.uiLinkId;
    const int rfd = (rec.*d.read_fd).get();
    TCP_PENDING_CHUNK &chunk = rec.*d.cache;
    if (len > 0 && !chunk.pCache) {
        chunk.pCache.reset(new (std::nothrow) uint8_t[TCP_CACHE_SIZE]());
        if (!chunk.pCache) {
            TLOG_E(id, "[tcp] malloc memory failed! error code : %d, msg : %s.", ENOMEM,
                   strerror(ENOMEM));
            release_by_read_fd(rec, d);
            return 1;
        }
    }
    if (len > 0) memcpy(chunk.pCache.get(), data, static_cast<size_t>(len));
    chunk.iCacheLen = len;
    // The reading side is not read again until these bytes are written.
    // Without both registrations nothing would ever resume the link, so a
    // failure releases it.
    if (epoll_ctl_event(ep, rfd, 0, EVENT_OP_DEL) != 0) {
        TLOG_E(id, d.keep_del_fail, ep, rfd);
        release_by_read_fd(rec, d);
        return 1;
    }
    if (watch_link_socket(ep, wfd, EPOLLOUT, rec) != 0) {
        TLOG_E(id, d.add_fail, ep, wfd);
        release_by_read_fd(rec, d);
        return 1;
    }
    return 0;
}

uint8_t tcp_flush_pending(int ep, int wfd, TCP_CONNTRACK_INFO &rec, tcp_dir dir)
{
    const dir_desc &d = kDirs[dir];
    const uint32_t id = rec.uiLinkId;
    // Both directions release a link whose kept bytes are lost by its
    // remote socket.
    const int proxy_fd = rec.zTcpProxyFd.get();
    TCP_PENDING_CHUNK &chunk = rec.*d.cache;
    if ((!chunk.pCache || chunk.iCacheLen <= 0) && relaying(rec) &&
        wfd == (rec.*d.write_fd).get()) {
        // The relayed bytes waited in the reading socket: move what wfd
        // takes now.
        tcp_relay_io io;
        relay_dir_step(rec, d, dir, &io);
        count_moved(rec, io);
        switch (io.result) {
        case TCP_RELAY_BLOCKED: return 0;  // still no room
        case TCP_RELAY_MOVED:
        case TCP_RELAY_IDLE:
            TLOG_D(id, d.flushed, io.moved, wfd);
            if (resume_reads(ep, wfd, rec, d) != 0) {
                (void)del_conntrack_info(CONNTRACK_TCP_RSP, &proxy_fd);
                return 1;
            }
            return 0;
        case TCP_RELAY_EOF: return tcp_end_direction(ep, rec, dir);
        case TCP_RELAY_WRITE_ERROR:
            (void)del_conntrack_info(CONNTRACK_TCP_RSP, &proxy_fd);
            if (io.err == 0 || tcp_quiet_write_error(io.err)) return 0;
            TLOG_E(id, "[tcp] write data failed. zStatus : %d, fd : %d, errno : %d, msg : %s.",
                   -1, wfd, io.err, strerror(io.err));
            return 1;
        default:
            (void)del_conntrack_info(CONNTRACK_TCP_RSP, &proxy_fd);
            if (io.err == ECONNRESET) return 0;
            TLOG_E(id, "[tcp] read data failed!, fd : %d, ret : %d, errno : %d, msg : %s.",
                   (rec.*d.read_fd).get(), -1, io.err, strerror(io.err));
            return 1;
        }
    }
    if (!chunk.pCache || chunk.iCacheLen <= 0) {
        chunk.iCacheLen = 0;
        return resume_reads(ep, wfd, rec, d);
    }
    ssize_t w = send(wfd, chunk.pCache.get(), static_cast<size_t>(chunk.iCacheLen), MSG_NOSIGNAL);
    if (w == chunk.iCacheLen) {
        TLOG_D(id, d.flushed, static_cast<int>(w), wfd);
        chunk.iCacheLen = 0;
        if (resume_reads(ep, wfd, rec, d) != 0) {
            (void)del_conntrack_info(CONNTRACK_TCP_RSP, &proxy_fd);
            return 1;
        }
        return 0;
    }
    if (w > 0) {
        memmove(chunk.pCache.get(), chunk.pCache.get() + w,
                static_cast<size_t>(chunk.iCacheLen - w));
        chunk.iCacheLen -= static_cast<int32_t>(w);
        return 0;
    }
    const int err = w < 0 ? errno : 0;
    if (w < 0 && (tcp_would_block(err) || err == EINTR)) return 0;
    if (w != 0 && !tcp_quiet_write_error(err))
        TLOG_E(id, "[tcp] write data failed. zStatus : %d, fd : %d, errno : %d, msg : %s.",
               static_cast<int>(w), wfd, err, strerror(err));
    // The chunk is lost; going on would hand the peer a stream with a hole.
    (void)del_conntrack_info(CONNTRACK_TCP_RSP, &proxy_fd);
    return 1;
}

uint8_t tcp_flush_event(int ep, int fd, uint32_t link_id, tcp_dir dir)
{
    // Request bytes wait for the remote socket. Response bytes wait for
    // the client socket, a handshake request for the remote socket itself.
    conntrack_ref ref;
    if (dir == TCP_DIR_RESPONSE) ref = find_conntrack_info(CONNTRACK_TCP_REQ, &fd);
    if (!ref.tcp) ref = find_conntrack_info(CONNTRACK_TCP_RSP, &fd);
    if (!ref.tcp) {
        // left registered: see release_tcp_link_of
        TLOG_E(link_id, kDirs[dir].flush_unknown, fd);
        return 1;
    }
    if (tcp_stale_event(*ref.tcp, link_id)) return 0;
    return tcp_flush_pending(ep, fd, *ref.tcp, dir);
}

bool tcp_wait_failed(const char *fn, int err)
{
    LOG_IN(ELOG_LVL_ERROR, fn, "[tcp] epoll wait failed, msg : %s.", strerror(err));
    return true;
}

void print_tcp_addr_info(const sockaddr_in *src, const sockaddr_in *dst,
                         const TCP_CONNTRACK_INFO *rec, uint32_t link_id)
{
    uint32_t sip, dip;
    uint16_t sport, dport;
    if (src && dst) {
        sip = src->sin_addr.s_addr;
        dip = dst->sin_addr.s_addr;
        sport = src->sin_port;
        dport = dst->sin_port;
    } else if (rec) {
        sip = rec->uiSrcIp;
        dip = rec->uiDstIp;
        sport = rec->usSrcPort;
        dport = rec->usDstPort;
    } else {
        return;
    }
    char s[16], d[16];
    TLOG_D(link_id, "[tcp] %s:%d <--> %s:%d.", ip_to_str(sip, s), ntohs(sport), ip_to_str(dip, d),
           ntohs(dport));
}
