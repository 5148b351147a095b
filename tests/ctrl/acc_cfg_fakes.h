// A Unix datagram peer on a fixed path that records every datagram and
// answers each with one byte: stands in for the set service or for
// acc-proxy's management socket in the acquisition tests. The tests run
// in the sandbox, whose /tmp is private.
#pragma once

#include "common/socket_info.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class fake_unix_peer {
public:
    fake_unix_peer(const char *path, char answer) : answer_(answer)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        unlink(path);
        sockaddr_un a = make_unix_addr(path);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), UNIX_ADDR_LEN) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~fake_unix_peer()
    {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> l(mu_);
        return std::exchange(got_, {});
    }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[65536];
            sockaddr_un from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0) continue;
            {
                std::lock_guard<std::mutex> l(mu_);
                got_.emplace_back(buf, static_cast<size_t>(n));
            }
            (void)sendto(fd_, &answer_, 1, 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    char answer_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> got_;
    std::thread thread_;
};
