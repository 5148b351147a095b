#include "proxy/http_proxy.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/socket_info.h"
#include "proxy/cert_file.h"
#include "proxy/config.h"
#include "proxy/http_head.h"
#include "proxy/pipe_pool.h"
#include "proxy/proxy_context.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/thread.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace {

// A connection's two bufferevents live and die on their loop's thread;
// only the base is touched from outside (the stop), so they take no lock.
constexpr int kBevOptions = BEV_OPT_CLOSE_ON_FREE;
// libevent moves at most 16 KiB per read or write call by default; a
// download wants fewer, larger system calls. Below the high watermark so
// one read cannot overshoot it by much.
constexpr ssize_t kMaxSingleIo = 256 * 1024;
constexpr unsigned kListenerOptions = LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC |
                                      LEV_OPT_REUSEABLE;

// The published loop of one port. mu guards both pointers; the loop's
// thread sets them once its listener is open and clears them before it
// frees the base, so a stop never touches a freed base.
struct PROXY_SLOT {
    std::mutex mu;
    event_base *base = nullptr;
    event *stop_ev = nullptr;  // activated by the stop; breaks the loop from inside
};
PROXY_SLOT g_http_slot;
PROXY_SLOT g_https_slot;

std::once_flag g_evthread_once;
int g_evthread_rc = 0;

}  // namespace

struct CONN_CTX;
struct HTTP_PROXY_LOOP;

// A TLS survivor waiting for the records under it.
struct DRAIN_REF {
    HTTP_PROXY_LOOP *loop;
    bufferevent *bev;
};

// One running loop. Touched only on its thread. Tracks what is alive so
// that a stop frees every connection with its sockets, the cap can count
// them and the idle sweep can visit them.
struct HTTP_PROXY_LOOP {
    event_base *base = nullptr;
    SSL_CTX *ssl = nullptr;  // null on the HTTP port
    std::set<CONN_CTX *> conns;
    std::set<bufferevent *> draining;  // survivors flushing before close
    // TLS survivors whose records wait under them: the argument of the
    // callback on the output of their socket bufferevent, owned here.
    std::map<bufferevent *, DRAIN_REF *> tls_drains;
    uint32_t uiIdleMs = 0;             // "download-idle-timeout", in ms
    uint32_t uiMaxConns = 0;           // "download-max-connections"
    uint32_t uiRefused = 0;            // refused by the cap since the last log line
    uint64_t ulRefusedLogMs = 0;       // when that line was written
};

// One accepted connection. Owned by the callbacks; freed when either
// side ends.
struct CONN_CTX {
    bufferevent *bevClient = nullptr;  // plain, or TLS in server mode
    bufferevent *bevServer = nullptr;  // plain TCP to the accelerating server
    char szHost[HTTP_HOST_LEN] = {};
    char szPeer[24] = {};              // the client's address:port, for log lines
    HTTP_HEAD_CTX head{};              // the client's requests
    HTTP_PROXY_LOOP *loop = nullptr;
    // Reads the server's socket once connected: bufferevent reads come
    // in steps of 4 KiB, one relay pass each, which bounded a thread far
    // below the link. The server bufferevent still connects and writes.
    event *evServerRead = nullptr;
    bool bServerReading = false;  // evServerRead is added
    // Plain HTTP: the server's bytes go to the client by splice through
    // a pooled pipe, held only while the client has not taken them all
    // (then the server is not read). Off when the kernel refuses splice
    // for these sockets: then they go through the client's output.
    bool bSplice = false;
    relay_pipe pipe;
    event *evClientWrite = nullptr;  // the client can take the pipe's bytes
    bool bPauseLogged = false;       // the pause for the client was logged
    bool bServerDone = false;        // the server ended; the pipe drains, then all ends
    // HTTPS: the TLS side moves its whole output to the socket
    // bufferevent under it at once, so the back-pressure counts both and
    // resumes from a callback on the lower output.
    evbuffer_cb_entry *pTlsOutCb = nullptr;
    bool bTlsPaused = false;
    // Plain HTTP: a request body of known length goes client -> pipe ->
    // server by splice, its last byte through the request reader again.
    relay_pipe upPipe;
    event *evClientRead = nullptr;   // the client's socket, while splicing the body
    event *evServerWrite = nullptr;  // the server can take upPipe's bytes
    bool bUpSplicing = false;        // the client bufferevent does not read meanwhile
    bool bUpRefused = false;         // splice refused: bodies go through the reader
    // Idle sweep: bytes read from either side, the two outputs' lengths
    // at the last sweep that saw them change, and when that was (ms).
    uint64_t ulRead = 0;
    uint64_t ulSeenRead = 0;
    size_t uiSeenOutClient = 0, uiSeenOutServer = 0;
    uint64_t ulActiveMs = 0;
    uint64_t ulHeadMs = 0;  // when a sweep first saw the pending head; 0: none
};

