// The timer loop: one thread that runs registered one-shot timeouts in
// due order, and the tracked allocator its entries come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct reltime {
    int64_t sec;
    int64_t usec;  // 0..999999
};

using eloop_timeout_handler = void (*)(void *first_arg, void *second_arg);

// Reads the first clock that works among boot-time, monotonic and wall
// clock; a clock that fails once is not tried again. 0 or -1.
[[nodiscard]] int reltime_get(reltime *t);

void timer_loop_init();
// One-shot timeout due after secs + usecs. 0 on success (also when the
// delay is too long to ever happen), -1 without memory or clock.
[[nodiscard]] int eloop_register_timeout(unsigned int secs, unsigned int usecs,
                                         eloop_timeout_handler handler, void *first_arg,
                                         void *second_arg);
// One pass of the loop: runs what is due and returns the wait until the
// next due entry (1000 us when the list is empty).
reltime eloop_run_due();
// Thread body; never returns.
void *eloop_main(void *arg);

// Zeroed block behind a 32-byte header with a magic; null on failure.
void *tracked_zalloc(size_t size);
// Releases a block of tracked_zalloc; a pointer without the live magic
// is logged and left alone.
void os_free(void *ptr);

// Test seam: replaces clock_gettime for the clock chain.
using eloop_clock_fn = int (*)(clockid_t, struct timespec *);
void eloop_set_clock_fn(eloop_clock_fn fn);
