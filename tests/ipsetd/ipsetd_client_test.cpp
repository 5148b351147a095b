// The real set client against the real acc-ipsetd, in both client roles.
#include "common/ipset_ctrl.h"
#include "common/role.h"
#include "common/socket_info.h"
#include "tests/common/test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr uint8_t TCP = 6, UDP = 17, V4 = 2;

class IpsetdClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        pid_ = test_util::start_ipsetd(ACC_IPSETD_BIN, "/tmp/ipsetd_client_test.json",
                                       "/tmp/ipsetd_client_test.log");
        ASSERT_GT(pid_, 0) << "acc-ipsetd did not start";
        ipset_set_backend(1);
        acc_set_role(ACC_ROLE_CTRL);
        ASSERT_EQ(ipset_init(&ctrl_fd_), 0);
        acc_set_role(ACC_ROLE_PROXY);
        ASSERT_EQ(ipset_init(&proxy_fd_), 0);
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            int status = 0;
            EXPECT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "acc-ipsetd exited";
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        if (ctrl_fd_ > 0) close(ctrl_fd_);
        if (proxy_fd_ > 0) close(proxy_fd_);
    }

    // acc-ctrl hands host order, acc-proxy network order.
    static ipset_host_data host_entry(const char *ip, uint8_t cidr, uint8_t proto, uint16_t port)
    {
        in_addr a{};
        inet_pton(AF_INET, ip, &a);
        return ipset_host_data{ntohl(a.s_addr), cidr, proto, port};
    }
    static IPSET_DATA net_entry(const char *ip, uint8_t cidr, uint8_t proto, uint16_t port)
    {
        in_addr a{};
        inet_pton(AF_INET, ip, &a);
        return IPSET_DATA{a.s_addr, cidr, proto, htons(port)};
    }
    uint8_t ctrl(const char *set, ipset_host_data d, uint8_t cmd)
    {
        acc_set_role(ACC_ROLE_CTRL);
        return ipset_ctrl_hash_net_port(ctrl_fd_, set, &d, V4, cmd);
    }
    uint8_t proxy(const char *set, IPSET_DATA d, uint8_t cmd)
    {
        acc_set_role(ACC_ROLE_PROXY);
        return ipset_ctrl_hash_net_port(proxy_fd_, set, &d, V4, cmd);
    }
    uint8_t proxy_ip(const char *set, IPSET_DATA d)
    {
        acc_set_role(ACC_ROLE_PROXY);
        return ipset_ctrl_hash_ip(set, &d, V4, IPSET_CMD_TEST);
    }

    pid_t pid_ = -1;
    int ctrl_fd_ = -1, proxy_fd_ = -1;
};

