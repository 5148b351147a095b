/*
 * Checks the epoll helpers: how an event mask maps to one kind, what a single turn of waiting and
 * dispatching returns, and how the repeating loop ends. The turn and loop tests use real epoll
 * descriptors watching two eventfds, which stay ready until they are read. The turn test leaves
 * them unread, so readiness carries over to its next turn, while the loop test reads in its
 * handler.
 */
#include "common/epoll_loop.h"

#include "common/c_owner.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <vector>

namespace {

TEST(EpollLoop, EventKind)
{
    const struct {
        uint32_t ev;
        epoll_kind kind;
    } cases[] = {
        {EPOLLIN, EPOLL_KIND_IN},
        {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLL_KIND_IN},  // data left is read first
        {EPOLLOUT, EPOLL_KIND_OUT},
        {EPOLLOUT | EPOLLERR, EPOLL_KIND_OUT},
        {EPOLLHUP, EPOLL_KIND_ERR},
        {EPOLLERR, EPOLL_KIND_ERR},
        {EPOLLPRI, EPOLL_KIND_OTHER},
        {EPOLLRDHUP, EPOLL_KIND_OTHER},
        {0, EPOLL_KIND_OTHER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ev);
        EXPECT_EQ(epoll_event_kind(c.ev), c.kind);
    }
}

// Members are initialised in declaration order, so all three descriptors exist before the
// constructor body registers the eventfds. Each event carries its own descriptor in data.fd, which
// is what the handlers see.
struct ready_pair {
    unique_fd ep{epoll_create1(EPOLL_CLOEXEC)};
    unique_fd a{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    unique_fd b{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    ready_pair()
    {
        for (int fd : {a.get(), b.get()}) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            EXPECT_EQ(epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev), 0);
        }
    }
    static void signal(int fd) { ASSERT_EQ(eventfd_write(fd, 1), 0); }
};

TEST(EpollLoop, TurnDispatchesTimesOutAndReportsFailure)
{
    ready_pair p;
    epoll_event events[4];
    std::vector<int> seen;
    auto on_event = [&](const epoll_event &e) { seen.push_back(e.data.fd); };

    EXPECT_EQ(epoll_turn(p.ep.get(), events, 0, on_event), 0) << "nothing ready: a time-out";
    EXPECT_TRUE(seen.empty());

    ready_pair::signal(p.a.get());
    ready_pair::signal(p.b.get());
    EXPECT_EQ(epoll_turn(p.ep.get(), events, 5000, on_event), 2);
    // epoll promises no order between ready descriptors, so both sides are sorted.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{std::min(p.a.get(), p.b.get()), std::max(p.a.get(), p.b.get())}));

    // More ready than the array holds: the rest wait for the next turn.
    epoll_event one[1];
    seen.clear();
    EXPECT_EQ(epoll_turn(p.ep.get(), one, 0, on_event), 1);
    EXPECT_EQ(seen.size(), 1u);

    errno = 0;
    EXPECT_EQ(epoll_turn(-1, events, 0, on_event), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(EpollLoop, RunStepsBeforeEveryWaitAndStops)
{
    ready_pair p;
    ready_pair::signal(p.a.get());
    int steps = 0, handled = 0, errors = 0;
    epoll_run<4>(
        p.ep.get(),
        [&] {
            // Calls 1 to 3 return 0 and keep the loop going; call 4 stops it, so steps ends at 4.
            ++steps;
            return steps > 3 ? EPOLL_LOOP_STOP : 0;
        },
        [&](const epoll_event &e) {
            ++handled;
            // The read resets the counter, so later turns find nothing and handled stays at 1.
            eventfd_t v;
            (void)eventfd_read(e.data.fd, &v);
        },
        [&](int) {
            ++errors;
            return true;
        });
    EXPECT_EQ(steps, 4);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(errors, 0);

    // A failed wait goes to on_error, which may end the loop.
    int err = 0;
    epoll_run<4>(
        -1, [] { return 0; }, [](const epoll_event &) {},
        [&](int e) {
            err = e;
            return false;
        });
    EXPECT_EQ(err, EBADF);
}

}  // namespace
