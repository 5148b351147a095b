#include "common/manage_proto.h"

#include "common/c_owner.h"
#include "common/socket_info.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace manage {

json_object *new_message(uint8_t cmd, uint8_t sub)
{
    json_ptr o(json_object_new_object());
    if (!o) return nullptr;
    json_object *c = json_object_new_int(cmd);
    if (!c || json_object_object_add(o.get(), KEY_CMD, c) != 0) {
        json_object_put(c);
        return nullptr;
    }
    json_object *s = json_object_new_int(sub);
    if (!s || json_object_object_add(o.get(), KEY_SUBCMD, s) != 0) {
        json_object_put(s);
        return nullptr;
    }
    return o.release();
}

uint8_t open_exchange_socket(const char *to, const char *tag, unique_fd *out)
{
    if (!to || !tag || !out) {
        errno = EINVAL;
        return 1;
    }
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return 1;
    // The whole address is the name: the receiver answers with the full
    // address length, which must name this socket, so the name is padded
    // with NULs to that length rather than cut at its end.
    static std::atomic<unsigned> counter{0};
    int rc = -1;
    for (int tries = 0; tries < 16 && rc != 0; ++tries) {
        sockaddr_un self{};
        self.sun_family = AF_UNIX;
        std::snprintf(self.sun_path + 1, sizeof self.sun_path - 1, "%s.%ld.%u", tag,
                      static_cast<long>(getpid()), counter.fetch_add(1, std::memory_order_relaxed));
        rc = bind(fd.get(), reinterpret_cast<const sockaddr *>(&self), UNIX_ADDR_LEN);
        // the same name from a process of another PID namespace: next number
        if (rc != 0 && errno != EADDRINUSE) return 1;
    }
    if (rc != 0) return 1;
    const sockaddr_un peer = make_unix_addr(to);
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&peer), UNIX_ADDR_LEN) != 0) return 1;
    *out = std::move(fd);
    return 0;
}

}  // namespace manage
