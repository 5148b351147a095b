#include "tools/logsend.h"

#include "common/c_owner.h"
#include "common/socket_info.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>

namespace {

// Diagnostics of the main flow name "main" whichever helper prints them,
// so their text does not depend on how the code is split.
constexpr const char *MAIN_FN = "main";


#define MAIN_MSG(fmt, ...) printf("[line:%d] [%s] " fmt, __LINE__, MAIN_FN __VA_OPT__(, ) __VA_ARGS__)

// Payload and destination gathered from the command line. An empty
// szValue means no payload; iValueLen may still be 0 with a payload
// (a file holding one character), which sends an empty datagram.
struct LOGSEND_ARGS {
    char szIpv4[LOGSEND_IPV4_SIZE];
    char szDomain[LOGSEND_DOMAIN_SIZE];
    char szUnixPath[LOGSEND_PATH_SIZE];
    char szValue[LOGSEND_VALUE_SIZE];
    int iValueLen;
    int iPort;
};

// A Unix path must fit sun_path whole; a cut path would name another
// socket.
constexpr size_t UNIX_PATH_MAX_LEN = sizeof(sockaddr_un::sun_path) - 1;

sockaddr_un unix_addr(const char *path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strnlen(path, UNIX_PATH_MAX_LEN));
    return addr;
}

// Decimal 0..65535 into *port; anything else is refused.
bool parse_port(const char *text, int *port)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 65535) return false;
    *port = static_cast<int>(v);
    return true;
}

// Returns false when the tool must stop with status 1.
bool parse_args(int argc, char **argv, LOGSEND_ARGS *a)
{
    optind = 0; // full re-initialisation of glibc's getopt
    int opt;
    while ((opt = getopt(argc, argv, "i:d:p:u:v:f:")) != -1) {
        switch (opt) {
        case 'i':
            if (strlen(optarg) < sizeof(a->szIpv4))
                memcpy(a->szIpv4, optarg, strlen(optarg) + 1);
            else
                MAIN_MSG("ipv4 address' length error!\n");
            break;
        case 'd':
            if (strlen(optarg) < sizeof(a->szDomain))
                memcpy(a->szDomain, optarg, strlen(optarg) + 1);
            else
                MAIN_MSG("domain's length error!\n");
            break;
        case 'p':
            if (!parse_port(optarg, &a->iPort)) MAIN_MSG("udp port error!\n");
            break;
        case 'u':
            if (strlen(optarg) < sizeof(a->szUnixPath) && strlen(optarg) <= UNIX_PATH_MAX_LEN)
                memcpy(a->szUnixPath, optarg, strlen(optarg) + 1);
            else
                MAIN_MSG("unix domain's length error!\n");
            break;
        case 'v':
            if (strlen(optarg) < sizeof(a->szValue)) {
                memcpy(a->szValue, optarg, strlen(optarg) + 1);
                a->iValueLen = static_cast<int>(strlen(optarg));
            } else {
                MAIN_MSG("value's length error!\n");
            }
            break;
        case 'f':
            if (strlen(optarg) >= LOGSEND_PATH_SIZE) {
                MAIN_MSG("value's length error!\n");
                break;
            }
            if (read_file_info(optarg, a->szValue, &a->iValueLen) != 0) {
                printf("[ERROR] [line:%d] [%s] read post log from file failed! file path : %s.\n", __LINE__,
                       MAIN_FN, optarg);
                return false;
            }
            break;
        default:
            break; // getopt has named the bad option
        }
    }
    return true;
}

void send_unix(const LOGSEND_ARGS &a)
{
    if (a.szValue[0] == '\0') {
        MAIN_MSG("need value!\n");
        return;
    }
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        MAIN_MSG("create unix domain socket failed, errno : %d, msg : %s.\n", errno, strerror(errno));
        return;
    }
    // Receivers recognise this tool by the path it sends from.
    unlink(LOG_FD_PATH);
    sockaddr_un self = unix_addr(LOG_FD_PATH);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&self), UNIX_ADDR_LEN) != 0) {
        MAIN_MSG("bind unix domain socket failed, errno : %d, msg : %s.\n", errno, strerror(errno));
        return;
    }
    sockaddr_un dst = unix_addr(a.szUnixPath);
    errno = 0;
    ssize_t n = sendto(fd.get(), a.szValue, static_cast<size_t>(a.iValueLen), 0, reinterpret_cast<sockaddr *>(&dst),
                       UNIX_ADDR_LEN);
    if (n <= 0)
        MAIN_MSG("send udp data failed! fd : %d, errno : %d, msg : %s.\n", fd.get(), errno, strerror(errno));
}

