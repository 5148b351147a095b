// Rule acquisition: the address-list entry grammar, where each entry
// lands among the nine sets, the list rules, and what goes to acc-proxy
// for the domain and port lists. The set service and acc-proxy are
// played by fake peers on their fixed paths.
#include "acc_cfg_fakes.h"

#include "common/ipset_ctrl.h"
#include "common/role.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "ctrl/acc_cfg.h"
#include "ctrl/acc_state.h"
#include "ctrl/proxy_cfg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

const char *const kSetNames[9] = {"bt", "gt", "wt", "bu", "gu", "wu", "bp", "gp", "wp"};

// One recorded set add, in host order.
struct set_add {
    std::string name;
    uint32_t ip;
    uint8_t cidr;
    uint8_t proto;
    uint16_t port;
    bool operator==(const set_add &) const = default;
};

std::ostream &operator<<(std::ostream &os, const set_add &a)
{
    return os << a.name << " " << a.ip << "/" << int(a.cidr) << " p" << int(a.proto) << ":" << a.port;
}

class AccCfg : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        acc_set_role(ACC_ROLE_CTRL);
        ipset_set_backend(1);
        ASSERT_EQ(ipset_init(&g_ctrl_ctx.set_client_fd), 0);
        for (int i = 0; i < 9; ++i) acc_strlcpy(g_ctrl_ctx.cfg.set_names[i], kSetNames[i], 32);
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        unlink(CTRL_PROXY_FD_PATH);
        sockaddr_un a = make_unix_addr(CTRL_PROXY_FD_PATH);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), UNIX_ADDR_LEN), 0);
        g_ctrl_ctx.proxy_link_fd = fd;
    }
    void SetUp() override
    {
        sets_ = std::make_unique<fake_unix_peer>(IPSET_FD_PATH, '\0');
        proxy_ = std::make_unique<fake_unix_peer>(PROXY_FD_PATH, '0');
        ASSERT_TRUE(sets_->ok() && proxy_->ok());
    }
    // What one reply's parse gives, applied as the acceleration thread
    // does; the parse's result.
    uint8_t parse_and_apply(uint8_t (*parse)(std::string_view, acc_cfg_lists *), std::string_view text)
    {
        acc_cfg_lists lists;
        uint8_t rc = parse(text, &lists);
        if (rc == 0) {
            EXPECT_EQ(apply_acc_cfg(&g_ctrl_ctx, std::move(lists)), 0);
        }
        return rc;
    }
    std::vector<set_add> adds()
    {
        std::vector<set_add> out;
        for (const std::string &d : sets_->take()) {
            IPSET_REQ r;
            EXPECT_EQ(d.size(), sizeof r);
            memcpy(&r, d.data(), sizeof r);
            EXPECT_EQ(r.cmd, IPSET_CMD_ADD);
            out.push_back({std::string(r.name, strnlen(r.name, sizeof r.name)), ntohl(r.ip), r.cidr, r.proto,
                           ntohs(r.port)});
        }
        return out;
    }
    std::unique_ptr<fake_unix_peer> sets_, proxy_;
};

