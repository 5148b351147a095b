/*
 * Tests the ipset client over two backends: a service reached by Unix datagrams, played here by a
 * thread that records requests and gives scripted answers, and the kernel, checked against real
 * sets made with the ipset tool. A client test opens the socket for a role and backend, makes
 * single, batch or table calls, then compares results with the recorded requests, the log or the
 * set listing. The netlink message builder is checked without a socket. A membership test answers
 * 0 for a hit and 1 for a miss or failure. Role, backend, log file and socket paths are shared, so
 * these tests cannot run side by side.
 */
#include "common/ipset_ctrl.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/role.h"
#include "common/socket_info.h"
#include "tests/common/test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

using test_util::sh;

namespace {

const std::string kLog = "/tmp/ipset_ctrl_test.log";

using bytes = std::vector<uint8_t>;

// The code keeps the machine's byte order: on a little-endian host code4(5) is the bytes 5, 0, 0,
// 0.
bytes code4(uint32_t code)
{
    bytes b(4);
    memcpy(b.data(), &code, 4);
    return b;
}

// Builds an entry in network order, the form the proxy role passes. inet_addr already returns
// network order, so only the port needs swapping.
IPSET_DATA entry(const char *ip, uint8_t cidr, uint8_t proto, uint16_t port)
{
    return IPSET_DATA{inet_addr(ip), cidr, proto, htons(port)};
}

// acc-ctrl hands its entries in host order.
ipset_host_data host_order(IPSET_DATA d)
{
    return ipset_host_data{ntohl(d.ip), d.cidr, d.proto, ntohs(d.port)};
}

// Shared fixture that lets a test look only at log text written since the last mark. The log file
// grows across tests, so log_start_ keeps its size at the mark and new_log returns what follows.
// SetUp sets the first mark; a test that checks several cases can mark again between them.
class LoggedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This runs once for each test suite built on the fixture, but the static's initialiser
        // runs only the first time, so the logger is set up once per process.
        static bool once = [] { return elog_init_cfg(kLog.c_str()) == 0; }();
        ASSERT_TRUE(once);
        log_set_filter_level(ELOG_LVL_VERBOSE);
    }
    void SetUp() override { mark_log(); }
    void mark_log() { log_start_ = test_util::read_file(kLog).size(); }
    // substr throws when the start lies beyond the end, so the log file must not shrink after a
    // mark.
    std::string new_log() const { return test_util::read_file(kLog).substr(log_start_); }
    bool logged(const std::string &s) const { return new_log().find(s) != std::string::npos; }

    // Opens the client socket for a role and backend; closed after the test.
    void open_client(acc_role role, uint8_t service)
    {
        // Role and backend are process-wide settings that have to be in place before ipset_init
        // opens the socket; the wire test below shows the client sending from a different path for
        // each role. Backend 1 is the service and 0 the kernel.
        acc_set_role(role);
        ipset_set_backend(service);
        int fd = -1;
        ASSERT_EQ(ipset_init(&fd), 0);
        client_.reset(fd);
    }
    // The role outlives the fixture, so it is put back for the next test. The backend is not,
    // which works because each client test chooses its own through open_client.
    void TearDown() override { acc_set_role(ACC_ROLE_PROXY); }

    size_t log_start_ = 0;
    unique_fd client_;
};

// ---------------------------------------------------------------------
// Service backend against a stand-in for acc-ipsetd.

struct received {
    bytes data;  // one request record
    std::string from;
    size_t dgram;  // which datagram carried it
};

// A datagram server on the service's path, running on its own thread. Each request record is
// stored before it is answered, so once a client call returns with an answer, requests() already
// holds that record. The responder runs on the service thread without the lock held, and nth is
// the record's index over the whole life of the object, not within one datagram.
class fake_service {
public:
    // The datagrams answering one request, in order.
    using responder = std::function<std::vector<bytes>(const IPSET_REQ &req, size_t nth)>;

    // A socket file left at the path would make bind fail, so it is removed first. The thread
    // starts last: by then the socket is bound and a client may send as soon as the constructor
    // returns.
    explicit fake_service(responder r) : respond_(std::move(r))
    {
        unlink(IPSET_FD_PATH);
        sock_.reset(socket(AF_UNIX, SOCK_DGRAM, 0));
        sockaddr_un a = make_unix_addr(IPSET_FD_PATH);
        if (bind(sock_.get(), reinterpret_cast<sockaddr *>(&a), UNIX_ADDR_LEN) != 0) abort();
        stop_.reset(eventfd(0, 0));
        thread_ = std::thread([this] { run(); });
    }
    ~fake_service()
    {
        // The poll in run() has no time-out, so this write is what wakes it. The join must follow,
        // and must finish before the descriptors and the request list are destroyed. Removing the
        // path afterwards makes later sends fail instead of reaching a dead socket file.
        uint64_t one = 1;
        if (write(stop_.get(), &one, sizeof one) != sizeof one) abort();
        thread_.join();
        unlink(IPSET_FD_PATH);
    }
    std::vector<received> requests()
    {
        // The result is a copy, so a caller can walk it while the service thread keeps appending.
        std::lock_guard l(mu_);
        return got_;
    }
    // An answer nobody asked for, as a late reply would be.
    void send_to(const char *path, const bytes &b)
    {
        // The message leaves from the service's own socket, so the sender's address looks right
        // and the client has to reject it for another reason than its source.
        sockaddr_un to = make_unix_addr(path);
        (void)!sendto(sock_.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to),
                      UNIX_ADDR_LEN);
    }

