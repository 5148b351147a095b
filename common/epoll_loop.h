// The skeleton the daemons' epoll loops share: wait with a time-out,
// EINTR is no event, each ready event to the loop's handler, a step of
// the loop's own before every wait. Each loop keeps its thread, its
// descriptor layout (fd, fd + link id, pointer) and its log lines: the
// handler gets the raw event, a failed wait is reported to the caller.
#pragma once

#include <sys/epoll.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Which branch of the usual dispatch an event takes. Readable wins over
// writable over hang-up/error, so a descriptor with data left is read
// before its error is seen.
enum epoll_kind : uint8_t {
    EPOLL_KIND_IN = 0,
    EPOLL_KIND_OUT = 1,
    EPOLL_KIND_ERR = 2,    // EPOLLHUP or EPOLLERR without IN or OUT
    EPOLL_KIND_OTHER = 3,  // anything else (EPOLLPRI, EPOLLRDHUP alone)
};

inline epoll_kind epoll_event_kind(uint32_t ev) noexcept
{
    if (ev & EPOLLIN) return EPOLL_KIND_IN;
    if (ev & EPOLLOUT) return EPOLL_KIND_OUT;
    if (ev & (EPOLLHUP | EPOLLERR)) return EPOLL_KIND_ERR;
    return EPOLL_KIND_OTHER;
}

// One turn: waits up to timeout_ms (-1: no limit) on ep and calls
// on_event(const epoll_event &) for each ready event, in order. Returns
// the number handled, 0 for a time-out or an interrupted wait, -1 with
// errno set when the wait failed otherwise (nothing handled).
template <size_t N, typename OnEvent>
int epoll_turn(int ep, epoll_event (&events)[N], int timeout_ms, OnEvent &&on_event)
{
    const int n = epoll_wait(ep, events, static_cast<int>(N), timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) on_event(static_cast<const epoll_event &>(events[i]));
    return n;
}

// step()'s answer that ends epoll_run.
inline constexpr int EPOLL_LOOP_STOP = -2;

// Turns until step() says stop: before every wait step() runs the loop's
// periodic work and returns the wait's time-out in ms (-1: no limit) or
// EPOLL_LOOP_STOP. A failed wait calls on_error(errno); it logs in the
// loop's words and returns true to go on, false to end the loop.
template <size_t N, typename Step, typename OnEvent, typename OnError>
void epoll_run(int ep, Step &&step, OnEvent &&on_event, OnError &&on_error)
{
    epoll_event events[N];
    for (;;) {
        const int timeout_ms = step();
        if (timeout_ms == EPOLL_LOOP_STOP) return;
        if (epoll_turn(ep, events, timeout_ms, on_event) < 0 && !on_error(errno)) return;
    }
}
