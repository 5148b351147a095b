// Request handling fed with random records, replies read back from a real
// socket: every command answers in its own format or not at all, and the
// registry stays within its bounds whatever the bytes are.
#include "common/socket_info.h"
#include "ipsetd/ip_set_core.h"
#include "ipsetd/ipset_apply.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace {

class IpsetApply : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(ip_set_core_init(), 0); }
    void SetUp() override
    {
        // The service side sends by address; the peer listens on a path.
        svc_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        peer_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        unlink(PROXY_IPSET_FD_PATH);
        addr_ = make_unix_addr(PROXY_IPSET_FD_PATH);
        ASSERT_EQ(bind(peer_, reinterpret_cast<sockaddr *>(&addr_), UNIX_ADDR_LEN), 0);
        int big = 1 << 22;
        setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ASSERT_EQ(ip_set_destroy(nullptr), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(ip_set_destroy(nullptr), 0);
        close(svc_);
        close(peer_);
        unlink(PROXY_IPSET_FD_PATH);
    }
    // Length of the pending reply, -1 when there is none.
    ssize_t reply(char *buf, size_t size) { return recv(peer_, buf, size, 0); }

    int svc_ = -1, peer_ = -1;
    sockaddr_un addr_{};
};

TEST_F(IpsetApply, RandomRecordsGetWellFormedAnswers)
{
    std::mt19937 rng(7);
    const uint8_t cmds[] = {0, 1, 2, 3, 4, 5, 7, 9, 10, 11, 12, 255};
    const char *names[] = {"a", "b", "c", ""};
    static char buf[1 << 16];
    for (int i = 0; i < 30000; i++) {
        IPSET_REQ r;
        auto *raw = reinterpret_cast<uint8_t *>(&r);
        for (size_t k = 0; k < sizeof r; k++) raw[k] = static_cast<uint8_t>(rng());
        if (rng() % 4 != 0) {  // mostly a valid name, sometimes raw bytes
            memset(r.name, 0, sizeof r.name);
            strcpy(r.name, names[rng() % 4]);
        }
        r.cmd = cmds[rng() % sizeof cmds];
        if (r.cmd == IPSET_CMD_LIST && rng() % 8 != 0) r.cmd = IPSET_CMD_TEST;
        if (rng() % 2) r.type = static_cast<uint8_t>(1 + rng() % 2);
        if (rng() % 2) r.proto = rng() % 2 ? 6 : 17;
        if (rng() % 2) r.cidr = static_cast<uint8_t>(rng() % 34);
        const uint8_t cmd = r.cmd;
        ipset_apply_proc(&r, &addr_, svc_);

        ssize_t n = reply(buf, sizeof buf);
        SCOPED_TRACE(i);
        switch (cmd) {
        case IPSET_CMD_CREATE:
        case IPSET_CMD_DESTROY:
        case IPSET_CMD_ADD: {
            ASSERT_EQ(n, 4);
            uint32_t code;
            memcpy(&code, buf, 4);
            EXPECT_LE(code, 14u);
            break;
        }
        case IPSET_CMD_TEST:
            ASSERT_EQ(n, 1);
            EXPECT_TRUE(buf[0] == 0 || buf[0] == 1 || buf[0] == 12 || buf[0] == 14);
            break;
        case IPSET_CMD_LIST:
            ASSERT_TRUE(n == 4 || (n > 0 && buf[0] == '{')) << n;
            break;
        default:
            ASSERT_EQ(n, -1) << "command " << int{cmd} << " answered";
        }
        ASSERT_LE(ip_set_count(), 4);
    }
    // Whatever happened, the sets still answer consistently.
    ASSERT_EQ(ip_set_destroy(nullptr), 0);
    ASSERT_EQ(ip_set_create(1, "a", 65536), 0);
    ASSERT_EQ(ip_set_add("a", 6, 0x0a000000, 8, 0), 0);
    EXPECT_EQ(ip_set_test("a", 6, 0x0a0a0a0a, 32, 0), 0);
}

}  // namespace