namespace {

uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Moves src to dst through the connection's request reader: bodies are
// moved between the buffers, not copied out; heads are collected and
// their rewritten form added. False, logged, when the client's bytes are
// refused: the connection is then to be closed.
bool move_client_bytes(CONN_CTX *ctx, evbuffer *src, evbuffer *dst)
{
    while (evbuffer_get_length(src) > 0) {
        evbuffer_iovec v[4];
        int nv = evbuffer_peek(src, -1, nullptr, v, 4);
        const evbuffer_iovec *first = nullptr;
        for (int i = 0; i < nv && i < 4; ++i)
            if (v[i].iov_len > 0) {
                first = &v[i];
                break;
            }
        if (!first) {
            // Only empty chains in view: let the buffer compact itself.
            if (!evbuffer_pullup(src, 1)) break;
            continue;
        }
        HTTP_HEAD_STEP s;
        uint8_t rc = http_head_step(&ctx->head, ctx->szHost,
                                    static_cast<const char *>(first->iov_base), first->iov_len, &s);
        if (rc != HEAD_OK) {
            LOG_W("[http] bad request from %s after %u requests: %s, connection closed",
                  ctx->szPeer, ctx->head.uiRequests, http_head_strerror(rc));
            return false;
        }
        if (s.ucAction == HEAD_ACT_PASS) {
            evbuffer_remove_buffer(src, dst, s.uiLen);
        } else {
            evbuffer_drain(src, s.uiLen);
            if (s.ucAction == HEAD_ACT_HEAD) evbuffer_add(dst, s.pHead, s.uiHeadLen);
        }
    }
    return true;
}

// Everything of bev's input to the partner's output, read as requests
// when it comes from the client. Null when the client's bytes were
// refused.
evbuffer *relay_input(CONN_CTX *ctx, bufferevent *bev, bufferevent *partner)
{
    evbuffer *src = bufferevent_get_input(bev);
    evbuffer *dst = bufferevent_get_output(partner);
    ctx->ulRead += evbuffer_get_length(src);
    if (bev != ctx->bevClient)
        evbuffer_add_buffer(dst, src);
    else if (!move_client_bytes(ctx, src, dst))
        return nullptr;
    return dst;
}

void forget_tls_out_cb(CONN_CTX *ctx);

// The body splice's events and pipe, before the sockets go.
void up_splice_off(CONN_CTX *ctx)
{
    if (ctx->evClientRead) event_free(ctx->evClientRead);
    if (ctx->evServerWrite) event_free(ctx->evServerWrite);
    ctx->evClientRead = ctx->evServerWrite = nullptr;
    ctx->bUpSplicing = false;
    pipe_drop(&ctx->upPipe);
}

void free_conn(CONN_CTX *ctx)
{
    up_splice_off(ctx);
    if (ctx->bevClient) forget_tls_out_cb(ctx);
    if (ctx->evServerRead) event_free(ctx->evServerRead);
    if (ctx->evClientWrite) event_free(ctx->evClientWrite);
    pipe_drop(&ctx->pipe);
    if (ctx->bevClient) bufferevent_free(ctx->bevClient);
    if (ctx->bevServer) bufferevent_free(ctx->bevServer);
    ctx->loop->conns.erase(ctx);
    delete ctx;
}

// Reading of one side on or off: the server's through its own event.
void set_reading(CONN_CTX *ctx, bufferevent *bev, bool on)
{
    if (bev != ctx->bevServer || !ctx->evServerRead) {
        if (on)
            bufferevent_enable(bev, EV_READ);
        else
            bufferevent_disable(bev, EV_READ);
        return;
    }
    if (on == ctx->bServerReading) return;
    ctx->bServerReading = on;
    if (on)
        event_add(ctx->evServerRead, nullptr);
    else
        event_del(ctx->evServerRead);
}

// Bytes bev still has to send: a TLS side's records may wait in the
// socket bufferevent under it after its own output is empty.
size_t pending_out(bufferevent *bev)
{
    size_t n = evbuffer_get_length(bufferevent_get_output(bev));
    if (bufferevent *under = bufferevent_get_underlying(bev))
        n += evbuffer_get_length(bufferevent_get_output(under));
    return n;
}

void under_drained_cb(evbuffer *buf, const evbuffer_cb_info *info, void *arg) noexcept;

// Forgets bev's callback on the output under it, if it has one.
void forget_tls_drain(HTTP_PROXY_LOOP *loop, bufferevent *bev)
{
    auto it = loop->tls_drains.find(bev);
    if (it == loop->tls_drains.end()) return;
    if (bufferevent *under = bufferevent_get_underlying(bev))
        evbuffer_remove_cb(bufferevent_get_output(under), under_drained_cb, it->second);
    delete it->second;
    loop->tls_drains.erase(it);
}

void deferred_drain_free_cb(evutil_socket_t, short, void *arg) noexcept
{
    std::unique_ptr<DRAIN_REF> ref(static_cast<DRAIN_REF *>(arg));
    // Gone already when it ended by an error or its time-out meanwhile.
    if (ref->loop->draining.erase(ref->bev) == 0) return;
    forget_tls_drain(ref->loop, ref->bev);
    bufferevent_free(ref->bev);
}

// The TLS survivor's socket bufferevent sent bytes: once all are out,
// the survivor is freed, from the loop (not inside this buffer's own
// callback).
void under_drained_cb(evbuffer *buf, const evbuffer_cb_info *info, void *arg) noexcept
{
    auto *ref = static_cast<DRAIN_REF *>(arg);
    if (info->n_deleted == 0 || evbuffer_get_length(buf) != 0 ||
        evbuffer_get_length(bufferevent_get_output(ref->bev)) != 0)
        return;
    auto *once = new (std::nothrow) DRAIN_REF{ref->loop, ref->bev};
    const timeval now{0, 0};
    // Without the deferred free the survivor ends with its time-out.
    if (once &&
        event_base_once(ref->loop->base, -1, EV_TIMEOUT, deferred_drain_free_cb, once, &now) != 0)
        delete once;
}

void draining_eventcb(bufferevent *bev, short events, void *arg) noexcept
{
    // A survivor whose reader stopped reading is dropped after the idle
    // time-out (its write time-out).
    if (!(events & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT))) return;
    auto *loop = static_cast<HTTP_PROXY_LOOP *>(arg);
    loop->draining.erase(bev);
    forget_tls_drain(loop, bev);
    bufferevent_free(bev);
}

void log_bev_errors(bufferevent *bev)
{
    bool any = false;
    while (unsigned long e = bufferevent_get_openssl_error(bev)) {
        any = true;
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        const char *reason = ERR_reason_error_string(e);
        const char *lib = ERR_lib_error_string(e);
        LOG_E("[https] %s in %s %s", reason ? reason : "unknown", lib ? lib : "unknown", text);
    }
    int err = EVUTIL_SOCKET_ERROR();
    if (!any && err != 0) LOG_E("[http] connection error: %s", evutil_socket_error_to_string(err));
}

