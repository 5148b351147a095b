// Shared by the libFuzzer targets: a process set up so that untrusted
// bytes can do no harm outside it, a private log file, a socket that
// takes the replies of a handler, and a scratch file for the readers
// that want a path.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/elog.h"
#include "common/role.h"
#include "common/socket_info.h"

namespace fuzz {

// Files of this process live in memory: the logger syncs every line and
// the readers want a path per input. In the test sandbox /tmp is a
// private tmpfs; /dev/shm is shared with other sandboxes, whose process
// ids repeat ours, so names would clash there.
inline const char *file_dir()
{
    const char *sandbox = getenv("ACC_IN_SANDBOX");
    if (sandbox && std::string_view(sandbox) == "1") return "/tmp";
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

inline std::vector<std::string> &own_files()
{
    static std::vector<std::string> f;
    return f;
}

inline void remove_files()
{
    for (const std::string &f : own_files()) unlink(f.c_str());
}

// "<dir>/acc-fuzz-<pid>.<suffix>", removed when the process exits.
inline std::string private_file(const char *suffix)
{
    std::string p =
        std::string(file_dir()) + "/acc-fuzz-" + std::to_string(getpid()) + "." + suffix;
    if (own_files().empty()) atexit(remove_files);
    own_files().push_back(p);
    return p;
}

// What a crashed run left behind (its exit handler did not run).
inline void remove_stale_files()
{
    DIR *d = opendir(file_dir());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        int pid = 0;
        if (sscanf(e->d_name, "acc-fuzz-%d.", &pid) != 1 || pid <= 0) continue;
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

// Call first from LLVMFuzzerInitialize.
//  - PATH points nowhere, so a code path that would start iptables,
//    ipset or a script fails to spawn instead of touching the host;
//  - standard output (start-up diagnostics) goes to /dev/null; libFuzzer
//    reports on standard error;
//  - with log set, every level is written to a file of this process, so
//    the format arguments of each log line are checked too.
// The files are removed at exit.
inline void init_process(acc_role role, bool log = true)
{
    acc_set_role(role);
    setenv("PATH", "/nonexistent-acc-fuzz", 1);
    remove_stale_files();
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        fflush(stdout);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    if (log) {
        const std::string log = private_file("log");
        (void)private_file("log.0");  // the logger's rotation
        if (elog_init_cfg(log.c_str()) != 0) abort();
        log_set_filter_level(ELOG_LVL_VERBOSE);
    }
}

// Writes data to this process's scratch file and returns its path.
inline const char *write_scratch(const uint8_t *data, size_t size)
{
    static const std::string path = private_file("in");
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    if (fclose(f) != 0) abort();
    return path.c_str();
}

// Where a handler sends its answers: an abstract Unix datagram address
// private to this process (nothing on the file system, nothing another
// program listens on), and a non-blocking unbound socket to send from,
// so a full queue fails a send instead of hanging the target.
class reply_sink {
public:
    reply_sink()
    {
        recv_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        send_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (recv_fd_ < 0 || send_fd_ < 0) abort();
        addr_ = sockaddr_un{};
        addr_.sun_family = AF_UNIX;
        snprintf(addr_.sun_path + 1, sizeof addr_.sun_path - 1, "acc-fuzz-%d", getpid());
        if (bind(recv_fd_, reinterpret_cast<const sockaddr *>(&addr_), UNIX_ADDR_LEN) != 0) abort();
    }
    reply_sink(const reply_sink &) = delete;
    reply_sink &operator=(const reply_sink &) = delete;

    int fd() const { return send_fd_; }
    const sockaddr_un *addr() const { return &addr_; }

    // Everything queued since the last call.
    std::vector<std::string> drain()
    {
        std::vector<std::string> got;
        static char buf[65536];
        for (;;) {
            ssize_t n = recv(recv_fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            got.emplace_back(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int recv_fd_ = -1;
    int send_fd_ = -1;
    sockaddr_un addr_{};
};

// The input as a NUL-terminated string (an embedded NUL ends it early,
// as it would for the C string the code receives).
inline std::string as_text(const uint8_t *data, size_t size)
{
    return std::string(reinterpret_cast<const char *>(data), size);
}

}  // namespace fuzz