private:
    void run()
    {
        for (;;) {
            pollfd p[2] = {{sock_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            // A signal can interrupt poll, in which case the wait simply starts again.
            if (poll(p, 2, -1) < 0) continue;
            // Stop is looked at before the request socket, so a request still queued at shutdown
            // is dropped.
            if (p[1].revents) return;
            uint8_t buf[IPSET_SERVICE_READ_MAX];
            sockaddr_un from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(sock_.get(), buf, sizeof buf, 0,
                                 reinterpret_cast<sockaddr *>(&from), &flen);
            if (n < 0) continue;
            // A test batch is answered by the first byte of each record's
            // answer, up to the first record left unanswered.
            const size_t k = ipset_test_batch_len(buf, static_cast<size_t>(n));
            bytes joined;
            bool short_reply = false;
            // When k is 0 the datagram is not a batch; the loop still runs once and takes all n
            // bytes as one record. With k = 2 it runs twice, on sizeof(IPSET_REQ) bytes each time.
            for (size_t r = 0; r < std::max<size_t>(k, 1); r++) {
                const uint8_t *rec = buf + r * sizeof(IPSET_REQ);
                const size_t len = k > 0 ? sizeof(IPSET_REQ) : static_cast<size_t>(n);
                size_t nth;
                {
                    std::lock_guard l(mu_);
                    got_.push_back({bytes(rec, rec + len), from.sun_path, dgrams_});
                    nth = got_.size() - 1;
                }
                // Copying avoids reading a struct from an unaligned buffer position, and a
                // datagram shorter than the struct leaves the remaining fields zero.
                IPSET_REQ req{};
                memcpy(&req, rec, std::min(sizeof req, len));
                const std::vector<bytes> answer = respond_(req, nth);
                // A single request gets each returned element as its own datagram. An empty list
                // therefore means silence, while a list with one empty element sends an empty
                // datagram.
                if (k == 0) {
                    for (const auto &a : answer) reply(from, flen, a);
                    continue;
                }
                // The flag stays set for the rest of the datagram, so the joined reply is always a
                // prefix of the answers: 0, none, 0 gives one byte, not two. The records after the
                // gap are still stored and still passed to the responder.
                if (answer.empty() || answer[0].empty()) short_reply = true;
                if (!short_reply) joined.push_back(answer[0][0]);
            }
            if (!joined.empty()) reply(from, flen, joined);
            // Raised only after all records of the datagram are stored, so they share one number.
            dgrams_++;
        }
    }
    void reply(const sockaddr_un &to, socklen_t len, const bytes &b)
    {
        (void)!sendto(sock_.get(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                      len);
    }

    responder respond_;
    unique_fd sock_, stop_;
    // Stays empty until the constructor body assigns it, so the members declared after it already
    // exist when the thread starts using them.
    std::thread thread_;
    std::mutex mu_;
    std::vector<received> got_;
    size_t dgrams_ = 0;  // service thread only
};

class ServiceClient : public LoggedTest {};

TEST_F(ServiceClient, RequestRecordOnTheWire)
{
    // "ipWNetP", add, family 2, type 2 (port given), /24, TCP, port 443, 1.2.3.4
    bytes want(43, 0);
    // The name takes a zero-filled field of 32 bytes and the 11 tail bytes follow at offset 32,
    // which makes 43. The port is in network order: 443 is 0x01BB, high byte first.
    memcpy(want.data(), "ipWNetP", 7);
    const uint8_t tail[] = {9, 2, 2, 24, 6, 0x01, 0xBB, 1, 2, 3, 4};
    memcpy(want.data() + 32, tail, sizeof tail);

    // Both roles must put the same bytes on the wire although the controller passes host order, so
    // its address and port have to be converted on the way. Only the path the request comes from
    // differs.
    struct Case {
        acc_role role;
        bool host_order;
        const char *from;
    } cases[] = {{ACC_ROLE_PROXY, false, PROXY_IPSET_FD_PATH},
                 {ACC_ROLE_CTRL, true, CTRL_IPSET_FD_PATH}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        fake_service svc([](const IPSET_REQ &, size_t) { return std::vector<bytes>{code4(0)}; });
        open_client(c.role, 1);
        IPSET_DATA d = entry("1.2.3.4", 24, 6, 443);
        const ipset_host_data h = host_order(d);
        EXPECT_EQ(c.host_order
                      ? ipset_ctrl_hash_net_port(client_.get(), "ipWNetP", &h, 2, IPSET_CMD_ADD)
                      : ipset_ctrl_hash_net_port(client_.get(), "ipWNetP", &d, 2, IPSET_CMD_ADD),
                  0);
        auto got = svc.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, want);
        EXPECT_EQ(got[0].from, c.from);
        // Closes this case's socket before the next case opens one. open_client alone would hold
        // both for a moment, because it replaces the old descriptor only after ipset_init has
        // returned.
        client_.reset();
    }
}

TEST_F(ServiceClient, ReplyMeaningDependsOnTheDaemon)
{
    // The same refusal code, 5, gives 1 for the proxy and 0 for the controller. For a proxy test
    // the single reply byte decides the result, and an empty datagram counts as a miss.
    struct Case {
        const char *what;
        acc_role role;
        uint8_t cmd;
        bytes reply;
        uint8_t want;
    } cases[] = {
        {"proxy add done", ACC_ROLE_PROXY, IPSET_CMD_ADD, code4(0), 0},
        {"proxy add refused", ACC_ROLE_PROXY, IPSET_CMD_ADD, code4(5), 1},
        {"ctrl add refused reads as done", ACC_ROLE_CTRL, IPSET_CMD_ADD, code4(5), 0},
        {"proxy test hit", ACC_ROLE_PROXY, IPSET_CMD_TEST, {0}, 0},
        {"proxy test miss", ACC_ROLE_PROXY, IPSET_CMD_TEST, {1}, 1},
        {"proxy empty reply", ACC_ROLE_PROXY, IPSET_CMD_TEST, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_service svc([&](const IPSET_REQ &, size_t) { return std::vector<bytes>{c.reply}; });
        open_client(c.role, 1);
        IPSET_DATA d = entry("9.9.9.9", 32, 17, 0);
        const ipset_host_data h = host_order(d);
        EXPECT_EQ(c.role == ACC_ROLE_CTRL
                      ? ipset_ctrl_hash_net_port(client_.get(), "ipGNetU", &h, 2, c.cmd)
                      : ipset_ctrl_hash_net_port(client_.get(), "ipGNetU", &d, 2, c.cmd),
                  c.want);
        // The address-only call must read the same reply in the same way, so it is checked with
        // the same entry and expected value.
        if (c.role == ACC_ROLE_PROXY) {
            EXPECT_EQ(ipset_ctrl_hash_ip("ipGNetU", &d, 2, c.cmd), c.want);
        }
        client_.reset();
    }
}

TEST_F(ServiceClient, BadEntriesAreRefusedBeforeSending)
{
    // The name field holds 32 bytes with its terminator, so 31 characters is the longest name
    // accepted and 32 the shortest refused.
    const std::string n31(31, 'n'), n32(32, 'n');
    struct Case {
        std::string name;
        uint8_t proto;
        uint8_t want;
        const char *message;  // nullptr: sent
    } cases[] = {
        {"ipBNetT", 1, 1, "ipset data's protocol is error!"},
        {n32, 6, 1, "ipset table name is too lang!"},
        {n31, 6, 0, nullptr},
    };
    fake_service svc([](const IPSET_REQ &, size_t) { return std::vector<bytes>{code4(0)}; });
    open_client(ACC_ROLE_PROXY, 1);
    size_t sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mark_log();
        IPSET_DATA d = entry("8.8.8.8", 32, c.proto, 0);
        // The descriptor passed is 0, yet the accepted request arrives at the service, so under
        // the proxy role the client uses the socket from ipset_init and not this argument.
        EXPECT_EQ(ipset_ctrl_hash_net_port(0, c.name.c_str(), &d, 2, IPSET_CMD_TEST), c.want);
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << new_log();
        } else {
            sent++;
        }
        // The count runs 0, 0, 1 over the three cases. Checking it inside the loop ties a wrongly
        // sent request to the case that caused it.
        ASSERT_EQ(svc.requests().size(), sent);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(svc.requests()[0].data.data()), 32),
              n31 + '\0');
    mark_log();
    // The name is too long as well, yet the null message must be logged, so the null check cannot
    // sit behind the length check.
    EXPECT_EQ(ipset_ctrl_hash_ip(n32.c_str(), nullptr, 2, IPSET_CMD_TEST), 1);
    EXPECT_TRUE(logged("the argument point is NULL!"));
}

