#include "ctrl/eloop.h"

#include "common/elog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kMagicLive = 0xA84EF1B2;
constexpr uint32_t kMagicFreed = 0x67FD487A;

struct dl_link {
    dl_link *prev;
    dl_link *next;
};

void dl_init(dl_link *head) { head->prev = head->next = head; }
void dl_insert_before(dl_link *at, dl_link *n)
{
    n->next = at;
    n->prev = at->prev;
    at->prev->next = n;
    at->prev = n;
}
void dl_unlink(dl_link *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->prev = n->next = nullptr;
}

struct alloc_header {
    uint32_t magic;
    uint32_t pad;
    dl_link link;      // in the list of live blocks
    uint64_t size;
};
static_assert(sizeof(alloc_header) == 32);

// Live blocks. The timer list itself needs no lock (main thread before
// the loop starts, then the loop thread only); this list is locked so
// that any thread may use the allocator.
std::mutex g_alloc_mutex;
dl_link g_alloc_list = {&g_alloc_list, &g_alloc_list};

// Headers released most recently: a second os_free of one of them is
// recognised without reading memory that is no longer ours.
constexpr int kFreedRing = 64;
const void *g_freed[kFreedRing];
int g_freed_next;

struct timer_entry {
    dl_link link;      // first member: the list links
    reltime due;
    void *first_arg;
    void *second_arg;
    eloop_timeout_handler handler;
};

dl_link g_timeouts = {&g_timeouts, &g_timeouts};

eloop_clock_fn g_clock = clock_gettime;
int g_clock_index;  // 0 boot-time, 1 monotonic, 2 wall clock, 3 none left
const clockid_t kClocks[] = {CLOCK_BOOTTIME, CLOCK_MONOTONIC, CLOCK_REALTIME};

bool earlier(const reltime &a, const reltime &b)
{
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

}  // namespace

void eloop_set_clock_fn(eloop_clock_fn fn)
{
    g_clock = fn ? fn : clock_gettime;
    g_clock_index = 0;
}

int reltime_get(reltime *t)
{
    while (g_clock_index < 3) {
        struct timespec ts;
        if (g_clock(kClocks[g_clock_index], &ts) == 0) {
            t->sec = ts.tv_sec;
            t->usec = ts.tv_nsec / 1000;
            return 0;
        }
        ++g_clock_index;
    }
    return -1;
}

void *tracked_zalloc(size_t size)
{
    if (size > SIZE_MAX - sizeof(alloc_header)) return nullptr;
    auto *h = static_cast<alloc_header *>(malloc(size + sizeof(alloc_header)));
    if (!h) return nullptr;
    h->magic = kMagicLive;
    h->pad = 0;
    h->size = size;
    {
        std::lock_guard<std::mutex> lock(g_alloc_mutex);
        dl_insert_before(g_alloc_list.next, &h->link);
        // the address is live again
        for (const void *&f : g_freed)
            if (f == h) f = nullptr;
    }
    memset(h + 1, 0, size);
    return h + 1;
}

void os_free(void *ptr)
{
    if (!ptr) return;
    auto *h = static_cast<alloc_header *>(ptr) - 1;
    std::unique_lock<std::mutex> lock(g_alloc_mutex);
    for (int i = 0; i < kFreedRing; ++i) {
        if (g_freed[i] == h) {
            lock.unlock();
            LOG_D("FREE[%p]: invalid magic 0x%x%s", static_cast<void *>(h), kMagicFreed,
                  " (already freed)");
            return;
        }
    }
    if (h->magic != kMagicLive) {
        uint32_t found = h->magic;
        lock.unlock();
        LOG_D("FREE[%p]: invalid magic 0x%x%s", static_cast<void *>(h), found,
              found == kMagicFreed ? " (already freed)" : "");
        return;
    }
    dl_unlink(&h->link);
    h->magic = kMagicFreed;
    g_freed[g_freed_next] = h;
    g_freed_next = (g_freed_next + 1) % kFreedRing;
    lock.unlock();
    free(h);
}

void timer_loop_init()
{
    dl_init(&g_timeouts);
}

int eloop_register_timeout(unsigned int secs, unsigned int usecs, eloop_timeout_handler handler,
                           void *first_arg, void *second_arg)
{
    auto *e = static_cast<timer_entry *>(tracked_zalloc(sizeof(timer_entry)));
    if (!e) return -1;
    reltime now;
    if (reltime_get(&now) != 0) {
        os_free(e);
        return -1;
    }
    if (__builtin_add_overflow(now.sec, static_cast<int64_t>(secs), &e->due.sec)) {
        LOG_D("[ELOOP]: Too long timeout (secs=%u) to  ever happen - ignore it", secs);
        os_free(e);
        return 0;
    }
    e->due.usec = now.usec + usecs;
    while (e->due.usec > 999999) {
        if (__builtin_add_overflow(e->due.sec, int64_t{1}, &e->due.sec)) {
            LOG_D("[ELOOP]: Too long timeout (secs=%u) to  ever happen - ignore it", secs);
            os_free(e);
            return 0;
        }
        e->due.usec -= 1000000;
    }
    e->handler = handler;
    e->first_arg = first_arg;
    e->second_arg = second_arg;

    dl_link *at = g_timeouts.next;
    while (at != &g_timeouts && !earlier(e->due, reinterpret_cast<timer_entry *>(at)->due))
        at = at->next;
    dl_insert_before(at, &e->link);
    return 0;
}

reltime eloop_run_due()
{
    reltime wait{0, 1000};
    reltime now;
    if (reltime_get(&now) != 0) return wait;
    dl_link *cur = g_timeouts.next;
    while (cur != &g_timeouts) {
        auto *e = reinterpret_cast<timer_entry *>(cur);
        if (earlier(now, e->due)) {
            wait.sec = e->due.sec - now.sec;
            wait.usec = e->due.usec - now.usec;
            if (wait.usec < 0) {
                --wait.sec;
                wait.usec += 1000000;
            }
            break;
        }
        eloop_timeout_handler handler = e->handler;
        void *a1 = e->first_arg, *a2 = e->second_arg;
        dl_unlink(cur);
        os_free(e);
        if (handler) handler(a1, a2);
        // the handler may have registered entries anywhere in the list;
        // go on from the front so none is skipped or left dangling
        cur = g_timeouts.next;
    }
    return wait;
}

void *eloop_main(void *)
{
    LOG_I("[eloop] eloop pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    for (;;) {
        reltime wait = eloop_run_due();
        int64_t us = wait.sec * 1000000 + wait.usec;
        if (us > 0) {
            struct timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        }
    }
    return nullptr;
}
