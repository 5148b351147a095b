#include "common/ipset_ctrl.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/role.h"
#include "common/socket_info.h"
#include "common/spawn.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

// The ipset netlink protocol as this client speaks it.
constexpr uint8_t kNfnlSubsysIpset = 6;
constexpr uint8_t kIpsetProtocol = 6;
constexpr uint16_t kNlFlags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL;
static_assert(kNlFlags == 0x205);
enum : uint16_t { kAttrProtocol = 1, kAttrSetname = 2, kAttrData = 7 };
enum : uint16_t { kAdtIp = 1, kAdtCidr = 3, kAdtPort = 4, kAdtProto = 7 };
enum : uint16_t { kIpAddrV4 = 1, kIpAddrV6 = 2 };

constexpr uint8_t kFamilyV4 = 2, kFamilyV6 = 10;
constexpr size_t kNameMax = IPSET_NAME_LEN - 1;
constexpr size_t kRecvBufSize = 512;
constexpr size_t kServiceReplyMax = 32;
constexpr time_t kServiceTimeoutSec = 10;
constexpr suseconds_t kCtrlNlTimeoutUs = 200, kProxyNlTimeoutUs = 2000;
constexpr uint32_t kAddrOnlySeqBase = 0x10000000;
constexpr uint32_t kBatchSeqBase = 0x20000000, kBatchSeqMask = 0x0fffffff;
// Tests per exchange: a flow needs six; more go in further exchanges.
constexpr size_t kBatchWindow = 8;
// Bounds on datagrams skipped per exchange (stale answers, strangers).
constexpr int kMaxDrain = 64;
constexpr int kMaxSkipped = 8;
constexpr uint16_t kCreatePortForType = 80;

// Process-wide client state. The proxy's TCP, UDP and DNS threads share
// the one client socket, and neither reply format carries anything to
// match a request by (the service's replies have no id at all), so `mu`
// makes every exchange exclusive: drain, send, receive. The drain drops
// a late answer to an earlier exchange that timed out, which would
// otherwise be taken as this one's; kernel answers are also matched by
// sequence number. The sequence counters are touched only under `mu`.
struct ipset_client {
    std::atomic<uint8_t> use_service{0};
    std::atomic<int> fd{-1};  // from ipset_init; the proxy's default
    std::mutex mu;
    uint32_t seq_full = 0;
    uint32_t seq_ip = 0;
    uint32_t seq_batch = 0;
    // The descriptor currently connected to the service, -1 none.
    int svc_conn_fd = -1;
};
ipset_client g_cli;

bool is_ctrl() { return acc_get_role() == ACC_ROLE_CTRL; }

// One call takes whatever is queued; the contents are discarded, so all
// slots share one buffer.
void drain_stale(int fd)
{
    char buf[kRecvBufSize];
    iovec iov{buf, sizeof buf};
    mmsghdr m[kMaxDrain] = {};
    for (mmsghdr &h : m) {
        h.msg_hdr.msg_iov = &iov;
        h.msg_hdr.msg_iovlen = 1;
    }
    (void)recvmmsg(fd, m, kMaxDrain, MSG_DONTWAIT, nullptr);
}

uint8_t init_service(int *out)
{
    int raw = 0;
    if (create_socket_domain(SOCK_TYPE_UDP, 0, &raw, 1) != 0) {
        LOG_E("create ctrl log unix domain server socket failed.");
        return 1;
    }
    unique_fd fd(raw);
    const char *path = is_ctrl() ? CTRL_IPSET_FD_PATH : PROXY_IPSET_FD_PATH;
    unlink(path);
    sockaddr_un addr = make_unix_addr(path);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), UNIX_ADDR_LEN) != 0) {
        LOG_E("bind unix domain socket failed, errno : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    timeval tv{kServiceTimeoutSec, 0};
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        LOG_E("set ipset fd timeout attribute failed, error msg : %s.", strerror(errno));
        return 1;
    }
    *out = fd.release();
    return 0;
}

uint8_t init_kernel(int *out)
{
    int raw = socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
    if (raw <= 0) {
        LOG_E("create connect ipset fd failed, error msg : %s.", strerror(errno));
        if (raw == 0) close(raw);
        return 1;
    }
    unique_fd fd(raw);
    timeval tv{0, is_ctrl() ? kCtrlNlTimeoutUs : kProxyNlTimeoutUs};
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        LOG_E("set ipset fd timeout attribute failed, error msg : %s.", strerror(errno));
        return 1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        LOG_E("bind ipset fd failed, error msg : %s.", strerror(errno));
        return 1;
    }
    *out = fd.release();
    return 0;
}

