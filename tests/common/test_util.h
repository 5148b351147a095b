// Small helpers shared by the tests.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/socket_info.h"

namespace test_util {

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

inline void write_file(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// Runs fn in a child process and returns its exit code (128 + signal
// when it died). The logger is set up once per process, so each
// scenario that initialises it runs in its own child.
inline int in_child(const std::function<int()> &fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Output of a command run by the shell (test fixtures only).
inline std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// Starts acc-ipsetd (bin) with a configuration at cfg that logs to log
// and waits for its socket; -1 when it did not come up within 5 s.
inline pid_t start_ipsetd(const char *bin, const std::string &cfg, const std::string &log)
{
    write_file(cfg, "{\"log\": \"" + log + "\", \"local-ip\": \"127.0.0.1\"}");
    unlink(IPSET_FD_PATH);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execl(bin, bin, "--config", cfg.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 5000 && stat(IPSET_FD_PATH, &st) != 0; ++i) usleep(1000);
    if (stat(IPSET_FD_PATH, &st) == 0) return pid;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace test_util