TEST_F(ServiceClient, NoServiceMeansFailure)
{
    // With no socket at the path sendto fails at once, so the call reports failure without waiting
    // for a reply.
    unlink(IPSET_FD_PATH);
    open_client(ACC_ROLE_PROXY, 1);
    IPSET_DATA d = entry("8.8.8.8", 32, 6, 0);
    EXPECT_EQ(ipset_ctrl_hash_ip("ipBNetT", &d, 2, IPSET_CMD_TEST), 1);
    EXPECT_TRUE(logged("sendto failed! errno : ")) << new_log();
}

// The silent exchange waits out the 10-second time-out. Its answer,
// arriving late, must not be taken as the next exchange's.
TEST_F(ServiceClient, SilentServiceTimesOutAndLateAnswerIsDropped)
{
    // Request 0 meets silence; each later request is answered with the byte 0, a hit.
    fake_service svc([](const IPSET_REQ &, size_t nth) {
        return nth == 0 ? std::vector<bytes>{} : std::vector<bytes>{{0}};
    });
    open_client(ACC_ROLE_PROXY, 1);
    IPSET_DATA d = entry("7.7.7.7", 32, 6, 0);
    EXPECT_EQ(ipset_ctrl_hash_ip("ipWNetT", &d, 2, IPSET_CMD_TEST), 1);
    // Error 11 is EAGAIN on Linux, which is what a receive time-out reports.
    EXPECT_TRUE(logged("read data failed! errno : 11")) << new_log();
    // The late answer says miss and the real one that follows says hit, so the result 0 shows
    // which of them was taken.
    svc.send_to(PROXY_IPSET_FD_PATH, {1});
    EXPECT_EQ(ipset_ctrl_hash_ip("ipWNetT", &d, 2, IPSET_CMD_TEST), 0);
}

// Any local process can send to the client's path; only the service's
// own answer counts.
TEST_F(ServiceClient, AnswersFromOtherSendersAreIgnored)
{
    unique_fd intruder(socket(AF_UNIX, SOCK_DGRAM, 0));
    sockaddr_un ia = make_unix_addr("/tmp/intruder");
    ASSERT_EQ(bind(intruder.get(), reinterpret_cast<sockaddr *>(&ia), UNIX_ADDR_LEN), 0);
    // The foreign answer is sent before the responder returns, so it is queued ahead of the real
    // one. It claims a hit and the service says miss: a client that took the first datagram to
    // arrive would return 0 here.
    fake_service svc([&](const IPSET_REQ &, size_t) {
        sockaddr_un to = make_unix_addr(PROXY_IPSET_FD_PATH);
        const uint8_t yes = 0;
        (void)!sendto(intruder.get(), &yes, 1, 0, reinterpret_cast<sockaddr *>(&to),
                      UNIX_ADDR_LEN);
        return std::vector<bytes>{{1}};
    });
    open_client(ACC_ROLE_PROXY, 1);
    IPSET_DATA d = entry("6.6.6.6", 32, 6, 0);
    EXPECT_EQ(ipset_ctrl_hash_ip("ipWNetT", &d, 2, IPSET_CMD_TEST), 1);
}

// The proxy's flow threads share the client socket.
TEST_F(ServiceClient, ConcurrentExchangesEachGetTheirOwnAnswer)
{
    // In the set when the last address byte is even.
    fake_service svc([](const IPSET_REQ &req, size_t) {
        return std::vector<bytes>{{static_cast<uint8_t>(ntohl(req.ip) & 1)}};
    });
    open_client(ACC_ROLE_PROXY, 1);
    constexpr int kThreads = 8, kEach = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([t, &wrong] {
            for (int i = 0; i < kEach; i++) {
                // The third address byte is the thread number and the last is (i + t) % 256. At
                // the same i, neighbouring threads ask for addresses of opposite parity, so an
                // answer handed to the wrong thread is likely to show up as wrong.
                uint32_t host = (10u << 24) | (static_cast<uint32_t>(t) << 8) |
                                static_cast<uint32_t>(i + t) % 256;
                IPSET_DATA d{htonl(host), 32, 6, 0};
                if (ipset_ctrl_hash_ip("ipWNetT", &d, 2, IPSET_CMD_TEST) != (host & 1)) wrong++;
            }
        });
    for (auto &th : ts) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // 8 threads with 200 calls each must leave exactly 1600 records, so no request was lost or
    // sent twice.
    EXPECT_EQ(svc.requests().size(), size_t{kThreads * kEach});
}

// A batch stand-in answer: in the set when the last address byte is even.
std::vector<bytes> even_is_member(const IPSET_REQ &req, size_t)
{
    return {{static_cast<uint8_t>(ntohl(req.ip) & 1)}};
}