IPSET_DATA to_network(const ipset_host_data &d)
{
    return IPSET_DATA{htonl(d.ip), d.cidr, d.proto, htons(d.port)};
}

bool from_service(const sockaddr_un &from, socklen_t len)
{
    constexpr size_t path_off = offsetof(sockaddr_un, sun_path);
    if (len <= path_off) return false;
    std::string_view path(from.sun_path, strnlen(from.sun_path, len - path_off));
    return path == IPSET_FD_PATH;
}

// One reply from the service; datagrams from any other sender are
// dropped, so no local process can answer in the service's name.
ssize_t recv_service_reply(int fd, uint8_t *buf, size_t size)
{
    for (int i = 0; i < kMaxSkipped; i++) {
        sockaddr_un from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) return -1;
        if (from_service(from, len)) return n;
        LOG_W("drop ipset reply from a foreign sender.");
    }
    errno = EPROTO;
    return -1;
}

IPSET_REQ make_service_req(const char *name, const IPSET_DATA &data, uint8_t family, uint8_t cmd)
{
    IPSET_REQ req{};
    memcpy(req.name, name, strnlen(name, is_ctrl() ? kNameMax : IPSET_NAME_LEN));
    const IPSET_DATA &w = data;
    req.cmd = cmd;
    req.family = family;
    req.type = w.port != 0 ? IPSET_TYPE_HASH_NET_PORT : IPSET_TYPE_HASH_NET;
    req.cidr = w.cidr;
    req.proto = w.proto;
    req.port = w.port;
    req.ip = w.ip;
    return req;
}

// The meaning of a service reply of n bytes.
uint8_t service_reply_code(const uint8_t *reply, ssize_t n)
{
    // acc-ctrl only adds and treats any answer as done.
    if (is_ctrl()) return 0;
    return n > 0 && reply[0] == 0 ? 0 : 1;
}

bool connect_service(int fd)
{
    sockaddr_un to = make_unix_addr(IPSET_FD_PATH);
    return connect(fd, reinterpret_cast<sockaddr *>(&to), UNIX_ADDR_LEN) == 0;
}

// Sends k records (k > 1: a test batch) in one datagram; returns k, or
// 0 with errno telling why. The socket is connected to the service when
// it can be: a connected datagram socket saves the path lookup of every
// send, and the kernel then takes datagrams for it from the service only.
// A restarted service fails the send with ECONNREFUSED: connect anew,
// send once more. Caller holds g_cli.mu.
size_t service_send(int fd, const IPSET_REQ *reqs, size_t k)
{
    if (g_cli.svc_conn_fd != fd) g_cli.svc_conn_fd = connect_service(fd) ? fd : -1;
    const sockaddr_un to = make_unix_addr(IPSET_FD_PATH);
    auto send_once = [&] {
        const bool connected = g_cli.svc_conn_fd == fd;
        return sendto(fd, reqs, k * sizeof *reqs, 0,
                      connected ? nullptr : reinterpret_cast<const sockaddr *>(&to),
                      connected ? 0 : UNIX_ADDR_LEN) >= 0;
    };
    if (send_once()) return k;
    if (g_cli.svc_conn_fd != fd ||
        (errno != ECONNREFUSED && errno != ECONNRESET && errno != ENOTCONN))
        return 0;
    if (!connect_service(fd)) g_cli.svc_conn_fd = -1;
    return send_once() ? k : 0;
}