// Closes the connections on which nothing moved for the idle time-out,
// and those whose request head has been arriving for that long.
void idle_sweep_cb(evutil_socket_t, short, void *arg) noexcept
{
    auto *loop = static_cast<HTTP_PROXY_LOOP *>(arg);
    const uint64_t now = now_ms();
    // free_conn erases only the connection it frees; the iterator has
    // moved past it by then.
    for (auto it = loop->conns.begin(); it != loop->conns.end();) {
        CONN_CTX *c = *it++;
        size_t out_c = c->bevClient ? evbuffer_get_length(bufferevent_get_output(c->bevClient)) : 0;
        out_c += c->pipe.bytes;
        size_t out_s = c->bevServer ? evbuffer_get_length(bufferevent_get_output(c->bevServer)) : 0;
        out_s += c->upPipe.bytes;
        if (c->ulRead != c->ulSeenRead || out_c != c->uiSeenOutClient ||
            out_s != c->uiSeenOutServer) {
            c->ulSeenRead = c->ulRead;
            c->uiSeenOutClient = out_c;
            c->uiSeenOutServer = out_s;
            c->ulActiveMs = now;
        }
        if (http_head_pending(&c->head) == 0)
            c->ulHeadMs = 0;
        else if (c->ulHeadMs == 0)
            c->ulHeadMs = now;
        if (now - c->ulActiveMs >= loop->uiIdleMs) {
            LOG_I("[http] connection from %s idle for %u s, closed", c->szPeer,
                  loop->uiIdleMs / 1000);
            free_conn(c);
        } else if (c->ulHeadMs != 0 && now - c->ulHeadMs >= loop->uiIdleMs) {
            LOG_W("[http] request head from %s not complete within %u s, connection closed",
                  c->szPeer, loop->uiIdleMs / 1000);
            free_conn(c);
        }
    }
}

void stop_cb(evutil_socket_t, short, void *arg) noexcept
{
    event_base_loopbreak(static_cast<event_base *>(arg));
}

void stop_slot(PROXY_SLOT &slot)
{
    std::lock_guard lk(slot.mu);
    if (slot.stop_ev) event_active(slot.stop_ev, EV_READ, 0);
}

int no_password_cb(char *, int, int, void *) noexcept { return 0; }

// Reads and decrypts one file; logs why it failed. The caller then
// reports that no PEM object could be read from it.
bool read_cert_pem(const char *path, std::string *pem)
{
    uint8_t rc = load_cert_file(path, get_cert_passphrase(), pem);
    if (rc == CERT_OK) return true;
    if (rc == CERT_ERR_OPEN)
        LOG_E("[https] open file %s failed: %s", path, strerror(errno));
    else if (rc == CERT_ERR_NO_MEMORY)
        LOG_E("[https] malloc() failed: %s", strerror(ENOMEM));
    else
        LOG_E("[https] file %s is not an encrypted certificate file: %s", path,
              cert_file_strerror(rc));
    return false;
}

// Most bytes one wake-up moves from the server; then the loop serves
// the others.
constexpr size_t kServerReadStep = 1024 * 1024;
// Bytes of one read. Buffers of this size come from the allocator's heap
// and are used again; larger ones are mapped and unmapped each time, and
// the page faults cost more than the reads save.
constexpr size_t kServerReadChunk = 64 * 1024;
#ifdef __GLIBC__
constexpr int kHeapKeep = 4 * 1024 * 1024;  // free heap top kept, bytes
#endif

// Splice results of one relay step.
enum splice_rc : uint8_t {
    SPLICE_OK = 0,       // the pipe is empty again
    SPLICE_HELD = 1,     // bytes wait for the client
    SPLICE_EMPTY = 2,    // the server's socket had nothing
    SPLICE_EOF = 3,      // the server ended its side
    SPLICE_REFUSED = 4,  // splice is not possible for these sockets
    SPLICE_ERROR = 5,    // errno: on the server's socket ...
    SPLICE_CLIENT_ERROR = 6,  // ... or on the client's
};

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The pipe's bytes to the client, as many as it takes now.
uint8_t flush_pipe(CONN_CTX *ctx)
{
    const int cfd = bufferevent_getfd(ctx->bevClient);
    while (ctx->pipe.bytes > 0) {
        ssize_t n = splice(ctx->pipe.rd, nullptr, cfd, nullptr, ctx->pipe.bytes,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            ctx->pipe.bytes -= static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && would_block(errno)) return SPLICE_HELD;
        return SPLICE_CLIENT_ERROR;
    }
    pipe_give(&ctx->pipe);
    return SPLICE_OK;
}

// One step server -> pipe -> client; reads only into an empty pipe (an
// EAGAIN then means the socket is empty, not the pipe full), at most the
// high watermark, so no more than that waits for a slow client.
uint8_t splice_step(CONN_CTX *ctx, int sfd, size_t *moved)
{
    if (ctx->pipe.bytes > 0) return SPLICE_HELD;
    if (pipe_take(&ctx->pipe) != 0) return SPLICE_REFUSED;
    const size_t want = std::min<size_t>(ctx->pipe.size, HTTP_HIGH_WATERMARK);
    ssize_t n = splice(sfd, nullptr, ctx->pipe.wr, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n <= 0) {
        const int err = errno;
        pipe_give(&ctx->pipe);
        if (n == 0) return SPLICE_EOF;
        if (would_block(err)) return SPLICE_EMPTY;
        errno = err;
        return err == EINVAL || err == ENOSYS ? SPLICE_REFUSED : SPLICE_ERROR;
    }
    ctx->pipe.bytes = static_cast<uint32_t>(n);
    ctx->ulRead += static_cast<uint64_t>(n);
    *moved += static_cast<size_t>(n);
    return flush_pipe(ctx);
}

// The server's side ended while spliced: what the pipe holds still goes
// to the client, then the connection ends.
void end_spliced_server(CONN_CTX *ctx, short events)
{
    if (events & BEV_EVENT_ERROR) log_bev_errors(ctx->bevServer);
    if (ctx->pipe.bytes == 0) {
        free_conn(ctx);
        return;
    }
    ctx->bServerDone = true;
    if (ctx->evServerRead) {
        event_free(ctx->evServerRead);
        ctx->evServerRead = nullptr;
    }
    bufferevent_free(ctx->bevServer);
    ctx->bevServer = nullptr;
    bufferevent_disable(ctx->bevClient, EV_READ);
    event_add(ctx->evClientWrite, nullptr);
}

