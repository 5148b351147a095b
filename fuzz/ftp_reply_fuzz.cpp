// libFuzzer target: the FTP server's control-connection replies as
// acc-ftpput reads them, over a real stream socket: every reply the
// reader returns is a kept line with its code, and each goes through
// the passive-mode port parser.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "tools/ftpput.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_CTRL, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384) return 0;  // stays within the socket's buffer
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    // The server's bytes in a few writes, then its end of the connection.
    size_t at = 0;
    while (at < size) {
        size_t n = size - at < 700 ? size - at : 700;
        if (write(sv[1], data + at, n) != static_cast<ssize_t>(n)) abort();
        at += n;
    }
    close(sv[1]);

    FTP_CTRL ctrl;
    ctrl.zFd = sv[0];
    for (int replies = 0; replies <= static_cast<int>(size); ++replies) {
        char line[FTP_LINE_SIZE];
        memset(line, 0x5a, sizeof line);
        int code = -1;
        if (read_ftp_reply(&ctrl, line, &code) != 0) break;
        if (!memchr(line, '\0', sizeof line)) abort();
        if (code < 0 || code > 999) abort();
        uint16_t port = 0;
        (void)parse_pasv_port(line, &port);
    }
    close(sv[0]);
    return 0;
}