// Caller holds g_cli.mu.
uint8_t service_exchange(int fd, const char *name, const IPSET_DATA *data, uint8_t family,
                         uint8_t cmd)
{
    const IPSET_REQ req = make_service_req(name, *data, family, cmd);
    drain_stale(fd);
    if (service_send(fd, &req, 1) != 1) {
        LOG_E("sendto failed! errno : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    uint8_t reply[kServiceReplyMax];
    ssize_t n = recv_service_reply(fd, reply, sizeof reply);
    if (n < 0) {
        LOG_E("read data failed! errno : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    return service_reply_code(reply, n);
}

uint8_t kernel_exchange(int fd, const char *name, const IPSET_DATA *data, uint8_t family,
                        uint8_t cmd, bool addr_only)
{
    std::lock_guard lock(g_cli.mu);
    const uint32_t seq = addr_only ? kAddrOnlySeqBase + ++g_cli.seq_ip : ++g_cli.seq_full;
    alignas(nlmsghdr) char buf[IPSET_NLMSG_BUF_SIZE];
    size_t len = ipset_build_nlmsg(buf, sizeof buf, name, data, family, cmd, seq, addr_only);
    if (len == 0) {
        LOG_E("build ipset message failed!");
        return 1;
    }
    drain_stale(fd);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        LOG_E("send data to ipset table failed!, error code : %d, msg : %s.", errno,
              strerror(errno));
        return 1;
    }
    return ipset_recvfrom_info(fd, cmd, seq);
}

// Kernel answer to a test: 0 in the set, 1 not, -1 no message with seq.
int match_test_answer(const char *buf, ssize_t len, uint32_t seq)
{
    int left = static_cast<int>(len);
    for (auto *nlh = reinterpret_cast<const nlmsghdr *>(buf); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
        if (nlh->nlmsg_seq != seq) continue;
        if (mnl_nlmsg_get_payload_len(nlh) < sizeof(int)) return 1;
        int err;
        memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
        return err == 0 ? 0 : 1;
    }
    return -1;
}

// The checks of the single calls, with their messages.
bool test_item_ok(const IPSET_TEST_ITEM &it)
{
    if (!it.name) {
        LOG_E("the argument point is NULL!");
        return false;
    }
    if (strnlen(it.name, IPSET_NAME_LEN) > kNameMax) {
        LOG_E("ipset table name is too lang!");
        return false;
    }
    if (!it.addr_only && it.data.proto != IPPROTO_TCP && it.data.proto != IPPROTO_UDP) {
        LOG_E("ipset data's protocol is error!");
        return false;
    }
    return true;
}

// Up to kBatchWindow tests to the service as one test batch (a single
// test as the plain request); one reply carries the answers in request
// order. items[idx[i]] is the i-th; results of unanswered ones stay as
// they are. Caller holds g_cli.mu.
void service_test_window(int fd, const IPSET_TEST_ITEM *items, const size_t *idx, size_t k,
                         uint8_t *results)
{
    static_assert(kBatchWindow <= IPSET_TEST_BATCH_MAX && kBatchWindow <= kServiceReplyMax);
    IPSET_REQ req[kBatchWindow];
    for (size_t i = 0; i < k; i++) {
        const IPSET_TEST_ITEM &it = items[idx[i]];
        req[i] = make_service_req(it.name, it.data, kFamilyV4, IPSET_CMD_TEST);
    }
    drain_stale(fd);
    if (service_send(fd, req, k) != k) {
        LOG_E("sendto failed! errno : %d, msg : %s.", errno, strerror(errno));
        return;
    }
    uint8_t reply[kServiceReplyMax];
    const ssize_t n = recv_service_reply(fd, reply, sizeof reply);
    if (n < 0) {
        LOG_E("read data failed! errno : %d, msg : %s.", errno, strerror(errno));
        return;
    }
    const size_t got = std::min(static_cast<size_t>(n), k);
    for (size_t i = 0; i < got; i++) results[idx[i]] = service_reply_code(reply + i, 1);
    if (got < k) LOG_E("ipset test reply holds %zu of %zu answers.", got, k);
}

// Up to kBatchWindow tests to the kernel as consecutive messages of one
// send. The kernel handles them within the send and answers each
// (error 0: in the set), so the answers are read in one call and
// matched by sequence number; answers to earlier exchanges are skipped.
// Caller holds g_cli.mu.
void kernel_test_window(int fd, const IPSET_TEST_ITEM *items, const size_t *idx, size_t k,
                        uint8_t *results)
{
    alignas(nlmsghdr) char out[kBatchWindow * IPSET_NLMSG_BUF_SIZE];
    uint32_t seq[kBatchWindow];
    size_t pos[kBatchWindow];
    size_t built = 0, len = 0;
    for (size_t i = 0; i < k; i++) {
        const IPSET_TEST_ITEM &it = items[idx[i]];
        const uint32_t s = kBatchSeqBase | (++g_cli.seq_batch & kBatchSeqMask);
        const size_t m = ipset_build_nlmsg(out + len, IPSET_NLMSG_BUF_SIZE, it.name, &it.data, it.family,
                                           IPSET_CMD_TEST, s, it.addr_only);
        if (m == 0) {
            LOG_E("build ipset message failed!");
            continue;
        }
        seq[built] = s;
        pos[built++] = idx[i];
        len += MNL_ALIGN(m);
    }
    if (built == 0) return;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, out, len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        LOG_E("send data to ipset table failed!, error code : %d, msg : %s.", errno,
              strerror(errno));
        return;
    }

    alignas(nlmsghdr) char in[kBatchWindow][kRecvBufSize];
    sockaddr_nl from[kBatchWindow];
    iovec iiov[kBatchWindow];
    mmsghdr m[kBatchWindow];
    bool done[kBatchWindow] = {};
    size_t answered = 0, reads = 0;
    while (answered < built && reads < built + kMaxDrain) {
        const size_t want = built - answered;
        for (size_t j = 0; j < want; j++) {
            iiov[j] = {in[j], sizeof in[j]};
            m[j] = {};
            m[j].msg_hdr.msg_name = &from[j];
            m[j].msg_hdr.msg_namelen = sizeof from[j];
            m[j].msg_hdr.msg_iov = &iiov[j];
            m[j].msg_hdr.msg_iovlen = 1;
        }
        const int r = recvmmsg(fd, m, static_cast<unsigned>(want), MSG_WAITFORONE, nullptr);
        if (r <= 0) break;  // time-out: the rest are misses
        reads += static_cast<size_t>(r);
        for (int j = 0; j < r; j++) {
            const msghdr &h = m[j].msg_hdr;
            if (m[j].msg_len == 0 || (h.msg_flags & MSG_TRUNC) || h.msg_namelen != sizeof from[j] ||
                from[j].nl_pid != 0)
                continue;
            int left = static_cast<int>(m[j].msg_len);
            for (auto *nlh = reinterpret_cast<const nlmsghdr *>(in[j]); mnl_nlmsg_ok(nlh, left);
                 nlh = mnl_nlmsg_next(nlh, &left)) {
                for (size_t b = 0; b < built; b++) {
                    if (done[b] || seq[b] != nlh->nlmsg_seq) continue;
                    done[b] = true;
                    answered++;
                    int err = 1;
                    if (mnl_nlmsg_get_payload_len(nlh) >= sizeof err)
                        memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
                    results[pos[b]] = err == 0 ? 0 : 1;
                    break;
                }
            }
        }
    }
}

bool valid_tool_name(const char *name)
{
    // An empty name would make the tool act on every set of the host, a
    // leading '-' would be read as an option.
    size_t n = strnlen(name, IPSET_NAME_LEN);
    return n > 0 && n <= kNameMax && name[0] != '-';
}

// Runs the ipset tool with argv (no shell), output discarded; the
// outcome is not looked at.
void run_ipset(const char *const argv[])
{
    spawn_opts o;
    o.out = SPAWN_DISCARD;
    o.err = SPAWN_DISCARD;
    int st = 0;
    if (spawn_run(argv, o, &st) == SPAWN_E_START)
        LOG_E("run %s %s failed, msg : %s.", argv[0], argv[1], strerror(st));
}

void tables_op_kernel(const char names[9][32], uint8_t op)
{
    // Network-and-port sets first, then UDP, then TCP.
    static constexpr int order[9] = {6, 7, 8, 3, 4, 5, 0, 1, 2};
    for (int idx : order) {
        char name[IPSET_NAME_LEN] = {};
        memcpy(name, names[idx], strnlen(names[idx], kNameMax));
        if (!valid_tool_name(names[idx])) {
            LOG_E("ipset table name is invalid : %s.", name);
            continue;
        }
        const char *type = idx >= 6 ? "hash:net,port" : "hash:net";
        if (op == IPSET_OP_FLUSH) {
            const char *argv[] = {"ipset", "flush", name, nullptr};
            run_ipset(argv);
        } else if (op == IPSET_OP_DESTROY) {
            const char *argv[] = {"ipset", "destroy", name, nullptr};
            run_ipset(argv);
        } else {
            const char *argv[] = {"ipset",   "-exist",  "create", name,    type,
                                  "hashsize", "1024",   "maxelem", "131072", nullptr};
            run_ipset(argv);
        }
    }
}

void tables_op_service(int fd, const char names[9][32], uint8_t op)
{
    static constexpr int order[9] = {0, 3, 1, 4, 2, 5, 6, 7, 8};
    const uint8_t cmd = op == IPSET_OP_CREATE ? IPSET_CMD_CREATE : IPSET_CMD_DESTROY;
    for (int idx : order) {
        IPSET_DATA d{};
        // Only makes the request's type byte say hash:net,port.
        if (idx >= 6) d.port = htons(kCreatePortForType);
        (void)ipset_ctrl_data(fd, names[idx], &d, kFamilyV4, cmd);
    }
}

}  // namespace

size_t ipset_test_batch_len(const void *buf, size_t n)
{
    const size_t k = n / sizeof(IPSET_REQ);
    if (!buf || k < 2 || k > IPSET_TEST_BATCH_MAX || n % sizeof(IPSET_REQ) != 0) return 0;
    const auto *p = static_cast<const uint8_t *>(buf);
    for (size_t i = 0; i < k; i++)
        if (p[i * sizeof(IPSET_REQ) + offsetof(IPSET_REQ, cmd)] != IPSET_CMD_TEST) return 0;
    return k;
}

void ipset_set_backend(uint8_t use_service) { g_cli.use_service = use_service ? 1 : 0; }
uint8_t ipset_get_backend() { return g_cli.use_service; }

uint8_t ipset_init(int *fd)
{
    if (!fd) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    int s = -1;
    if ((g_cli.use_service ? init_service(&s) : init_kernel(&s)) != 0) return 1;
    *fd = s;
    {
        std::lock_guard lock(g_cli.mu);
        if (g_cli.svc_conn_fd == s) g_cli.svc_conn_fd = -1;  // a new socket on a reused number
    }
    g_cli.fd = s;
    return 0;
}

size_t ipset_build_nlmsg(void *buf, size_t size, const char *name, const IPSET_DATA *data,
                         uint8_t family, uint8_t cmd, uint32_t seq, bool addr_only)
{
    if (!buf || !name || !data || size < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(nfgenmsg)))
        return 0;
    if (strnlen(name, IPSET_NAME_LEN) > kNameMax) return 0;
    memset(buf, 0, size);
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = static_cast<uint16_t>((kNfnlSubsysIpset << 8) | cmd);
    nlh->nlmsg_flags = kNlFlags;
    nlh->nlmsg_seq = seq;
    nlh->nlmsg_pid = 0;
    auto *nfg = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfg->nfgen_family = AF_INET;
    nfg->version = NFNETLINK_V0;
    nfg->res_id = htons(0);

    if (!mnl_attr_put_u8_check(nlh, size, kAttrProtocol, kIpsetProtocol) ||
        !mnl_attr_put_strz_check(nlh, size, kAttrSetname, name))
        return 0;
    nlattr *nest = mnl_attr_nest_start_check(nlh, size, kAttrData);
    if (!nest) return 0;
    if (data->ip != 0) {
        nlattr *ip = mnl_attr_nest_start_check(nlh, size, kAdtIp);
        if (!ip) return 0;
        bool ok;
        if (family == kFamilyV6) {
            // The entry holds IPv4 only; carry it as an IPv4-mapped address.
            uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            memcpy(v6 + 12, &data->ip, sizeof data->ip);
            ok = mnl_attr_put_check(nlh, size, kIpAddrV6 | NLA_F_NET_BYTEORDER, sizeof v6, v6);
        } else {
            ok = mnl_attr_put_check(nlh, size, kIpAddrV4 | NLA_F_NET_BYTEORDER, sizeof data->ip,
                                    &data->ip);
        }
        if (!ok) return 0;
        mnl_attr_nest_end(nlh, ip);
    }
    if (!addr_only) {
        if (data->cidr != 0 && !mnl_attr_put_u8_check(nlh, size, kAdtCidr, data->cidr)) return 0;
        if (data->port != 0 &&
            !mnl_attr_put_u16_check(nlh, size, kAdtPort | NLA_F_NET_BYTEORDER, data->port))
            return 0;
        // Current kernels parse the data strictly and refuse a protocol
        // attribute for hash:net, whose entries are exactly those without
        // a port; hash:net,port entries need it.
        if (data->port != 0 && !mnl_attr_put_u8_check(nlh, size, kAdtProto, data->proto))
            return 0;
    }
    mnl_attr_nest_end(nlh, nest);
    return nlh->nlmsg_len;
}

