#include "proxy/pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Read by every thread after start-up, written once before.
uint32_t g_pipe_size = PIPE_POOL_SIZE_DEFAULT;
uint32_t g_keep = PIPE_POOL_KEEP_DEFAULT;

std::atomic<uint64_t> g_pooled{0};
std::atomic<uint64_t> g_in_use{0};
std::atomic<uint64_t> g_peak{0};
std::atomic<uint64_t> g_bytes{0};

struct pooled {
    int rd;
    int wr;
    uint32_t size;
};

void close_pair(int rd, int wr, uint32_t size)
{
    ::close(rd);
    ::close(wr);
    g_bytes.fetch_sub(size, std::memory_order_relaxed);
}

// This thread's empty pipes; closed when the thread ends.
struct thread_pool {
    std::vector<pooled> pipes;
    ~thread_pool()
    {
        for (const pooled &p : pipes) {
            close_pair(p.rd, p.wr, p.size);
            g_pooled.fetch_sub(1, std::memory_order_relaxed);
        }
    }
};
thread_local thread_pool t_pool;

void note_taken()
{
    uint64_t now = g_in_use.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

void set_pipe_pool_config(uint32_t pipe_size, uint32_t keep_per_thread)
{
    if (pipe_size < PIPE_POOL_SIZE_MIN) pipe_size = PIPE_POOL_SIZE_MIN;
    if (pipe_size > PIPE_POOL_SIZE_MAX) pipe_size = PIPE_POOL_SIZE_MAX;
    g_pipe_size = pipe_size;
    g_keep = keep_per_thread;
}

uint32_t pipe_pool_pipe_size() { return g_pipe_size; }

relay_pipe::relay_pipe(relay_pipe &&o) noexcept
    : rd(std::exchange(o.rd, -1)),
      wr(std::exchange(o.wr, -1)),
      size(std::exchange(o.size, 0)),
      bytes(std::exchange(o.bytes, 0))
{
}

relay_pipe &relay_pipe::operator=(relay_pipe &&o) noexcept
{
    if (this != &o) {
        pipe_give(this);
        rd = std::exchange(o.rd, -1);
        wr = std::exchange(o.wr, -1);
        size = std::exchange(o.size, 0);
        bytes = std::exchange(o.bytes, 0);
    }
    return *this;
}

relay_pipe::~relay_pipe() { pipe_give(this); }

uint8_t pipe_take(relay_pipe *p)
{
    if (p->held()) return 0;
    std::vector<pooled> &pool = t_pool.pipes;
    if (!pool.empty()) {
        pooled q = pool.back();
        pool.pop_back();
        g_pooled.fetch_sub(1, std::memory_order_relaxed);
        p->rd = q.rd;
        p->wr = q.wr;
        p->size = q.size;
        p->bytes = 0;
        note_taken();
        return 0;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return 1;
    // A refused size (over fs.pipe-max-size for an unprivileged process,
    // or out of memory) leaves the default: the pipe still works.
    int size = -1;
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
    (void)fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(g_pipe_size));
    size = fcntl(fds[1], F_GETPIPE_SZ);
#endif
    if (size <= 0) size = 65536;
    p->rd = fds[0];
    p->wr = fds[1];
    p->size = static_cast<uint32_t>(size);
    p->bytes = 0;
    g_bytes.fetch_add(p->size, std::memory_order_relaxed);
    note_taken();
    return 0;
}

void pipe_give(relay_pipe *p)
{
    if (!p->held()) return;
    std::vector<pooled> &pool = t_pool.pipes;
    bool keep = p->bytes == 0 && pool.size() < g_keep;
    if (keep) {
        // push_back may throw only on out of memory: then the pipe closes
        try {
            pool.push_back({p->rd, p->wr, p->size});
            g_pooled.fetch_add(1, std::memory_order_relaxed);
        } catch (...) {
            keep = false;
        }
    }
    if (!keep) close_pair(p->rd, p->wr, p->size);
    g_in_use.fetch_sub(1, std::memory_order_relaxed);
    p->rd = p->wr = -1;
    p->size = p->bytes = 0;
}

void pipe_drop(relay_pipe *p)
{
    if (!p->held()) return;
    p->bytes = UINT32_MAX;  // never pooled
    pipe_give(p);
}

pipe_pool_counts_t pipe_pool_counts()
{
    return {g_pooled.load(std::memory_order_relaxed), g_in_use.load(std::memory_order_relaxed),
            g_peak.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed)};
}