// The pipe's state after a step: pause the server while bytes wait,
// resume once the client took them.
void after_flush(CONN_CTX *ctx, uint8_t rc)
{
    if (rc == SPLICE_HELD) {
        // The pipe is the output now: whatever it holds is what waits.
        if (!ctx->bPauseLogged) {
            LOG_D("[http] output buffer length is more than the high watermark: %u bytes",
                  ctx->pipe.bytes);
            ctx->bPauseLogged = true;
        }
        set_reading(ctx, ctx->bevServer, false);
        event_add(ctx->evClientWrite, nullptr);
        return;
    }
    event_del(ctx->evClientWrite);
    if (ctx->bPauseLogged) {
        LOG_D("[http] output buffer length falls below the low watermark");
        ctx->bPauseLogged = false;
    }
    set_reading(ctx, ctx->bevServer, true);
}

// The TLS side's records left: resume the server below the low mark.
void tls_out_cb(evbuffer *, const evbuffer_cb_info *info, void *arg) noexcept
{
    auto *ctx = static_cast<CONN_CTX *>(arg);
    if (!ctx->bTlsPaused || info->n_deleted == 0 ||
        pending_out(ctx->bevClient) >= HTTP_LOW_WATERMARK)
        return;
    LOG_D("[http] output buffer length falls below the low watermark");
    ctx->bTlsPaused = false;
    set_reading(ctx, ctx->bevServer, true);
}

// The callback above off, before the TLS side lives on without ctx.
void forget_tls_out_cb(CONN_CTX *ctx)
{
    if (!ctx->pTlsOutCb) return;
    if (bufferevent *under = bufferevent_get_underlying(ctx->bevClient))
        evbuffer_remove_cb_entry(bufferevent_get_output(under), ctx->pTlsOutCb);
    ctx->pTlsOutCb = nullptr;
}

// Smallest body left worth the switch to splicing.
constexpr uint64_t kUpSpliceMin = 64 * 1024;

// Back to the request reader: the rest of the body (at least its last
// byte) and what follows come through the client's bufferevent, which
// also reports an end of the client seen meanwhile.
void up_splice_leave(CONN_CTX *ctx)
{
    ctx->bUpSplicing = false;
    event_del(ctx->evClientRead);
    event_del(ctx->evServerWrite);
    pipe_give(&ctx->upPipe);
    bufferevent_enable(ctx->bevClient, EV_READ);
}

// One wake-up of the body splice: the pipe to the server first, then
// client -> pipe (only into an empty pipe) while body bytes may move.
void up_step(CONN_CTX *ctx)
{
    const int cfd = bufferevent_getfd(ctx->bevClient);
    const int sfd = bufferevent_getfd(ctx->bevServer);
    size_t moved = 0;
    while (moved < kServerReadStep) {
        while (ctx->upPipe.bytes > 0) {
            ssize_t n = splice(ctx->upPipe.rd, nullptr, sfd, nullptr, ctx->upPipe.bytes,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                ctx->upPipe.bytes -= static_cast<uint32_t>(n);
                continue;
            }
            if (n < 0 && would_block(errno)) {
                event_del(ctx->evClientRead);
                event_add(ctx->evServerWrite, nullptr);
                return;
            }
            eventcb(ctx->bevServer, BEV_EVENT_ERROR | BEV_EVENT_WRITING, ctx);
            return;
        }
        pipe_give(&ctx->upPipe);
        event_del(ctx->evServerWrite);
        event_add(ctx->evClientRead, nullptr);
        const uint64_t movable = http_head_body_movable(&ctx->head);
        if (movable == 0 || pipe_take(&ctx->upPipe) != 0) {
            up_splice_leave(ctx);
            return;
        }
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(movable, std::min<size_t>(ctx->upPipe.size, HTTP_HIGH_WATERMARK)));
        ssize_t n = splice(cfd, nullptr, ctx->upPipe.wr, nullptr, want,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n <= 0) {
            const int err = errno;
            pipe_give(&ctx->upPipe);
            if (n < 0 && would_block(err)) return;
            if (n < 0 && (err == EINVAL || err == ENOSYS)) ctx->bUpRefused = true;
            up_splice_leave(ctx);
            return;
        }
        ctx->upPipe.bytes = static_cast<uint32_t>(n);
        http_head_body_moved(&ctx->head, static_cast<uint64_t>(n));
        ctx->ulRead += static_cast<uint64_t>(n);
        moved += static_cast<size_t>(n);
    }
}

void up_splice_cb(evutil_socket_t, short, void *arg) noexcept
{
    up_step(static_cast<CONN_CTX *>(arg));
}

// After the reader took the client's bytes: a large body of known
// length left, nothing queued on either side, so the order holds.
void maybe_up_splice(CONN_CTX *ctx)
{
    if (!ctx->bSplice || ctx->bUpRefused || ctx->bUpSplicing) return;
    if (http_head_body_movable(&ctx->head) < kUpSpliceMin) return;
    if (evbuffer_get_length(bufferevent_get_input(ctx->bevClient)) != 0 ||
        evbuffer_get_length(bufferevent_get_output(ctx->bevServer)) != 0)
        return;
    if (!ctx->evClientRead) {
        ctx->evClientRead = event_new(ctx->loop->base, bufferevent_getfd(ctx->bevClient),
                                      EV_READ | EV_PERSIST, up_splice_cb, ctx);
        ctx->evServerWrite = event_new(ctx->loop->base, bufferevent_getfd(ctx->bevServer),
                                       EV_WRITE | EV_PERSIST, up_splice_cb, ctx);
        if (!ctx->evClientRead || !ctx->evServerWrite) {
            up_splice_off(ctx);
            ctx->bUpRefused = true;
            return;
        }
    }
    ctx->bUpSplicing = true;
    bufferevent_disable(ctx->bevClient, EV_READ);
    event_add(ctx->evClientRead, nullptr);
}