IPSET_TEST_ITEM item(const char *name, const char *ip, uint8_t proto, bool addr_only)
{
    // Prefix 32, port 443 and family 2 are the same for each item, so cases differ only in the
    // parts passed in.
    return {name, entry(ip, 32, proto, 443), 2, addr_only};
}

// Answers are taken in request order and each lands on its own item;
// refused items are not sent; more items than go out at once still get
// their own answers.
TEST_F(ServiceClient, BatchAnswersLandOnTheirItems)
{
    const std::string n32(32, 'n');
    // Twelve items with two refused leave ten to send, eight in the first datagram and two in the
    // second. The refused items sit between accepted ones, so answers stored by their place on the
    // wire would land wrongly: s3 is the third record sent but the fourth item.
    struct Case {
        IPSET_TEST_ITEM it;
        uint8_t want;
        bool sent;
    } cases[] = {
        {item("s0", "1.0.0.2", 6, false), 0, true},
        {item("s1", "1.0.0.3", 17, true), 1, true},
        {item("s2", "1.0.0.5", 1, false), 1, false},  // protocol refused
        {item("s3", "1.0.0.4", 1, true), 0, true},    // address only: no protocol check
        {item(n32.c_str(), "1.0.0.6", 6, false), 1, false},
        {item("s5", "1.0.0.7", 6, false), 1, true},
        {item("s6", "1.0.0.8", 6, true), 0, true},
        {item("s7", "1.0.0.9", 6, false), 1, true},
        {item("s8", "1.0.0.10", 17, false), 0, true},
        {item("s9", "1.0.0.12", 6, true), 0, true},
        {item("s10", "1.0.0.13", 6, false), 1, true},
        {item("s11", "1.0.0.14", 17, false), 0, true},
    };
    fake_service svc(even_is_member);
    open_client(ACC_ROLE_PROXY, 1);
    std::vector<IPSET_TEST_ITEM> items;
    std::vector<std::string> want_sent;
    for (const auto &c : cases) {
        items.push_back(c.it);
        if (c.sent) want_sent.push_back(c.it.name);
    }
    // 0xee is neither a hit nor a miss, so an item the batch leaves unwritten fails the
    // comparison.
    std::vector<uint8_t> got(items.size(), 0xee);
    ASSERT_EQ(ipset_test_batch(items.data(), items.size(), got.data()), 0);
    for (size_t i = 0; i < items.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i], cases[i].want);
    }
    std::vector<std::string> sent;
    std::vector<size_t> dgram;
    for (const auto &r : svc.requests()) {
        sent.emplace_back(reinterpret_cast<const char *>(r.data.data()));
        dgram.push_back(r.dgram);
    }
    EXPECT_EQ(sent, want_sent);
    // Eight tests to a datagram.
    EXPECT_EQ(dgram, (std::vector<size_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
    EXPECT_TRUE(logged("ipset data's protocol is error!"));
    EXPECT_TRUE(logged("ipset table name is too lang!"));
    // Each request on the wire is the single call's.
    IPSET_DATA d = cases[0].it.data;
    ASSERT_EQ(ipset_ctrl_hash_net_port(0, "s0", &d, 2, IPSET_CMD_TEST), 0);
    auto all = svc.requests();
    // The first record is s0 as the batch sent it and the last is the same entry from the single
    // call, so the whole records must match byte for byte.
    EXPECT_EQ(all.front().data, all.back().data);
}

// The service answers only the first test of a batch, and answers
// nobody asked for arrive later: the batch reads the unanswered tests
// as misses, and the strays must not be taken as answers to the
// exchanges that follow.
TEST_F(ServiceClient, BatchTimeoutLeavesNothingForTheNextExchange)
{
    // Records 0 to 2 are the first batch. Only record 0 is answered, which makes a reply of one
    // byte for three tests; from record 3 on, answers follow the address again.
    fake_service svc([](const IPSET_REQ &req, size_t nth) {
        if (nth == 0) return std::vector<bytes>{{0}};
        if (nth < 3) return std::vector<bytes>{};
        return even_is_member(req, nth);
    });
    open_client(ACC_ROLE_PROXY, 1);
    const IPSET_TEST_ITEM first[] = {item("a", "2.0.0.2", 6, false), item("b", "2.0.0.4", 6, true),
                                     item("c", "2.0.0.6", 6, true)};
    uint8_t got[3];
    ASSERT_EQ(ipset_test_batch(first, 3, got), 0);
    // The addresses of b and c are even and would be hits if answered, so the two ones come from
    // the missing answers. The batch as a whole still returns 0.
    EXPECT_EQ(bytes(got, got + 3), (bytes{0, 1, 1}));
    EXPECT_TRUE(logged("ipset test reply holds 1 of 3 answers.")) << new_log();
    // Both strays claim a hit, while the three tests that follow use odd addresses and expect
    // misses. A stray taken as an answer would therefore change a result.
    svc.send_to(PROXY_IPSET_FD_PATH, {0});
    svc.send_to(PROXY_IPSET_FD_PATH, {0});
    const IPSET_TEST_ITEM next[] = {item("a", "2.0.0.3", 6, false), item("b", "2.0.0.5", 6, true)};
    ASSERT_EQ(ipset_test_batch(next, 2, got), 0);
    EXPECT_EQ(bytes(got, got + 2), (bytes{1, 1}));
    IPSET_DATA d = entry("2.0.0.7", 32, 6, 0);
    EXPECT_EQ(ipset_ctrl_hash_ip("a", &d, 2, IPSET_CMD_TEST), 1);
}

// A restarted service (a new socket on the same path) is reached again
// by the next exchange, batch or single; no service at all is a miss.
TEST_F(ServiceClient, ServiceRestartAndAbsence)
{
    open_client(ACC_ROLE_PROXY, 1);
    const IPSET_TEST_ITEM its[] = {item("r", "3.0.0.2", 6, false), item("r", "3.0.0.3", 6, true)};
    IPSET_DATA hit = entry("3.0.0.4", 32, 6, 0);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // The service is built and destroyed within each round while the client stays open, so the
        // second round must reach a new socket through the old client.
        fake_service svc(even_is_member);
        uint8_t got[2] = {9, 9};
        ASSERT_EQ(ipset_test_batch(its, 2, got), 0);
        EXPECT_EQ(bytes(got, got + 2), (bytes{0, 1}));
        EXPECT_EQ(ipset_ctrl_hash_ip("r", &hit, 2, IPSET_CMD_TEST), 0);
    }
    mark_log();
    // The array starts out as hits, so the ones checked below prove that the batch wrote misses
    // after the failed send. The failure shows in the answers and the log, not in the return
    // value, which stays 0.
    uint8_t got[2] = {0, 0};
    ASSERT_EQ(ipset_test_batch(its, 2, got), 0);
    EXPECT_EQ(bytes(got, got + 2), (bytes{1, 1}));
    EXPECT_TRUE(logged("sendto failed! errno : ")) << new_log();
    EXPECT_EQ(ipset_ctrl_hash_ip("r", &hit, 2, IPSET_CMD_TEST), 1);
}

