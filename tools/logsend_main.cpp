#include "common/cli_info.h"
#include "tools/logsend.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr const char kUsage[] =
    "Usage: acc-logsend (-i IPV4 | -d HOST) -p PORT (-v TEXT | -f FILE)\n"
    "       acc-logsend -u SOCKET (-v TEXT | -f FILE)\n"
    "       acc-logsend --help | --version\n"
    "\n"
    "Sends one text as one datagram: over UDP to a host and port, or over a\n"
    "Unix datagram socket (sent from /tmp/tavuro_log_fd) to a local daemon.\n"
    "\n"
    "  -i IPV4    destination address, dotted IPv4\n"
    "  -d HOST    destination host name, resolved when -i is absent\n"
    "  -p PORT    destination UDP port\n"
    "  -u SOCKET  Unix datagram socket path instead of UDP\n"
    "  -v TEXT    the payload, fewer than 1024 characters\n"
    "  -f FILE    read the payload from FILE (its last character is dropped)\n";
}  // namespace

int main(int argc, char **argv)
{
    if (print_info_args(argc, argv, "acc-logsend", kUsage)) return 0;
    return logsend_main(argc, argv);
}