uint8_t ipset_ctrl_data(int fd, const char *name, const IPSET_DATA *data, uint8_t family,
                        uint8_t cmd)
{
    if (fd <= 0 || !name || !data) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    std::lock_guard lock(g_cli.mu);
    return service_exchange(fd, name, data, family, cmd);
}

uint8_t ipset_ctrl_hash_net_port(int fd, const char *name, const IPSET_DATA *data,
                                 uint8_t family, uint8_t cmd)
{
    if (fd <= 0 && !is_ctrl()) fd = g_cli.fd;
    if (fd <= 0 || !name || !data) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    if (strnlen(name, IPSET_NAME_LEN) > kNameMax) {
        LOG_E("ipset table name is too lang!");
        return 1;
    }
    if (data->proto != IPPROTO_TCP && data->proto != IPPROTO_UDP) {
        LOG_E("ipset data's protocol is error!");
        return 1;
    }
    if (g_cli.use_service) return ipset_ctrl_data(fd, name, data, kFamilyV4, cmd);
    return kernel_exchange(fd, name, data, family, cmd, false);
}

uint8_t ipset_ctrl_data(int fd, const char *name, const ipset_host_data *data, uint8_t family,
                        uint8_t cmd)
{
    if (!data) return ipset_ctrl_data(fd, name, static_cast<const IPSET_DATA *>(nullptr), family, cmd);
    const IPSET_DATA d = to_network(*data);
    return ipset_ctrl_data(fd, name, &d, family, cmd);
}