// The server took all queued request bytes: a body may go by splice now.
void server_writecb(bufferevent *bev, void *arg) noexcept
{
    auto *ctx = static_cast<CONN_CTX *>(arg);
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) maybe_up_splice(ctx);
}

void client_write_cb(evutil_socket_t, short, void *arg) noexcept
{
    auto *ctx = static_cast<CONN_CTX *>(arg);
    uint8_t rc = flush_pipe(ctx);
    if (rc == SPLICE_CLIENT_ERROR) {
        LOG_E("[http] connection error: %s", strerror(errno));
        free_conn(ctx);
        return;
    }
    if (ctx->bServerDone) {
        if (rc == SPLICE_OK) free_conn(ctx);
        return;  // still held: the write event stays
    }
    after_flush(ctx, rc);
}

// The server's bytes straight into the client's output, in large reads,
// until the socket is empty, the step is done or the output is past the
// high watermark (then reading pauses as readcb does).
void server_read_cb(evutil_socket_t fd, short, void *arg) noexcept
{
    auto *ctx = static_cast<CONN_CTX *>(arg);
    size_t moved = 0;
    while (ctx->bSplice && moved < kServerReadStep) {
        uint8_t rc = splice_step(ctx, fd, &moved);
        switch (rc) {
        case SPLICE_OK: continue;
        case SPLICE_HELD: after_flush(ctx, rc); return;
        case SPLICE_EMPTY: return;
        case SPLICE_EOF: end_spliced_server(ctx, BEV_EVENT_EOF | BEV_EVENT_READING); return;
        case SPLICE_ERROR:
            end_spliced_server(ctx, BEV_EVENT_ERROR | BEV_EVENT_READING);
            return;
        case SPLICE_CLIENT_ERROR:
            LOG_E("[http] connection error: %s", strerror(errno));
            free_conn(ctx);
            return;
        default:  // refused: the copying path from now on
            LOG_I("[http] splice refused (%s), copying instead", strerror(errno));
            ctx->bSplice = false;
        }
    }
    if (ctx->bSplice) return;  // the step is done; the loop serves the others
    evbuffer *out = bufferevent_get_output(ctx->bevClient);
    while (moved < kServerReadStep) {
        evbuffer_iovec v[2];
        int nv = evbuffer_reserve_space(out, static_cast<ev_ssize_t>(kServerReadChunk), v, 2);
        if (nv <= 0) break;
        iovec iov[2];
        size_t room = 0;
        for (int i = 0; i < nv; ++i) {
            iov[i] = {v[i].iov_base, v[i].iov_len};
            room += v[i].iov_len;
        }
        ssize_t n = readv(fd, iov, nv);
        if (n <= 0) {
            evbuffer_commit_space(out, v, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            // The end of the server's side, as the bufferevent reports it.
            eventcb(ctx->bevServer, n == 0 ? BEV_EVENT_EOF | BEV_EVENT_READING
                                           : BEV_EVENT_ERROR | BEV_EVENT_READING,
                    ctx);
            return;
        }
        size_t left = static_cast<size_t>(n);
        for (int i = 0; i < nv; ++i) {
            v[i].iov_len = std::min(left, v[i].iov_len);
            left -= v[i].iov_len;
        }
        evbuffer_commit_space(out, v, nv);
        moved += static_cast<size_t>(n);
        ctx->ulRead += static_cast<uint64_t>(n);
        const size_t queued = pending_out(ctx->bevClient);
        if (queued >= HTTP_HIGH_WATERMARK) {
            LOG_D("[http] output buffer length is more than the high watermark: %u bytes",
                  static_cast<unsigned>(queued));
            if (ctx->pTlsOutCb) {
                ctx->bTlsPaused = true;
                set_reading(ctx, ctx->bevServer, false);
                break;
            }
            bufferevent_setcb(ctx->bevClient, readcb, drained_writecb, eventcb, ctx);
            bufferevent_setwatermark(ctx->bevClient, EV_WRITE, HTTP_LOW_WATERMARK,
                                     HTTP_HIGH_WATERMARK);
            set_reading(ctx, ctx->bevServer, false);
            break;
        }
        if (static_cast<size_t>(n) < room) break;  // the socket is empty now
    }
}

// Thread body shared by both ports: listener, published loop, clean-up.
void run_proxy_loop(PROXY_SLOT &slot, uint16_t port, SSL_CTX *ssl, const char *tag)
{
    std::call_once(g_evthread_once, [] { g_evthread_rc = evthread_use_pthreads(); });
    event_base_ptr base(g_evthread_rc == 0 ? event_base_new() : nullptr);
    if (!base) {
        LOG_E("%s event_base_new() failed", tag);
        return;
    }
    HTTP_PROXY_LOOP loop;
    loop.base = base.get();
    loop.ssl = ssl;
    loop.uiIdleMs = g_uiDlIdleTimeout * 1000;
    loop.uiMaxConns = g_uiDlMaxConns;

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(g_proxy_ctx.uiLocalIp);
    sin.sin_port = htons(port);
    evconnlistener_ptr listener(evconnlistener_new_bind(base.get(), accept_cb, &loop,
                                                        kListenerOptions, -1,
                                                        reinterpret_cast<sockaddr *>(&sin),
                                                        sizeof sin));
    event_ptr stop_ev(event_new(base.get(), -1, 0, stop_cb, base.get()));
    // A quarter of the time-out between sweeps: a connection is closed
    // at most that late.
    event_ptr sweep_ev(event_new(base.get(), -1, EV_PERSIST, idle_sweep_cb, &loop));
    timeval period{};
    uint32_t period_ms = std::clamp<uint32_t>(loop.uiIdleMs / 4, 100, 5000);
    period.tv_sec = period_ms / 1000;
    period.tv_usec = static_cast<suseconds_t>(period_ms % 1000) * 1000;
    if (!listener || !stop_ev || !sweep_ev || event_add(sweep_ev.get(), &period) != 0) {
        // Usually an earlier instance still holds the port; it stays
        // published and keeps running.
        LOG_E("[http] Couldn't open listener.");
        return;
    }
    {
        std::lock_guard lk(slot.mu);
        if (slot.base) return;  // another loop is published; it owns the stop
        slot.base = base.get();
        slot.stop_ev = stop_ev.get();
    }
    event_base_dispatch(base.get());
    {
        std::lock_guard lk(slot.mu);
        slot.base = nullptr;
        slot.stop_ev = nullptr;
    }
    while (!loop.conns.empty()) free_conn(*loop.conns.begin());
    for (bufferevent *b : loop.draining) {
        forget_tls_drain(&loop, b);
        bufferevent_free(b);
    }
    loop.draining.clear();
}

}  // namespace