// Batches and single tests from several threads on the shared socket.
TEST_F(ServiceClient, ConcurrentBatchesEachGetTheirOwnAnswers)
{
    fake_service svc(even_is_member);
    open_client(ACC_ROLE_PROXY, 1);
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; t++)
        ts.emplace_back([t, &wrong] {
            for (int i = 0; i < 100; i++) {
                IPSET_TEST_ITEM its[6];
                for (uint32_t k = 0; k < 6; k++) {
                    // Since 7 is odd, k * 7 changes parity from one item to the next and the
                    // expected answers alternate within a batch. Answers shifted by one place
                    // would therefore all be wrong.
                    const uint32_t host = (10u << 24) | (static_cast<uint32_t>(t) << 8) |
                                          ((static_cast<uint32_t>(i) + k * 7 + t) % 256);
                    its[k] = {"w", {htonl(host), 32, 6, 0}, 2, k % 2 == 0};
                }
                uint8_t got[6];
                if (ipset_test_batch(its, 6, got) != 0) wrong++;
                for (size_t k = 0; k < 6; k++)
                    if (got[k] != (ntohl(its[k].data.ip) & 1)) wrong++;
                // A single test follows each batch, so both kinds of exchange compete for the same
                // socket.
                IPSET_DATA d = its[1].data;
                if (ipset_ctrl_hash_ip("w", &d, 2, IPSET_CMD_TEST) != (ntohl(d.ip) & 1)) wrong++;
            }
        });
    for (auto &th : ts) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ServiceClient, BatchMissingArguments)
{
    open_client(ACC_ROLE_PROXY, 1);
    uint8_t got[2] = {0, 0};
    // Without items the call fails, but the count still says how many answers to fill. Both turn
    // from hit to miss, so a caller that overlooks the return value does not see a hit.
    EXPECT_EQ(ipset_test_batch(nullptr, 2, got), 1);
    EXPECT_EQ(bytes(got, got + 2), (bytes{1, 1}));
    const IPSET_TEST_ITEM its[] = {item("x", "4.0.0.2", 6, false)};
    // There is no array to mark here, so the return value and the log carry the failure.
    EXPECT_EQ(ipset_test_batch(its, 1, nullptr), 1);
    EXPECT_TRUE(logged("the argument point is NULL!"));
}

// Set names indexed 3 x protocol (T, U, P) + list (black, grey, white).
const char kNames[9][32] = {"ipBNetT", "ipGNetT", "ipWNetT", "ipBNetU", "ipGNetU",
                            "ipWNetU", "ipBNetP", "ipGNetP", "ipWNetP"};

TEST_F(ServiceClient, TablesOpSendsDestroyOrCreatePerSet)
{
    fake_service svc([](const IPSET_REQ &, size_t) { return std::vector<bytes>{code4(0)}; });
    open_client(ACC_ROLE_CTRL, 1);
    // The T and U sets of each list go first as a pair, then the three P sets: entries 0, 3, 1, 4,
    // 2, 5, 6, 7, 8 of kNames. This puts the six hash:net sets ahead of the three hash:net,port
    // ones, which the type check below relies on.
    const std::vector<std::string> order = {"ipBNetT", "ipBNetU", "ipGNetT", "ipGNetU", "ipWNetT",
                                            "ipWNetU", "ipBNetP", "ipGNetP", "ipWNetP"};
    // Through the service a flush goes out as the destroy command, the same as a destroy.
    // Operation 7 is unknown and must send nothing.
    struct Case {
        uint8_t op;
        uint8_t cmd;  // 0: nothing sent
    } cases[] = {{IPSET_OP_CREATE, IPSET_CMD_CREATE},
                 {IPSET_OP_FLUSH, IPSET_CMD_DESTROY},
                 {IPSET_OP_DESTROY, IPSET_CMD_DESTROY},
                 {7, 0}};
    // requests() returns everything since the service started, so seen marks where the records of
    // the current case begin.
    size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        ipset_tables_op(client_.get(), kNames, c.op);
        auto got = svc.requests();
        ASSERT_EQ(got.size() - seen, c.cmd ? 9u : 0u);
        for (size_t i = 0; c.cmd && i < 9; i++) {
            IPSET_REQ r;
            ASSERT_EQ(got[seen + i].data.size(), sizeof r);
            memcpy(&r, got[seen + i].data.data(), sizeof r);
            EXPECT_EQ(std::string(r.name), order[i]);
            EXPECT_EQ(r.cmd, c.cmd);
            EXPECT_EQ(r.family, 2);
            EXPECT_EQ(r.type, i < 6 ? IPSET_TYPE_HASH_NET : IPSET_TYPE_HASH_NET_PORT);
        }
        seen = got.size();
    }
}

// ---------------------------------------------------------------------
// Netlink request builder.

struct attr {
    // One netlink attribute with its header taken apart. The type keeps its flag bits, so
    // comparing two attributes also compares the flags.
    uint16_t type;
    bytes payload;
    bool operator==(const attr &) const = default;
};

// Splits a run of netlink attributes. Each has a 2-byte length that counts the 4-byte header, a
// 2-byte type, the payload, and padding up to a multiple of 4: length 5 keeps one payload byte and
// moves on by 8. A length below 4 or past the end stops the walk and returns what was read so far.
// A nested attribute comes back as raw payload, to be parsed by another call.
std::vector<attr> parse_attrs(const uint8_t *p, size_t len)
{
    std::vector<attr> out;
    while (len >= 4) {
        uint16_t alen, type;
        memcpy(&alen, p, 2);
        memcpy(&type, p + 2, 2);
        if (alen < 4 || alen > len) break;
        out.push_back({type, bytes(p + 4, p + alen)});
        size_t step = (alen + 3u) & ~3u;
        // The step includes padding that the last attribute may lack, so it can exceed what is
        // left. Leaving here keeps the unsigned len from wrapping around.
        if (step >= len) break;
        p += step;
        len -= step;
    }
    return out;
}

