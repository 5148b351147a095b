// Helpers shared by the benchmarks.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include "common/c_owner.h"
#include "common/socket_info.h"

namespace bench {

// The floor of any round trip with another process: a child bound at
// path answers every datagram with its first byte and does nothing else.
// The path exists when this returns; -1 when the child could not start.
inline pid_t start_unix_echo(const char *path)
{
    unlink(path);
    unique_fd srv(socket(AF_UNIX, SOCK_DGRAM, 0));
    const sockaddr_un sa = make_unix_addr(path);
    if (!srv || bind(srv.get(), reinterpret_cast<const sockaddr *>(&sa), UNIX_ADDR_LEN) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid != 0) return pid;
    for (;;) {
        char buf[1024];
        sockaddr_un from{};
        socklen_t len = sizeof from;
        if (recvfrom(srv.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len) > 0)
            (void)!sendto(srv.get(), buf, 1, 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

}  // namespace bench