// ---- certificate files ------------------------------------------------------------

int https_load_certificate(SSL_CTX *ctx, const char *path)
{
    std::string pem;
    if (!ctx || !read_cert_pem(path, &pem)) {
        LOG_E("[https] PEM_read_bio_X509() failed");
        return -1;
    }
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        LOG_E("[https] BIO_new_mem_buf() failed");
        return -1;
    }
    x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_password_cb, nullptr));
    if (!cert) {
        LOG_E("[https] PEM_read_bio_X509() failed");
        return -1;
    }
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
        LOG_E("[https] SSL_CTX_use_certificate() failed");
        return -1;
    }
    return 0;
}

int https_load_private_key(SSL_CTX *ctx, const char *path)
{
    std::string pem;
    struct cleanse {
        std::string &s;
        ~cleanse() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe{pem};
    if (!ctx || !read_cert_pem(path, &pem)) {
        LOG_E("[https] PEM_read_bio_PrivateKey() failed");
        return -1;
    }
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        LOG_E("[https] BIO_new_mem_buf() failed");
        return -1;
    }
    pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password_cb, nullptr));
    if (!key) {
        LOG_E("[https] PEM_read_bio_PrivateKey() failed");
        return -1;
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        LOG_E("[https] SSL_CTX_use_PrivateKey() failed");
        return -1;
    }
    return 0;
}

// ---- threads ---------------------------------------------------------------------

void *http_proxy(void *) noexcept
{
    LOG_I("[http] create http proxy thread");
    run_proxy_loop(g_http_slot, g_proxy_ctx.usHttpPort, nullptr, "[http]");
    LOG_I("[http] http proxy thread exit");
    return nullptr;
}

void *https_proxy(void *) noexcept
{
    LOG_I("[https] create https proxy thread");
#ifdef __GLIBC__
    // A download cycles about a megabyte of buffers through the heap;
    // giving its top back to the kernel after every drain and faulting
    // it in again cost more than the encryption.
    static std::once_flag trim_once;
    std::call_once(trim_once, [] { mallopt(M_TRIM_THRESHOLD, kHeapKeep); });
#endif
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        LOG_E("[https] SSL_CTX_new() failed");
    } else {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        // Ephemeral ECDH on P-256 only.
        if (SSL_CTX_set1_groups_list(ctx.get(), "P-256") != 1)
            LOG_E("[https] SSL_CTX_set_tmp_ecdh() failed");
        else if (https_load_certificate(ctx.get(), g_proxy_ctx.szCertFile) != 0)
            LOG_E("[https] https_load_certificate() failed");
        else if (https_load_private_key(ctx.get(), g_proxy_ctx.szKeyFile) != 0)
            LOG_E("[https] https_load_private_key() failed");
        else if (SSL_CTX_check_private_key(ctx.get()) != 1)
            LOG_E("[https] SSL_CTX_check_private_key() failed");
        else
            run_proxy_loop(g_https_slot, g_proxy_ctx.usHttpsPort, ctx.get(), "[https]");
    }
    ERR_clear_error();
    LOG_I("[https] https proxy thread exit");
    return nullptr;
}

void stop_http_proxy() { stop_slot(g_http_slot); }
void stop_https_proxy() { stop_slot(g_https_slot); }

DOWNLOAD_PROXY_OPS download_proxy_ops()
{
    return {http_proxy, https_proxy, stop_http_proxy, stop_https_proxy};
}

// ---- callbacks ---------------------------------------------------------------------