// Netlink keeps two flags in the top bits of the type field. A nested attribute of type 7 is
// 0x8007, which appears as 7, 0x80 in little-endian bytes.
constexpr uint16_t kNested = 0x8000, kNetOrder = 0x4000;

TEST(IpsetBuilder, FullRequestBytes)
{
    // The total is 16 + 4 + 8 + 8 + 40 = 76, or 0x4c. The data attribute counts its header and its
    // padded members: 4 + 12 + 8 + 8 + 8 = 40, or 0x28. A single attribute's length leaves padding
    // out, so the name has 4 + 3 = 7 although it takes 8 bytes. Header fields are in machine
    // order, little-endian here; address and port are in network order.
    const uint8_t want[] = {
        0x4c, 0, 0, 0, 0x09, 0x06, 0x05, 0x02, 7, 0, 0, 0, 0, 0, 0, 0,  // nlmsghdr
        2, 0, 0, 0,                                                      // nfgenmsg
        5, 0, 1, 0, 6, 0, 0, 0,                                          // protocol 6
        7, 0, 2, 0, 't', 'n', 0, 0,                                      // set name
        0x28, 0, 7, 0x80,                                                // data
        0x0c, 0, 1, 0x80, 8, 0, 1, 0x40, 10, 1, 0, 0,                    //   address
        5, 0, 3, 0, 16, 0, 0, 0,                                         //   prefix
        6, 0, 4, 0x40, 0, 80, 0, 0,                                      //   port
        5, 0, 7, 0, 6, 0, 0, 0,                                          //   protocol
    };
    alignas(4) uint8_t buf[IPSET_NLMSG_BUF_SIZE];
    IPSET_DATA d = entry("10.1.0.0", 16, 6, 80);
    size_t n = ipset_build_nlmsg(buf, sizeof buf, "tn", &d, 2, IPSET_CMD_ADD, 7, false);
    ASSERT_EQ(n, sizeof want);
    EXPECT_EQ(bytes(buf, buf + n), bytes(want, want + sizeof want));
}

TEST(IpsetBuilder, DataAttributeVariants)
{
    const bytes v4 = {10, 1, 2, 3};
    // Family 10 expects the IPv4 address in mapped form: ten zero bytes, two of 0xff, then the
    // four address bytes. The inner attribute then has length 4 + 16 = 20 and type 2 instead of 1.
    const bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
    const attr ip4{1 | kNested, {8, 0, 1 | 0, 0x40, 10, 1, 2, 3}};
    const attr ip6{1 | kNested, [&] {
                       bytes b = {20, 0, 2, 0x40};
                       b.insert(b.end(), mapped.begin(), mapped.end());
                       return b;
                   }()};
    const attr cidr{3, {32}}, port{4 | kNetOrder, {0x1f, 0x90}}, proto{7, {17}};
    // A zero address, prefix or port is left out of the message, not sent as zero, and port 0
    // takes the protocol with it. Address only drops all but the address; when that is zero too,
    // the data attribute is still present but empty.
    struct Case {
        const char *what;
        const char *ip;
        uint8_t cidr;
        uint16_t port;
        uint8_t family;
        bool addr_only;
        std::vector<attr> want;
    } cases[] = {
        {"full", "10.1.2.3", 32, 8080, 2, false, {ip4, cidr, port, proto}},
        {"ip 0 has no address", "0.0.0.0", 32, 8080, 2, false, {cidr, port, proto}},
        {"no port, no protocol", "10.1.2.3", 32, 0, 2, false, {ip4, cidr}},
        {"no prefix", "10.1.2.3", 0, 8080, 2, false, {ip4, port, proto}},
        {"address only", "10.1.2.3", 32, 8080, 2, true, {ip4}},
        {"address only, ip 0", "0.0.0.0", 32, 8080, 2, true, {}},
        {"family 10", "10.1.2.3", 32, 8080, 10, false, {ip6, cidr, port, proto}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        alignas(4) uint8_t buf[IPSET_NLMSG_BUF_SIZE];
        IPSET_DATA d = entry(c.ip, c.cidr, 17, c.port);
        size_t n = ipset_build_nlmsg(buf, sizeof buf, "ipGNetU", &d, c.family, IPSET_CMD_TEST,
                                     0x10000001, c.addr_only);
        // The message header of 16 bytes and the family header of 4 come before the attributes, so
        // parsing starts at 20. The sequence number sits at offset 8 of the first.
        ASSERT_GT(n, 20u);
        uint32_t seq;
        memcpy(&seq, buf + 8, 4);
        EXPECT_EQ(seq, 0x10000001u);
        auto top = parse_attrs(buf + 20, n - 20);
        ASSERT_EQ(top.size(), 3u);
        EXPECT_EQ(top[0], (attr{1, {6}}));
        EXPECT_EQ(top[1], (attr{2, {'i', 'p', 'G', 'N', 'e', 't', 'U', 0}}));
        ASSERT_EQ(top[2].type, 7 | kNested);
        EXPECT_EQ(parse_attrs(top[2].payload.data(), top[2].payload.size()), c.want);
    }
    IPSET_DATA d = entry("1.1.1.1", 32, 6, 0);
    alignas(4) uint8_t buf[IPSET_NLMSG_BUF_SIZE];
    // A name of 32 characters leaves no room for its terminator, so the builder returns 0 and
    // there is no message to send.
    EXPECT_EQ(ipset_build_nlmsg(buf, sizeof buf, std::string(32, 'n').c_str(), &d, 2, 9, 1, false),
              0u);
}

// ---------------------------------------------------------------------
// Kernel backend against the real ipset facility of the sandbox.

class KernelClient : public LoggedTest {
protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        sh("ipset create tn hash:net; ipset create tp hash:net,port; "
           "ipset create " + kName31 + " hash:net 2>&1");
    }
    void TearDown() override
    {
        sh("ipset destroy 2>&1");
        LoggedTest::TearDown();
    }
    static std::string members(const std::string &set)
    {
        std::string out = sh("ipset list " + set + " 2>&1");
        size_t at = out.find("Members:\n");
        // Skips the nine characters of the marker and returns the member lines. When the marker is
        // missing, the tool's output comes back in angle brackets, so an error cannot pass for an
        // empty set.
        return at == std::string::npos ? "<" + out + ">" : out.substr(at + 9);
    }

    const std::string kName31 = std::string(31, 's');
};