// Returns the exit status.
int send_udp(const LOGSEND_ARGS &a)
{
    if (a.szIpv4[0] == '\0' && a.szDomain[0] == '\0') {
        MAIN_MSG("need ipv4 address or domain!\n");
        return 0;
    }
    if (a.iPort == 0) {
        MAIN_MSG("need udp destination port!\n");
        return 0;
    }
    if (a.szValue[0] == '\0') {
        MAIN_MSG("need value!\n");
        return 0;
    }
    char ip[LOGSEND_IPV4_SIZE];
    if (a.szIpv4[0] != '\0') {
        memcpy(ip, a.szIpv4, sizeof(ip));
    } else if (get_ip_by_domain(a.szDomain, ip) != 0) {
        MAIN_MSG("get ipv4 address by domain failed!\n");
        return 0;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(a.iPort));
    if (inet_pton(AF_INET, ip, &dst.sin_addr) != 1) {
        MAIN_MSG("ipv4 address error! address : %s.\n", ip);
        return 0;
    }
    printf("destination address : %s:%d.\n", ip, a.iPort);

    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        printf("[ERROR] [line:%d] [%s] create udp socket failed, errno %d, msg : %s.\n", __LINE__, MAIN_FN, errno,
               strerror(errno));
        return 1;
    }
    errno = 0;
    ssize_t n = sendto(fd.get(), a.szValue, static_cast<size_t>(a.iValueLen), 0, reinterpret_cast<sockaddr *>(&dst),
                       sizeof(dst));
    if (n <= 0)
        MAIN_MSG("send udp data failed! fd : %d, errno : %d, msg : %s.\n", fd.get(), errno, strerror(errno));
    return 0;
}

} // namespace

uint8_t read_file_info(const char *path, char *buf, int *len)
{
    file_ptr fp(fopen(path, "rb"));
    if (!fp) {
        printf("[ERROR] [line:%d] [%s] fopen %s failed! errno : %d, msg : %s.\n", __LINE__, __func__, path, errno,
               strerror(errno));
        return 1;
    }
    memset(buf, 0, LOGSEND_VALUE_SIZE);
    (void)fread(buf, 1, LOGSEND_VALUE_SIZE - 1, fp.get());
    if (ferror(fp.get())) {
        printf("[ERROR] [line:%d] [%s] read %s failed! errno : %d, msg : %s.\n", __LINE__, __func__, path, errno,
               strerror(errno));
        return 1;
    }
    // The text ends at the first NUL; an empty file leaves no payload.
    size_t text = strlen(buf);
    *len = text > 0 ? static_cast<int>(text) - 1 : 0;
    return 0;
}

uint8_t get_ip_by_domain(const char *domain, char *ip)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(domain, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        int err = rc == EAI_SYSTEM ? errno : rc;
        const char *msg = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
        printf("[ERROR] [line:%d] [%s] get ip failed by %s! errno : %d, msg : %s.\n", __LINE__, __func__, domain, err,
               msg);
        return 1;
    }
    addrinfo_ptr owner(res);
    for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
        if (ai->ai_family == AF_INET && inet_ntop(AF_INET, &sin->sin_addr, ip, LOGSEND_IPV4_SIZE) != nullptr)
            return 0;
    }
    printf("[ERROR] [line:%d] [%s] get ip failed by %s! errno : %d, msg : %s.\n", __LINE__, __func__, domain, 0,
           "no IPv4 address");
    return 1;
}

int logsend_main(int argc, char **argv)
{
    LOGSEND_ARGS args{};
    if (!parse_args(argc, argv, &args)) return 1;
    int status = 0;
    if (args.szUnixPath[0] != '\0')
        send_unix(args);
    else
        status = send_udp(args);
    fflush(stdout);
    return status;
}