TEST_F(AccCfg, EntryGrammar)
{
    struct Case {
        const char *entry;
        bool ok;
        uint32_t address;
        uint8_t prefix, protocol;
        const char *ports;
    } cases[] = {
        {"3232235777/32:x:1:[]", true, 3232235777u, 32, 1, ""},
        {"167772160/8:x:0:[80,443]", true, 167772160u, 8, 0, "80,443"},
        {"167772160/8:x:2:[1000-1002]", true, 167772160u, 8, 2, "1000-1002"},
        {"167772160/8:any text here:2:[1]", true, 167772160u, 8, 2, "1"},
        {"1/24:x:0:  [53] trailing", true, 1, 24, 0, "53"},
        {"4294967295/32:x:1:[]", true, 4294967295u, 32, 1, ""},
        // blank after the comma: the ports field stops at "[80,"
        {"167772160/8:x:0:[80, 443]", false, 0, 0, 0, nullptr},
        {"167772160/8:x:0:80,443", false, 0, 0, 0, nullptr},
        {"167772160/8:x:0:[80", false, 0, 0, 0, nullptr},
        {"167772160/8:x:0:", false, 0, 0, 0, nullptr},
        {"167772160/8:x:0", false, 0, 0, 0, nullptr},
        {"167772160/8::0:[]", false, 0, 0, 0, nullptr},
        {"167772160:x:0:[]", false, 0, 0, 0, nullptr},
        {"/8:x:0:[]", false, 0, 0, 0, nullptr},
        {"", false, 0, 0, 0, nullptr},
        {"4294967296/32:x:1:[]", false, 0, 0, 0, nullptr},
        {"10.0.0.1/32:x:1:[]", false, 0, 0, 0, nullptr},
        {"1/33:x:1:[]", false, 0, 0, 0, nullptr},
        {"1/8:x:tcp:[]", false, 0, 0, 0, nullptr},
        // a field longer than its buffer is a format error, not an overrun
        {"0000000000000001/8:x:1:[]", false, 0, 0, 0, nullptr},
        {"1/00000008:x:1:[]", false, 0, 0, 0, nullptr},
        {"1/8:x:00000001:[]", false, 0, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        ip_entry_fields f{};
        ASSERT_EQ(split_ip_entry(c.entry, &f) == 0, c.ok) << c.entry;
        if (!c.ok) continue;
        EXPECT_EQ(f.address, c.address) << c.entry;
        EXPECT_EQ(f.prefix, c.prefix) << c.entry;
        EXPECT_EQ(f.protocol, c.protocol) << c.entry;
        EXPECT_EQ(f.ports, c.ports) << c.entry;
    }
    std::string huge_ports = "1/8:x:1:[" + std::string(5000, '1') + "]";
    ip_entry_fields f{};
    EXPECT_NE(split_ip_entry(huge_ports, &f), 0);
}

TEST_F(AccCfg, EntriesLandInTheirSets)
{
    const uint32_t net10 = 167772160u;
    struct Case {
        uint8_t list;
        const char *entry;
        std::vector<set_add> want;
    } cases[] = {
        {IP_LIST_BLACK, "3232235777/32:x:1:[]", {{"bt", 3232235777u, 32, 6, 0}}},
        {IP_LIST_GREY, "3232235777/32:x:2:[]", {{"gu", 3232235777u, 32, 17, 0}}},
        {IP_LIST_WHITE, "3232235777/32:x:0:[]", {{"wt", 3232235777u, 32, 6, 0}, {"wu", 3232235777u, 32, 17, 0}}},
        {IP_LIST_WHITE,
         "167772160/8:x:0:[80,443]",
         {{"wp", net10, 8, 6, 80}, {"wp", net10, 8, 17, 80}, {"wp", net10, 8, 6, 443}, {"wp", net10, 8, 17, 443}}},
        {IP_LIST_GREY,
         "167772160/8:x:2:[1000-1002]",
         {{"gp", net10, 8, 17, 1000}, {"gp", net10, 8, 17, 1001}, {"gp", net10, 8, 17, 1002}}},
        {IP_LIST_BLACK, "167772160/8:x:1:[5-3]", {}},
        // an out-of-range port skips the rest of the entry without failing it
        {IP_LIST_BLACK, "167772160/8:x:1:[22,70000,80]", {{"bp", net10, 8, 6, 22}}},
        {IP_LIST_BLACK, "167772160/8:x:1:[22,1-70000,80]", {{"bp", net10, 8, 6, 22}}},
        {IP_LIST_BLACK, "167772160/8:x:1:[22,x,80]", {{"bp", net10, 8, 6, 22}}},
        // an unknown protocol adds nothing
        {IP_LIST_WHITE, "167772160/8:x:3:[]", {}},
    };
    for (const Case &c : cases) {
        acc_cfg_lists lists;
        EXPECT_EQ(parse_ip_string(c.list, c.entry, &lists), 0) << c.entry;
        EXPECT_TRUE(adds().empty()) << "parsing alone wrote to the sets: " << c.entry;
        for (const acc_ip_entry &e : lists.ip_entries)
            (void)write_ip_to_ipset(&g_ctrl_ctx, e.list, e.entry, e.protocol);
        EXPECT_EQ(adds(), c.want) << c.entry;
    }
    acc_cfg_lists bad;
    EXPECT_NE(parse_ip_string(IP_LIST_WHITE, "167772160/8:x:0:[80, 443]", &bad), 0);
    EXPECT_TRUE(bad.ip_entries.empty());
}

TEST_F(AccCfg, AddressListsResult)
{
    struct Case {
        const char *name;
        const char *reply;
        uint8_t want;
        size_t adds;
    } cases[] = {
        {"all good",
         R"({"warnCode":0,"warnMsg":"","blacklist":["1/32:x:1:[]"],"greylist":["2/32:x:1:[]"],)"
         R"("whitelist":["3/32:x:1:[]"]})",
         0, 3},
        {"bad black element ends the black list only",
         R"({"warnCode":0,"warnMsg":"","blacklist":["bad","1/32:x:1:[]"],"greylist":[],)"
         R"("whitelist":["3/32:x:1:[]"]})",
         0, 1},
        {"bad grey element is the result when the white list is empty",
         R"({"warnCode":0,"warnMsg":"","blacklist":[],"greylist":["2/32:x:1:[]","bad"],"whitelist":[]})", 1,
         1},
        {"bad white element fails",
         R"({"warnCode":0,"warnMsg":"","blacklist":[],"greylist":[],"whitelist":["bad","3/32:x:1:[]"]})", 1, 0},
        {"missing element", R"({"warnCode":0,"warnMsg":"","blacklist":[null],"greylist":[],"whitelist":[]})", 27,
         0},
        {"missing list", R"({"warnCode":0,"warnMsg":"","blacklist":[],"whitelist":[]})", 27, 0},
        {"refused", R"({"warnCode":513,"warnMsg":"no such game"})", 1, 0},
        {"not json", "<html>", 26, 0},
    };
    for (const Case &c : cases) {
        acc_cfg_lists lists;
        EXPECT_EQ(parse_ip_list(c.reply, &lists), c.want) << c.name;
        EXPECT_EQ(lists.ip_entries.size(), c.adds) << c.name;
    }
    EXPECT_TRUE(adds().empty());
}

TEST_F(AccCfg, PortListsToProxy)
{
    struct Case {
        const char *name;
        const char *list;
        std::vector<std::string> want;
    } cases[] = {
        {"both protocols, udp first", R"(["27015:0"])",
         {R"({"Cmd":3,"Subcmd":4,"udp-ports":["27015"],"tcp-ports":["27015"]})"}},
        {"per protocol, text as written", R"(["80:1","3478-3480:2","0:0","x:1","9:"])",
         {R"({"Cmd":3,"Subcmd":4,"udp-ports":["3478-3480"],"tcp-ports":["80"]})"}},
        {"only zero ports send nothing", R"(["0:0","0:1"])", {}},
    };
    for (const Case &c : cases) {
        std::string reply = std::string(R"({"warnCode":0,"warnMsg":"","whitelist":)") + c.list + "}";
        acc_cfg_lists lists;
        EXPECT_EQ(parse_port_list(reply, &lists), 0) << c.name;
        EXPECT_TRUE(proxy_->take().empty()) << "parsing alone sent: " << c.name;
        if (!lists.udp_ports && !lists.tcp_ports) continue;
        EXPECT_EQ(push_port_cfg(g_ctrl_ctx.proxy_link_fd, std::move(lists.udp_ports), std::move(lists.tcp_ports)), 0);
        EXPECT_EQ(proxy_->take(), c.want) << c.name;
    }
    for (const char *bad : {R"({"warnCode":0,"warnMsg":""})", R"({"warnCode":0,"warnMsg":"","whitelist":[null]})"}) {
        acc_cfg_lists lists;
        EXPECT_EQ(parse_port_list(bad, &lists), 27) << bad;
    }
    acc_cfg_lists refused;
    EXPECT_EQ(parse_port_list(R"({"warnCode":7,"warnMsg":"x","whitelist":["1:1"]})", &refused), 1);
    EXPECT_TRUE(proxy_->take().empty());
}

TEST_F(AccCfg, DomainListsPassedUnchanged)
{
    const char *reply =
        R"({"warnCode":0,"warnMsg":"","blacklist":["1:1:a.example:0:0:[]"],"greylist":[],)"
        R"("whitelist":["1:1:game.example:1:2:[80,443]","2:0:b.c.example:0:0:[]"],)"
        R"("cdnlist":["cdn.example:1.2.3.4"],"cn2list":[]})";
    ASSERT_EQ(parse_and_apply(parse_domain_list, reply), 0);
    std::vector<std::string> got = proxy_->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], R"({"Cmd":5,"Subcmd":0,"black":["1:1:a.example:0:0:[]"],"grey":[],)"
                      R"("white":["1:1:game.example:1:2:[80,443]","2:0:b.c.example:0:0:[]"],)"
                      R"("cdn":["cdn.example:1.2.3.4"],"cn2":[]})");

    struct Case {
        const char *reply;
        uint8_t want;
    } cases[] = {
        {R"({"warnCode":0,"warnMsg":"","blacklist":[],"greylist":[],"whitelist":[],"cdnlist":[]})", 27},
        {R"({"warnCode":0,"warnMsg":"","blacklist":{},"greylist":[],"whitelist":[],"cdnlist":[],"cn2list":[]})", 27},
        {R"({"warnCode":3,"warnMsg":"down"})", 1},
        {"[]", 26},
    };
    for (const Case &c : cases) EXPECT_EQ(parse_and_apply(parse_domain_list, c.reply), c.want) << c.reply;
    EXPECT_TRUE(proxy_->take().empty());
    EXPECT_EQ(g_ctrl_ctx.acc_info.warnCode.load(), 3u);
}

}  // namespace