TEST_F(KernelClient, AddAndTestThroughTheProxyClient)
{
    open_client(ACC_ROLE_PROXY, 0);
    IPSET_DATA net = entry("10.1.0.0", 16, 6, 0);
    IPSET_DATA np = entry("1.2.3.0", 24, 6, 80);
    EXPECT_EQ(ipset_ctrl_hash_net_port(0, "tn", &net, 2, IPSET_CMD_ADD), 0);
    EXPECT_EQ(ipset_ctrl_hash_net_port(0, "tp", &np, 2, IPSET_CMD_ADD), 0);
    EXPECT_EQ(members("tn"), "10.1.0.0/16\n");
    EXPECT_EQ(members("tp"), "1.2.3.0/24,tcp:80\n");

    struct Case {
        const char *what;
        const char *set;
        IPSET_DATA d;
        bool addr_only;
        uint8_t want;
    } cases[] = {
        {"net hit", "tn", entry("10.1.200.3", 32, 6, 0), true, 0},
        {"net miss", "tn", entry("10.2.0.1", 32, 6, 0), true, 1},
        {"net,port hit", "tp", entry("1.2.3.4", 32, 6, 80), false, 0},
        {"net,port other port", "tp", entry("1.2.3.4", 32, 6, 81), false, 1},
        {"net,port other protocol", "tp", entry("1.2.3.4", 32, 17, 80), false, 1},
        {"no such set", "nosuch", entry("1.2.3.4", 32, 6, 80), false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t r = c.addr_only ? ipset_ctrl_hash_ip(c.set, &c.d, 2, IPSET_CMD_TEST)
                                : ipset_ctrl_hash_net_port(0, c.set, &c.d, 2, IPSET_CMD_TEST);
        EXPECT_EQ(r, c.want);
    }
}

TEST_F(KernelClient, ControllerConvertsHostOrder)
{
    open_client(ACC_ROLE_CTRL, 0);
    ipset_host_data d = host_order(entry("5.6.7.0", 24, 17, 443));
    EXPECT_EQ(ipset_ctrl_hash_net_port(client_.get(), "tp", &d, 2, IPSET_CMD_ADD), 0);
    EXPECT_EQ(members("tp"), "5.6.7.0/24,udp:443\n");
    ipset_host_data hit = host_order(entry("5.6.7.9", 32, 17, 443));
    ipset_host_data miss = host_order(entry("5.6.8.9", 32, 17, 443));
    EXPECT_EQ(ipset_ctrl_hash_net_port(client_.get(), "tp", &hit, 2, IPSET_CMD_TEST), 0);
    EXPECT_EQ(ipset_ctrl_hash_net_port(client_.get(), "tp", &miss, 2, IPSET_CMD_TEST), 1);
}

TEST_F(KernelClient, NameLengthAndProtocolChecks)
{
    open_client(ACC_ROLE_PROXY, 0);
    IPSET_DATA d = entry("3.3.3.0", 24, 6, 0);
    EXPECT_EQ(ipset_ctrl_hash_net_port(0, kName31.c_str(), &d, 2, IPSET_CMD_ADD), 0);
    EXPECT_EQ(members(kName31), "3.3.3.0/24\n");

    IPSET_DATA icmp = entry("3.3.3.1", 32, 1, 0);
    EXPECT_EQ(ipset_ctrl_hash_net_port(0, kName31.c_str(), &icmp, 2, IPSET_CMD_TEST), 1);
    EXPECT_TRUE(logged("ipset data's protocol is error!"));
    const std::string n32 = kName31 + "s";
    EXPECT_EQ(ipset_ctrl_hash_ip(n32.c_str(), &d, 2, IPSET_CMD_TEST), 1);
    EXPECT_TRUE(logged("ipset table name is too lang!"));
}

TEST_F(KernelClient, ConcurrentTestsEachGetTheirOwnAnswer)
{
    open_client(ACC_ROLE_PROXY, 0);
    IPSET_DATA net = entry("10.0.0.0", 9, 6, 0);  // 10.0.0.0 - 10.127.255.255
    ASSERT_EQ(ipset_ctrl_hash_net_port(0, "tn", &net, 2, IPSET_CMD_ADD), 0);
    constexpr int kThreads = 8, kEach = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([t, &wrong] {
            for (int i = 0; i < kEach; i++) {
                bool in = (i + t) % 2 == 0;
                // The /9 covers second address bytes 0 to 127, so 0 is inside the set and 128 just
                // outside. At the same i, neighbouring threads expect opposite answers, which
                // helps a mixed-up reply show.
                uint32_t host = (10u << 24) | ((in ? 0u : 128u) << 16) | static_cast<uint32_t>(i);
                IPSET_DATA d{htonl(host), 32, 6, 0};
                if (ipset_ctrl_hash_ip("tn", &d, 2, IPSET_CMD_TEST) != (in ? 0 : 1)) wrong++;
            }
        });
    for (auto &th : ts) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// One send carries all requests; answers are matched by sequence
// number, whatever the order of hits, misses and errors.
TEST_F(KernelClient, BatchMatchesTheSingleTests)
{
    open_client(ACC_ROLE_PROXY, 0);
    IPSET_DATA net = entry("10.1.0.0", 16, 6, 0);
    IPSET_DATA np = entry("1.2.3.0", 24, 6, 80);
    ASSERT_EQ(ipset_ctrl_hash_net_port(0, "tn", &net, 2, IPSET_CMD_ADD), 0);
    ASSERT_EQ(ipset_ctrl_hash_net_port(0, "tp", &np, 2, IPSET_CMD_ADD), 0);
    const std::string n32 = kName31 + "s";
    struct Case {
        IPSET_TEST_ITEM it;
        uint8_t want;
    } cases[] = {
        {{"tp", entry("1.2.3.4", 32, 6, 81), 2, false}, 1},
        {{"tn", entry("10.1.200.3", 32, 6, 0), 2, true}, 0},
        {{"nosuch", entry("1.2.3.4", 32, 6, 80), 2, false}, 1},
        {{"tp", entry("1.2.3.4", 32, 6, 80), 2, false}, 0},
        {{"tp", entry("1.2.3.4", 32, 1, 80), 2, false}, 1},  // refused
        {{"tn", entry("10.2.0.1", 32, 6, 0), 2, true}, 1},
        {{"tp", entry("1.2.3.4", 32, 17, 80), 2, false}, 1},
        {{n32.c_str(), entry("10.1.0.1", 32, 6, 0), 2, true}, 1},  // refused
        {{"tn", entry("10.1.0.1", 32, 17, 443), 2, true}, 0},
        {{"tp", entry("1.2.3.200", 32, 6, 80), 2, false}, 0},
        {{"tn", entry("10.0.255.255", 32, 6, 0), 2, true}, 1},
    };
    std::vector<IPSET_TEST_ITEM> items;
    for (const auto &c : cases) items.push_back(c.it);
    // The rounds share one socket, so a reply left unread by one round could be met by the next.
    for (int round = 0; round < 3; round++) {
        std::vector<uint8_t> got(items.size(), 0xee);
        ASSERT_EQ(ipset_test_batch(items.data(), items.size(), got.data()), 0);
        for (size_t i = 0; i < items.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i], cases[i].want);
        }
    }
}

