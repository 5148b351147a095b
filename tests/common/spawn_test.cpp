#include "common/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct spawn_case {
    const char *what;
    std::vector<const char *> argv;
    spawn_io out, err, in;
    const char *env;  // one "NAME=value" or null
    unsigned timeout_ms;
    size_t output_max;
    spawn_rc rc;
    int status;
    const char *output;  // expected capture, or null when nothing is captured
};

const spawn_case kCases[] = {
    {"exit status passes through", {"sh", "-c", "exit 7"}, SPAWN_INHERIT, SPAWN_INHERIT,
     SPAWN_INHERIT, nullptr, 0, 1024, SPAWN_OK, 7, nullptr},
    {"stdout captured", {"sh", "-c", "printf 'a b\\n'; echo err >&2"}, SPAWN_CAPTURE,
     SPAWN_DISCARD, SPAWN_INHERIT, nullptr, 0, 1024, SPAWN_OK, 0, "a b\n"},
    {"stdout and stderr into one string", {"sh", "-c", "printf o; printf e >&2"}, SPAWN_CAPTURE,
     SPAWN_CAPTURE, SPAWN_INHERIT, nullptr, 0, 1024, SPAWN_OK, 0, "oe"},
    {"arguments reach the program unsplit, no shell", {"printf", "%s|", "a b", "$HOME;x"},
     SPAWN_CAPTURE, SPAWN_INHERIT, SPAWN_INHERIT, nullptr, 0, 1024, SPAWN_OK, 0, "a b|$HOME;x|"},
    {"output past the bound is cut and reported", {"sh", "-c", "printf 0123456789; exit 3"},
     SPAWN_CAPTURE, SPAWN_INHERIT, SPAWN_INHERIT, nullptr, 0, 4, SPAWN_E_TOO_LONG, 3, "0123"},
    {"stdin from /dev/null reads nothing", {"sh", "-c", "wc -c"}, SPAWN_CAPTURE, SPAWN_INHERIT,
     SPAWN_DISCARD, nullptr, 0, 1024, SPAWN_OK, 0, "0\n"},
    {"environment addition replaces an inherited name", {"sh", "-c", "printf %s \"$HOME\""},
     SPAWN_CAPTURE, SPAWN_INHERIT, SPAWN_INHERIT, "HOME=/spawn-test", 0, 1024, SPAWN_OK, 0,
     "/spawn-test"},
    {"missing program", {"/nonexistent/acc-spawn-test"}, SPAWN_INHERIT, SPAWN_INHERIT,
     SPAWN_INHERIT, nullptr, 0, 1024, SPAWN_E_START, ENOENT, nullptr},
    {"missing program on PATH", {"acc-spawn-test-no-such-program"}, SPAWN_CAPTURE,
     SPAWN_INHERIT, SPAWN_INHERIT, nullptr, 0, 1024, SPAWN_E_START, ENOENT, ""},
    {"killed by a signal", {"sh", "-c", "kill -TERM $$"}, SPAWN_INHERIT, SPAWN_INHERIT,
     SPAWN_INHERIT, nullptr, 0, 1024, SPAWN_E_SIGNAL, SIGTERM, nullptr},
    {"time-out while capturing", {"sh", "-c", "printf x; exec sleep 30"}, SPAWN_CAPTURE,
     SPAWN_INHERIT, SPAWN_INHERIT, nullptr, 200, 1024, SPAWN_E_TIMEOUT, 0, "x"},
    {"time-out without capture", {"sleep", "30"}, SPAWN_DISCARD, SPAWN_DISCARD, SPAWN_INHERIT,
     nullptr, 200, 1024, SPAWN_E_TIMEOUT, 0, nullptr},
    {"a quick program within its time-out", {"sh", "-c", "echo ok"}, SPAWN_CAPTURE,
     SPAWN_INHERIT, SPAWN_INHERIT, nullptr, 20000, 1024, SPAWN_OK, 0, "ok\n"},
};

double seconds_since(const timespec &t0)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec - t0.tv_sec) + (t.tv_nsec - t0.tv_nsec) / 1e9;
}

TEST(Spawn, Cases)
{
    for (const spawn_case &c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<const char *> argv = c.argv;
        argv.push_back(nullptr);
        std::string out;
        const char *env[] = {c.env, nullptr};
        spawn_opts o;
        o.in = c.in;
        o.out = c.out;
        o.err = c.err;
        o.output = &out;
        o.output_max = c.output_max;
        o.env_add = c.env ? env : nullptr;
        o.timeout_ms = c.timeout_ms;
        int status = -1;
        timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        EXPECT_EQ(spawn_run(argv.data(), o, &status), c.rc);
        EXPECT_EQ(status, c.status);
        if (c.output) {
            EXPECT_EQ(out, c.output);
        }
        // A time-out ends the run long before the program would have.
        if (c.rc == SPAWN_E_TIMEOUT) {
            EXPECT_LT(seconds_since(t0), 20.0);
        }
    }
}

TEST(Spawn, BadArguments)
{
    spawn_opts o;
    int status = -1;
    const char *none[] = {nullptr};
    EXPECT_EQ(spawn_run(nullptr, o, &status), SPAWN_E_ARG);
    EXPECT_EQ(spawn_run(none, o, &status), SPAWN_E_ARG);
    const char *argv[] = {"true", nullptr};
    o.out = SPAWN_CAPTURE;  // no output string
    EXPECT_EQ(spawn_run(argv, o, nullptr), SPAWN_E_ARG);
}

// A caller that blocks signals in its threads still starts programs
// that can be stopped by them.
TEST(Spawn, ResetSignals)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    const char *argv[] = {"sh", "-c", "kill -TERM $$; exit 5", nullptr};
    spawn_opts o;
    int status = -1;
    EXPECT_EQ(spawn_run(argv, o, &status), SPAWN_OK) << "blocked SIGTERM is inherited";
    EXPECT_EQ(status, 5);
    o.reset_signals = true;
    EXPECT_EQ(spawn_run(argv, o, &status), SPAWN_E_SIGNAL);
    EXPECT_EQ(status, SIGTERM);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