uint8_t ipset_ctrl_hash_net_port(int fd, const char *name, const ipset_host_data *data,
                                 uint8_t family, uint8_t cmd)
{
    if (!data)
        return ipset_ctrl_hash_net_port(fd, name, static_cast<const IPSET_DATA *>(nullptr), family,
                                        cmd);
    const IPSET_DATA d = to_network(*data);
    return ipset_ctrl_hash_net_port(fd, name, &d, family, cmd);
}

uint8_t ipset_ctrl_hash_ip(const char *name, const IPSET_DATA *data, uint8_t family, uint8_t cmd)
{
    const int fd = g_cli.fd;
    if (fd <= 0 || !name || !data) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    if (strnlen(name, IPSET_NAME_LEN) > kNameMax) {
        LOG_E("ipset table name is too lang!");
        return 1;
    }
    if (g_cli.use_service) return ipset_ctrl_data(fd, name, data, kFamilyV4, cmd);
    return kernel_exchange(fd, name, data, family, cmd, true);
}

uint8_t ipset_test_batch(const IPSET_TEST_ITEM *items, size_t n, uint8_t *results)
{
    if (!results) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    memset(results, 1, n);
    const int fd = g_cli.fd;
    if (fd <= 0 || (!items && n > 0)) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    const auto window = g_cli.use_service ? service_test_window : kernel_test_window;
    std::lock_guard lock(g_cli.mu);
    size_t idx[kBatchWindow];
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        if (test_item_ok(items[i])) idx[k++] = i;
        if (k == kBatchWindow || (k > 0 && i + 1 == n)) {
            window(fd, items, idx, k, results);
            k = 0;
        }
    }
    return 0;
}

uint8_t ipset_recvfrom_info(int fd, uint8_t cmd, uint32_t seq)
{
    alignas(nlmsghdr) char buf[kRecvBufSize];
    sockaddr_nl from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;

    msg.msg_namelen = sizeof from;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (cmd != IPSET_CMD_TEST) {
        if (!is_ctrl() || n > 0) return 0;
        LOG_E("recv ipset config response failed! errno : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    for (int i = 0;; i++) {
        if (n <= 0 || (msg.msg_flags & MSG_TRUNC) || msg.msg_namelen != sizeof from ||
            from.nl_pid != 0)
            return 1;
        int r = match_test_answer(buf, n, seq);
        if (r >= 0) return static_cast<uint8_t>(r);
        // Only answers to other requests: ours may still be queued.
        if (i + 1 >= kMaxSkipped) return 1;
        msg.msg_namelen = sizeof from;
        n = recvmsg(fd, &msg, 0);
    }
}

void ipset_tables_op(int fd, const char names[9][32], uint8_t op)
{
    if (!names || op < IPSET_OP_FLUSH || op > IPSET_OP_CREATE) return;
    if (g_cli.use_service)
        tables_op_service(fd, names, op);
    else
        tables_op_kernel(names, op);
}