void accept_cb(evconnlistener *, evutil_socket_t fd, sockaddr *addr, int len,
               void *arg) noexcept
{
    auto *loop = static_cast<HTTP_PROXY_LOOP *>(arg);
    // Survivors still flushing hold a descriptor each: they count too.
    if (loop->conns.size() + loop->draining.size() >= loop->uiMaxConns) {
        close(fd);
        // One line a second at most: a flood must not flood the log too.
        ++loop->uiRefused;
        uint64_t now = now_ms();
        if (now - loop->ulRefusedLogMs >= 1000) {
            LOG_W("[http] %u download connections open, the most allowed: refused %u new ones",
                  loop->uiMaxConns, loop->uiRefused);
            loop->uiRefused = 0;
            loop->ulRefusedLogMs = now;
        }
        return;
    }
    char peer[24] = "?";
    if (addr && len >= static_cast<int>(sizeof(sockaddr_in)) && addr->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(addr);
        char a[16];
        snprintf(peer, sizeof peer, "%s:%u", ip_to_str(sin->sin_addr.s_addr, a),
                 ntohs(sin->sin_port));
    }
    sockaddr_in dst{};
    if (get_tcp_origin_dst_addr(fd, &dst) != 0) {
        LOG_E("[http] get_tcp_origin_dst_addr() failed, fd = %d", fd);
        close(fd);
        return;
    }
    if (dst.sin_family != AF_INET) {
        LOG_W("[http] does not support IPv6");
        close(fd);
        return;
    }
    DOWNLOAD_CDN_CFG cdn;
    if (find_download_cdn_cfg(ntohl(dst.sin_addr.s_addr), ntohs(dst.sin_port), &cdn) != 0) {
        LOG_D("[http] can not find cdn download config, so don't proxy the packet");
        close(fd);
        return;
    }

    bufferevent *client = nullptr;
    if (loop->ssl) {
        SSL *ssl = SSL_new(loop->ssl);
        if (!ssl) {
            LOG_E("[http] SSL_new() failed");
            close(fd);
            return;
        }
        // TLS over a socket bufferevent, not over the socket: the
        // records of one pass leave in one large write instead of one
        // write of at most 16 KiB each, which is what bounded a thread.
        bufferevent *under = bufferevent_socket_new(loop->base, fd, kBevOptions);
        if (!under) {
            LOG_E("[http] bufferevent_openssl_socket_new() failed");
            SSL_free(ssl);
            close(fd);
            return;
        }
        bufferevent_set_max_single_read(under, kMaxSingleIo);
        bufferevent_set_max_single_write(under, kMaxSingleIo);
        client = bufferevent_openssl_filter_new(loop->base, under, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                                kBevOptions);
        if (!client) {
            LOG_E("[http] bufferevent_openssl_socket_new() failed");
            SSL_free(ssl);
            bufferevent_free(under);
            return;
        }
        // A download client that just drops the TCP connection is normal.
        bufferevent_openssl_set_allow_dirty_shutdown(client, 1);
        LOG_D("[https] accept https request");
    } else {
        client = bufferevent_socket_new(loop->base, fd, kBevOptions);
        if (!client) {
            LOG_E("[http] bufferevent_socket_new() failed");
            close(fd);
            return;
        }
        LOG_D("[http] accept http request");
    }
    bufferevent *server = bufferevent_socket_new(loop->base, -1, kBevOptions);
    if (!server) {
        LOG_E("[http] bufferevent_socket_new() failed");
        bufferevent_free(client);
        return;
    }
    auto *ctx = new (std::nothrow) CONN_CTX;
    if (!ctx) {
        LOG_E("[http] malloc() failed: %s", strerror(ENOMEM));
        bufferevent_free(client);
        bufferevent_free(server);
        return;
    }
    ctx->bevClient = client;
    ctx->bevServer = server;
    ctx->loop = loop;
    std::memcpy(ctx->szHost, cdn.szAccDomain, sizeof ctx->szHost);
    ctx->szHost[sizeof ctx->szHost - 1] = '\0';
    std::memcpy(ctx->szPeer, peer, sizeof ctx->szPeer);
    http_head_init(&ctx->head);
    ctx->ulActiveMs = now_ms();
    loop->conns.insert(ctx);

    for (bufferevent *b : {client, server}) {
        bufferevent_set_max_single_read(b, kMaxSingleIo);
        bufferevent_set_max_single_write(b, kMaxSingleIo);
    }
    bufferevent_enable(server, EV_WRITE);
    bufferevent_setcb(server, nullptr, nullptr, connection_cb, ctx);
    // A TLS handshake can fail while the connect is pending; that must
    // end the connection at once, not when the server side ends.
    bufferevent_setcb(client, nullptr, nullptr, eventcb, ctx);
    sockaddr_in acc{};
    acc.sin_family = AF_INET;
    acc.sin_addr.s_addr = htonl(cdn.uiAccIp);
    acc.sin_port = htons(cdn.usAccPort);
    if (bufferevent_socket_connect(server, reinterpret_cast<sockaddr *>(&acc), sizeof acc) != 0) {
        LOG_E("[http] bufferevent_socket_connect() failed");
        free_conn(ctx);
        return;
    }
    char a[16], b[16];
    LOG_D("[http] origin dest addr: %s:%u, proxy to %s:%u", ip_to_str(dst.sin_addr.s_addr, a),
          ntohs(dst.sin_port), ip_to_str(acc.sin_addr.s_addr, b), cdn.usAccPort);
}

void connection_cb(bufferevent *bev, short events, void *arg) noexcept
{
    auto *ctx = static_cast<CONN_CTX *>(arg);
    if (!ctx) return;
    if (bev != ctx->bevServer) {
        LOG_E("[http] bufferevent is different");
        free_conn(ctx);
        return;
    }
    if (!(events & BEV_EVENT_CONNECTED)) {
        LOG_E("[http] connect failed");
        free_conn(ctx);
        return;
    }
    evutil_socket_t fd = bufferevent_getfd(bev);
    if (fd < 0) {
        LOG_E("[http] bufferevent_getfd returned -1");
        free_conn(ctx);
        return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        LOG_E("[http] getsockopt SO_ERROR failed");
        free_conn(ctx);
        return;
    }
    if (err != 0) {
        LOG_E("[http] connect failed: %d", err);
        free_conn(ctx);
        return;
    }
    LOG_D("[http] connect success");
    ctx->evServerRead = event_new(ctx->loop->base, fd, EV_READ | EV_PERSIST, server_read_cb, ctx);
    if (!ctx->loop->ssl) {
        ctx->evClientWrite = event_new(ctx->loop->base, bufferevent_getfd(ctx->bevClient),
                                       EV_WRITE | EV_PERSIST, client_write_cb, ctx);
        ctx->bSplice = ctx->evClientWrite != nullptr;
    }
    if (bufferevent *under = bufferevent_get_underlying(ctx->bevClient))
        ctx->pTlsOutCb = evbuffer_add_cb(bufferevent_get_output(under), tls_out_cb, ctx);
    if (!ctx->evServerRead || (!ctx->loop->ssl && !ctx->evClientWrite) ||
        (ctx->loop->ssl && !ctx->pTlsOutCb)) {
        LOG_E("[http] malloc() failed: %s", strerror(ENOMEM));
        free_conn(ctx);
        return;
    }
    bufferevent_setcb(ctx->bevClient, readcb, nullptr, eventcb, ctx);
    bufferevent_setcb(ctx->bevServer, readcb, ctx->bSplice ? server_writecb : nullptr, eventcb,
                      ctx);
    bufferevent_enable(ctx->bevClient, EV_READ | EV_WRITE);
    bufferevent_enable(ctx->bevServer, EV_WRITE);
    set_reading(ctx, ctx->bevServer, true);
}

