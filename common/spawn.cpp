#include "common/spawn.h"

#include "common/c_owner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

extern char **environ;

namespace {

// Step of the wait for a program whose output is not read: short enough
// that a quick tool costs little, long enough not to spin.
constexpr int kReapPollMs = 5;

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// The caller's environment with env_add laid over it.
std::vector<char *> merged_env(const char *const *add)
{
    std::vector<char *> env;
    for (char **e = environ; e && *e; ++e) {
        const char *eq = strchr(*e, '=');
        const size_t n = eq ? static_cast<size_t>(eq - *e) : strlen(*e);
        bool replaced = false;
        for (const char *const *a = add; *a && !replaced; ++a)
            replaced = strncmp(*a, *e, n) == 0 && (*a)[n] == '=';
        if (!replaced) env.push_back(*e);
    }
    for (const char *const *a = add; *a; ++a) env.push_back(const_cast<char *>(*a));
    env.push_back(nullptr);
    return env;
}

// Owns the spawn attribute records for one start.
struct spawn_setup {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    bool fa_ok = false, attr_ok = false;
    spawn_setup()
    {
        fa_ok = posix_spawn_file_actions_init(&fa) == 0;
        attr_ok = posix_spawnattr_init(&attr) == 0;
    }
    ~spawn_setup()
    {
        if (fa_ok) posix_spawn_file_actions_destroy(&fa);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
    spawn_setup(const spawn_setup &) = delete;
    spawn_setup &operator=(const spawn_setup &) = delete;
};

int redirect(spawn_setup &s, spawn_io io, int target, int capture_fd)
{
    if (io == SPAWN_DISCARD)
        return posix_spawn_file_actions_addopen(&s.fa, target, "/dev/null",
                                                target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    if (io == SPAWN_CAPTURE) return posix_spawn_file_actions_adddup2(&s.fa, capture_fd, target);
    return 0;
}

// Reaps pid; deadline 0 waits without limit. false: the deadline passed.
bool reap(pid_t pid, int64_t deadline, int *wstatus)
{
    for (;;) {
        const pid_t r = waitpid(pid, wstatus, deadline ? WNOHANG : 0);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) {
            *wstatus = 0;  // reaped elsewhere: nothing more to learn
            return true;
        }
        if (r == 0) {
            if (now_ms() >= deadline) return false;
            poll(nullptr, 0, kReapPollMs);
        }
    }
}

// Reads the pipe to its end or the deadline. false: the deadline passed.
bool read_output(int fd, int64_t deadline, const spawn_opts &o, bool *too_long)
{
    char buf[4096];
    for (;;) {
        if (deadline) {
            const int64_t left = deadline - now_ms();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return r == 0 ? false : true;
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        const size_t room = o.output_max > o.output->size() ? o.output_max - o.output->size() : 0;
        if (static_cast<size_t>(n) > room) *too_long = true;
        o.output->append(buf, std::min(room, static_cast<size_t>(n)));
    }
}

}  // namespace

spawn_rc spawn_run(const char *const argv[], const spawn_opts &o, int *status)
{
    int dummy;
    if (!status) status = &dummy;
    *status = 0;
    const bool capture = o.out == SPAWN_CAPTURE || o.err == SPAWN_CAPTURE;
    if (!argv || !argv[0] || (capture && !o.output) || o.in == SPAWN_CAPTURE)
        return SPAWN_E_ARG;

    unique_fd rd, wr;
    if (capture) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            *status = errno;
            return SPAWN_E_START;
        }
        rd.reset(p[0]);
        wr.reset(p[1]);
    }
    spawn_setup s;
    if (!s.fa_ok || !s.attr_ok) {
        *status = ENOMEM;
        return SPAWN_E_START;
    }
    int rc = redirect(s, o.in, STDIN_FILENO, -1);
    if (rc == 0) rc = redirect(s, o.out, STDOUT_FILENO, wr.get());
    if (rc == 0) rc = redirect(s, o.err, STDERR_FILENO, wr.get());
    if (rc == 0 && o.reset_signals) {
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        rc = posix_spawnattr_setsigmask(&s.attr, &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
        if (rc == 0)
            rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc != 0) {
        *status = rc;
        return SPAWN_E_START;
    }
    std::vector<char *> env;
    if (o.env_add) env = merged_env(o.env_add);
    pid_t pid = -1;
    rc = posix_spawnp(&pid, argv[0], &s.fa, &s.attr, const_cast<char *const *>(argv),
                      o.env_add ? env.data() : environ);
    wr.reset();  // the child holds the write end now; EOF when it is done
    if (rc != 0) {
        *status = rc;
        return SPAWN_E_START;
    }

    const int64_t deadline = o.timeout_ms ? now_ms() + o.timeout_ms : 0;
    bool too_long = false, in_time = true;
    if (capture) in_time = read_output(rd.get(), deadline, o, &too_long);
    rd.reset();
    int ws = 0;
    if (in_time) in_time = reap(pid, deadline, &ws);
    if (!in_time) {
        kill(pid, SIGKILL);
        (void)reap(pid, 0, &ws);
        return SPAWN_E_TIMEOUT;
    }
    if (WIFSIGNALED(ws)) {
        *status = WTERMSIG(ws);
        return SPAWN_E_SIGNAL;
    }
    *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 0;
    return too_long ? SPAWN_E_TOO_LONG : SPAWN_OK;
}