TEST_F(IpsetdClient, ControllerFillsAndProxyTests)
{
    acc_set_role(ACC_ROLE_CTRL);
    IPSET_DATA none{};
    ASSERT_EQ(ipset_ctrl_data(ctrl_fd_, "ucIpWNetT", &none, V4, IPSET_CMD_CREATE), 0);
    ASSERT_EQ(ctrl("ucIpWNetT", host_entry("10.0.0.0", 8, TCP, 0), IPSET_CMD_ADD), 0);
    ASSERT_EQ(ctrl("ucIpWNetT", host_entry("10.1.0.0", 16, TCP, 0), IPSET_CMD_ADD), 0);

    struct {
        const char *ip;
        uint8_t proto, in_set;
    } cases[] = {
        {"10.2.3.4", TCP, 1}, {"10.1.2.3", TCP, 1}, {"10.2.3.4", UDP, 0}, {"11.0.0.1", TCP, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(proxy("ucIpWNetT", net_entry(c.ip, 32, c.proto, 0), IPSET_CMD_TEST),
                  c.in_set ? 0 : 1);
        EXPECT_EQ(proxy_ip("ucIpWNetT", net_entry(c.ip, 32, c.proto, 0)), c.in_set ? 0 : 1);
    }

    acc_set_role(ACC_ROLE_CTRL);
    ASSERT_EQ(ipset_ctrl_data(ctrl_fd_, "ucIpWNetT", &none, V4, IPSET_CMD_DESTROY), 0);
    EXPECT_EQ(proxy("ucIpWNetT", net_entry("10.2.3.4", 32, TCP, 0), IPSET_CMD_TEST), 1);
}

TEST_F(IpsetdClient, ProxyRoundOnANetPortSet)
{
    acc_set_role(ACC_ROLE_PROXY);
    IPSET_DATA create = net_entry("0.0.0.0", 0, UDP, 80);  // the port selects hash:net,port
    ASSERT_EQ(ipset_ctrl_data(proxy_fd_, "ucIpGNetP", &create, V4, IPSET_CMD_CREATE), 0);
    // A second create is refused (code 7), which the proxy reads as failure.
    EXPECT_EQ(ipset_ctrl_data(proxy_fd_, "ucIpGNetP", &create, V4, IPSET_CMD_CREATE), 1);
    ASSERT_EQ(proxy("ucIpGNetP", net_entry("1.2.3.4", 32, UDP, 3074), IPSET_CMD_ADD), 0);
    ASSERT_EQ(proxy("ucIpGNetP", net_entry("1.2.3.4", 32, UDP, 3074), IPSET_CMD_ADD), 0);
    ASSERT_EQ(ctrl("ucIpGNetP", host_entry("5.6.0.0", 16, TCP, 443), IPSET_CMD_ADD), 0);

    struct {
        const char *ip;
        uint8_t proto;
        uint16_t port;
        uint8_t rc;
    } cases[] = {
        {"1.2.3.4", UDP, 3074, 0}, {"1.2.3.4", UDP, 3075, 1}, {"1.2.3.4", TCP, 3074, 1},
        {"5.6.7.8", TCP, 443, 0},  {"5.7.0.1", TCP, 443, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(proxy("ucIpGNetP", net_entry(c.ip, 32, c.proto, c.port), IPSET_CMD_TEST), c.rc);
    }
    // The same tests and one on a missing set as a batch: the single answers.
    std::vector<IPSET_TEST_ITEM> items;
    std::vector<uint8_t> want;
    for (const auto &c : cases) {
        items.push_back({"ucIpGNetP", net_entry(c.ip, 32, c.proto, c.port), V4, false});
        want.push_back(c.rc);
    }
    items.push_back({"missing", net_entry("1.2.3.4", 32, UDP, 3074), V4, false});
    want.push_back(1);
    std::vector<uint8_t> got(items.size(), 9);
    acc_set_role(ACC_ROLE_PROXY);
    ASSERT_EQ(ipset_test_batch(items.data(), items.size(), got.data()), 0);
    EXPECT_EQ(got, want);
    acc_set_role(ACC_ROLE_PROXY);
    ASSERT_EQ(ipset_ctrl_data(proxy_fd_, "ucIpGNetP", &create, V4, IPSET_CMD_DESTROY), 0);
    EXPECT_EQ(proxy("ucIpGNetP", net_entry("1.2.3.4", 32, UDP, 3074), IPSET_CMD_TEST), 1);
    EXPECT_EQ(proxy("ucIpGNetP", net_entry("1.2.3.4", 32, UDP, 3074), IPSET_CMD_ADD), 1);
}

TEST_F(IpsetdClient, ControllerSessionSetsThroughTablesOp)
{
    const char names[9][32] = {"ucIpBNetT", "ucIpGNetT", "ucIpWNetT", "ucIpBNetU", "ucIpGNetU",
                               "ucIpWNetU", "ucIpBNetP", "ucIpGNetP", "ucIpWNetP"};
    acc_set_role(ACC_ROLE_CTRL);
    ipset_tables_op(ctrl_fd_, names, IPSET_OP_CREATE);
    ASSERT_EQ(proxy("ucIpBNetU", net_entry("9.9.9.9", 32, UDP, 0), IPSET_CMD_ADD), 0);
    ASSERT_EQ(proxy("ucIpWNetP", net_entry("9.9.9.9", 32, UDP, 53), IPSET_CMD_ADD), 0);
    EXPECT_EQ(proxy("ucIpWNetP", net_entry("9.9.9.9", 32, UDP, 53), IPSET_CMD_TEST), 0);
    EXPECT_EQ(proxy("ucIpWNetP", net_entry("9.9.9.9", 32, UDP, 54), IPSET_CMD_TEST), 1);
    acc_set_role(ACC_ROLE_CTRL);
    ipset_tables_op(ctrl_fd_, names, IPSET_OP_FLUSH);  // removes them at the service
    EXPECT_EQ(proxy("ucIpBNetU", net_entry("9.9.9.9", 32, UDP, 0), IPSET_CMD_ADD), 1);
    acc_set_role(ACC_ROLE_CTRL);
    ipset_tables_op(ctrl_fd_, names, IPSET_OP_CREATE);
    EXPECT_EQ(proxy("ucIpBNetU", net_entry("9.9.9.9", 32, UDP, 0), IPSET_CMD_TEST), 1);
    EXPECT_EQ(proxy("ucIpBNetU", net_entry("9.9.9.9", 32, UDP, 0), IPSET_CMD_ADD), 0);
}

}  // namespace