TEST_F(KernelClient, ConcurrentBatchesEachGetTheirOwnAnswers)
{
    open_client(ACC_ROLE_PROXY, 0);
    IPSET_DATA net = entry("10.0.0.0", 9, 6, 0);  // 10.0.0.0 - 10.127.255.255
    ASSERT_EQ(ipset_ctrl_hash_net_port(0, "tn", &net, 2, IPSET_CMD_ADD), 0);
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; t++)
        ts.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; i++) {
                IPSET_TEST_ITEM its[6];
                bool in[6];
                for (int k = 0; k < 6; k++) {
                    // Six consecutive values hold two multiples of 3, so each batch has two hits
                    // three places apart: with i + t = 1 they are items 2 and 5. The low part i *
                    // 6 + k reaches at most 1199, so it never spills into the byte that decides
                    // membership.
                    in[k] = (i + k + t) % 3 == 0;
                    const uint32_t host = (10u << 24) | ((in[k] ? 0u : 128u) << 16) |
                                          static_cast<uint32_t>(i * 6 + k);
                    its[k] = {"tn", {htonl(host), 32, 6, 0}, 2, true};
                }
                uint8_t got[6];
                if (ipset_test_batch(its, 6, got) != 0) wrong++;
                for (int k = 0; k < 6; k++)
                    if (got[k] != (in[k] ? 0 : 1)) wrong++;
                if (ipset_ctrl_hash_ip("tn", &its[0].data, 2, IPSET_CMD_TEST) != (in[0] ? 0 : 1))
                    wrong++;
            }
        });
    for (auto &th : ts) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(KernelClient, TablesOpCreatesFlushesAndDestroysTheNineSets)
{
    // The sets made by SetUp go first, so that the listing can be compared with exactly the nine
    // names.
    sh("ipset destroy 2>&1");
    open_client(ACC_ROLE_CTRL, 0);
    auto listed = [] {
        std::vector<std::string> v;
        std::string out = sh("ipset list -n");
        for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
            v.push_back(out.substr(pos, nl - pos));
        std::sort(v.begin(), v.end());
        return v;
    };
    std::vector<std::string> nine(std::begin(kNames), std::end(kNames));
    std::sort(nine.begin(), nine.end());

    ipset_tables_op(client_.get(), kNames, IPSET_OP_CREATE);
    EXPECT_EQ(listed(), nine);
    std::string hdr = sh("ipset list -t ipWNetP");
    EXPECT_NE(hdr.find("Type: hash:net,port"), std::string::npos) << hdr;
    EXPECT_NE(hdr.find("hashsize 1024 maxelem 131072"), std::string::npos) << hdr;
    // The newline in the search text keeps hash:net from also matching hash:net,port.
    EXPECT_NE(sh("ipset list -t ipGNetU").find("Type: hash:net\n"), std::string::npos);

    ipset_host_data d = host_order(entry("4.4.4.0", 24, 6, 0));
    ASSERT_EQ(ipset_ctrl_hash_net_port(client_.get(), "ipBNetT", &d, 2, IPSET_CMD_ADD), 0);
    ASSERT_EQ(members("ipBNetT"), "4.4.4.0/24\n");
    ipset_tables_op(client_.get(), kNames, IPSET_OP_CREATE);  // -exist: kept as is
    EXPECT_EQ(members("ipBNetT"), "4.4.4.0/24\n");
    // With the kernel backend a flush empties the sets and keeps them, unlike the destroy command
    // it becomes through the service.
    ipset_tables_op(client_.get(), kNames, IPSET_OP_FLUSH);
    EXPECT_EQ(listed(), nine);
    EXPECT_EQ(members("ipBNetT"), "");
    ipset_tables_op(client_.get(), kNames, IPSET_OP_DESTROY);
    EXPECT_EQ(listed(), std::vector<std::string>{});
}

// Names come from a configuration file: they must reach the tool as
// one argument, and an empty name must not mean "every set".
TEST_F(KernelClient, TablesOpTakesNamesLiterally)
{
    sh("ipset destroy 2>&1; ipset create other hash:net");
    open_client(ACC_ROLE_CTRL, 0);
    char names[9][32];
    memcpy(names, kNames, sizeof names);
    // If this name passed through a shell, the part after the semicolon would run and create the
    // file checked for below.
    snprintf(names[0], sizeof names[0], "x;touch /tmp/pwned");
    names[1][0] = '\0';
    // A leading dash could make the tool read the name as an option.
    snprintf(names[2], sizeof names[2], "-exist");
    ipset_tables_op(client_.get(), names, IPSET_OP_CREATE);
    ipset_tables_op(client_.get(), names, IPSET_OP_FLUSH);
    ipset_tables_op(client_.get(), names, IPSET_OP_DESTROY);
    struct stat st;
    EXPECT_NE(stat("/tmp/pwned", &st), 0);
    // The set called other is not among the names passed in. Finding it alone at the end shows
    // that the empty name did not widen the destroy to all sets, and that nothing created here was
    // left behind.
    EXPECT_EQ(sh("ipset list -n"), "other\n");
}

}  // namespace