// The client's request was refused. A refused first request is answered
// (501 for CONNECT, 400 otherwise) and the client closed once the answer
// is out; a later one closes at once without, since the server's answer
// to an earlier request may still be on its way.
void refuse_conn(CONN_CTX *ctx)
{
    bufferevent *client = ctx->bevClient;
    if (!client || ctx->head.uiRequests != 0) {
        free_conn(ctx);
        return;
    }
    static const char kNotImplemented[] =
        "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    static const char kBadRequest[] =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const bool connect = ctx->head.parser.method == HTTP_CONNECT;
    const char *reply = connect ? kNotImplemented : kBadRequest;
    forget_tls_out_cb(ctx);
    if (evbuffer_add(bufferevent_get_output(client), reply, std::strlen(reply)) != 0) {
        free_conn(ctx);
        return;
    }
    bufferevent_setcb(client, nullptr, close_on_finished_writecb, draining_eventcb, ctx->loop);
    bufferevent_setwatermark(client, EV_WRITE, 0, 0);
    timeval tv{static_cast<time_t>(ctx->loop->uiIdleMs / 1000), 0};
    bufferevent_set_timeouts(client, nullptr, &tv);
    bufferevent_disable(client, EV_READ);
    bufferevent_enable(client, EV_WRITE);
    ctx->loop->draining.insert(client);
    ctx->bevClient = nullptr;  // the drain owns it now
    free_conn(ctx);
}

void readcb(bufferevent *bev, void *arg) noexcept
{
    auto *ctx = static_cast<CONN_CTX *>(arg);
    if (!ctx) {
        LOG_E("[http] ctx is null");
        evbuffer *in = bufferevent_get_input(bev);
        evbuffer_drain(in, evbuffer_get_length(in));
        return;
    }
    bufferevent *partner = bev == ctx->bevClient ? ctx->bevServer : ctx->bevClient;
    evbuffer *dst = relay_input(ctx, bev, partner);
    if (!dst) {
        refuse_conn(ctx);
        return;
    }
    if (bev == ctx->bevClient) maybe_up_splice(ctx);
    size_t queued = evbuffer_get_length(dst);
    if (queued >= HTTP_HIGH_WATERMARK) {
        LOG_D("[http] output buffer length is more than the high watermark: %u bytes",
              static_cast<unsigned>(queued));
        bufferevent_setcb(partner, readcb, drained_writecb, eventcb, ctx);
        bufferevent_setwatermark(partner, EV_WRITE, HTTP_LOW_WATERMARK, HTTP_HIGH_WATERMARK);
        set_reading(ctx, bev, false);
    }
}

void drained_writecb(bufferevent *bev, void *arg) noexcept
{
    auto *ctx = static_cast<CONN_CTX *>(arg);
    if (!ctx) return;
    LOG_D("[http] output buffer length falls below the low watermark");
    bufferevent *partner = bev == ctx->bevClient ? ctx->bevServer : ctx->bevClient;
    bufferevent_setcb(bev, readcb, bev == ctx->bevServer && ctx->bSplice ? server_writecb : nullptr,
                      eventcb, ctx);
    bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
    set_reading(ctx, partner, true);
}

void eventcb(bufferevent *bev, short events, void *arg) noexcept
{
    if (!(events & (BEV_EVENT_EOF | BEV_EVENT_ERROR))) return;
    auto *ctx = static_cast<CONN_CTX *>(arg);
    if (!ctx) return;
    if (events & BEV_EVENT_ERROR) log_bev_errors(bev);

    if (ctx->bServerDone) {  // the client ended while the pipe drained
        free_conn(ctx);
        return;
    }
    bool client_side = bev == ctx->bevClient;
    bufferevent *partner = client_side ? ctx->bevServer : ctx->bevClient;
    forget_tls_out_cb(ctx);
    up_splice_off(ctx);
    // Its socket is about to be freed or handed to the survivor's drain.
    if (ctx->evServerRead) {
        event_free(ctx->evServerRead);
        ctx->evServerRead = nullptr;
    }
    evbuffer *out = relay_input(ctx, bev, partner);
    if (out && pending_out(partner) > 0) {
        // The survivor flushes what it holds and then closes.
        bufferevent_setcb(partner, nullptr, close_on_finished_writecb, draining_eventcb,
                          ctx->loop);
        bufferevent_setwatermark(partner, EV_WRITE, 0, 0);
        timeval tv{static_cast<time_t>(ctx->loop->uiIdleMs / 1000), 0};
        bufferevent_set_timeouts(partner, nullptr, &tv);
        bufferevent_disable(partner, EV_READ);
        bufferevent_enable(partner, EV_WRITE);
        ctx->loop->draining.insert(partner);
        // Only records under a TLS side left: no write of its own output
        // will call this any more.
        if (evbuffer_get_length(bufferevent_get_output(partner)) == 0)
            close_on_finished_writecb(partner, ctx->loop);
    } else {
        bufferevent_free(partner);
    }
    bufferevent_free(bev);
    ctx->bevClient = ctx->bevServer = nullptr;
    free_conn(ctx);
}

void close_on_finished_writecb(bufferevent *bev, void *arg) noexcept
{
    if (evbuffer_get_length(bufferevent_get_output(bev)) != 0) return;
    auto *loop = static_cast<HTTP_PROXY_LOOP *>(arg);
    if (bufferevent *under = bufferevent_get_underlying(bev)) {
        evbuffer *uout = bufferevent_get_output(under);
        if (evbuffer_get_length(uout) != 0) {
            // Its records are still on their way: freed once they are out.
            if (loop->tls_drains.count(bev)) return;
            auto *ref = new (std::nothrow) DRAIN_REF{loop, bev};
            if (!ref) return;  // it ends with its time-out
            if (!evbuffer_add_cb(uout, under_drained_cb, ref)) {
                delete ref;
                return;
            }
            loop->tls_drains[bev] = ref;
            return;
        }
    }
    loop->draining.erase(bev);
    bufferevent_free(bev);
}
