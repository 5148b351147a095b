// The device table: code conversions, the detection hook's merge rules,
// the record file and the ARP listing's selection.
#include "common/c_owner.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/device_fingerprints.h"
#include "ctrl/device_type.h"
#include "log_capture.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        open_test_log();
        ASSERT_EQ(device_fingerprints_init(), 0);
        clear_device_table();
        path_ = "/tmp/device_test_" + std::to_string(getpid()) + ".json";
        snprintf(g_ctrl_ctx.cfg.device_info, sizeof(g_ctrl_ctx.cfg.device_info), "%s", path_.c_str());
        snprintf(g_ctrl_ctx.cfg.route_mac, sizeof(g_ctrl_ctx.cfg.route_mac), "%s", "00:11:22:aa:bb:cc");
        unlink(path_.c_str());
    }
    void TearDown() override { unlink(path_.c_str()); }
    std::string path_;
};

TEST(DeviceCodes, TypeToCodeAndBack)
{
    struct {
        uint32_t type;
        uint8_t code;
    } to_code[] = {{0x1, 1}, {0x2, 2}, {0x4, 8}, {0x6, 2}, {0x8, 3}, {0x10, 4}, {0x20, 5}, {0x40, 6},
                   {0x80, 6}, {0x100, 6}, {0x1C0, 6}, {0x200, 7}, {0xFFE0, 99}, {0, 0}, {0x3, 0},
                   {0xC0, 0}, {0x3C0, 0}, {0x9, 0}};
    for (auto &c : to_code) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(device_type_to_code(c.type), c.code);
    }
    struct {
        int64_t code;
        bool ok;
        uint32_t type;
    } to_type[] = {{1, true, 0x1}, {2, true, 0x2}, {3, true, 0x8}, {4, true, 0x10}, {8, true, 0x4},
                   {99, true, 0xFFE0}, {5, false, 0}, {6, false, 0}, {7, false, 0}, {0, false, 0},
                   {257, false, 0}};
    for (auto &c : to_type) {
        SCOPED_TRACE(c.code);
        uint32_t t = 0;
        EXPECT_EQ(device_code_to_type(c.code, &t), c.ok);
        if (c.ok) {
            EXPECT_EQ(t, c.type);
        }
    }
}

struct step {
    uint16_t app;            // nDPI application protocol (master 0 unless DHCP/HTTP)
    const char *user_agent;  // HTTP flow when set
    uint8_t dhcp_type;       // DHCP flow when non-zero
    const char *opt60;
};

struct merge_case {
    const char *name;
    uint8_t mac[6];
    std::vector<step> steps;
    uint32_t type;
    uint8_t from;
};

void feed(const uint8_t mac[6], const step &s)
{
    dhcp_info_t d{};
    device_evidence ev{};
    ev.src_mac = mac;
    ev.app_protocol = s.app;
    if (s.dhcp_type) {
        ev.master_protocol = 18;
        d.msg_type = s.dhcp_type;
        snprintf(d.options, sizeof(d.options), "53,61,50,60,55,255");
        snprintf(d.option55, sizeof(d.option55), "1,3,6");
        snprintf(d.option60, sizeof(d.option60), "%s", s.opt60 ? s.opt60 : "");
        ev.dhcp = &d;
    }
    if (s.user_agent) {
        ev.master_protocol = 7;
        ev.user_agent = s.user_agent;
    }
    device_type_detection(ev);
}

TEST_F(DeviceTest, DetectionMergesStrongAndWeakEvidence)
{
    merge_case cases[] = {
        {"Xbox prefix is not changed by a Windows User-Agent",
         {0x00, 0x12, 0x5A, 1, 2, 3},
         {{0, nullptr, 0, nullptr}, {0, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 0, nullptr}},
         0x8,
         0x8},
        {"PlayStation prefix refined to PS5 by option 60",
         {0x00, 0xD9, 0xD1, 1, 2, 3},
         {{0, nullptr, 0, nullptr}, {0, nullptr, 3, "PS5"}},
         0x4,
         0xA},
        {"a disjoint DHCP result replaces the prefix result",
         {0xFC, 0x0F, 0xE6, 1, 2, 3},
         {{0, nullptr, 1, "MSFT 5.0"}},
         0x1,
         0x2},
        {"protocol 231 on an unknown device, then narrowed by a User-Agent",
         {0x02, 0x00, 0x00, 0, 0, 7},
         {{231, nullptr, 0, nullptr}, {0, "Mozilla/5.0 (PlayStation; PlayStation 5/2.26)", 0, nullptr}},
         0x4,
         0x14},
        {"a User-Agent never contradicts a protocol result",
         {0x02, 0x00, 0x00, 0, 0, 8},
         {{173, nullptr, 0, nullptr}, {0, "Mozilla/5.0 (iPhone; CPU iPhone OS 13_2 like Mac OS X)", 0, nullptr}},
         0x10,
         0x4},
        {"nothing known leaves an entry without type",
         {0x02, 0x00, 0x00, 0, 0, 9},
         {{0, nullptr, 0, nullptr}},
         0,
         0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const step &s : c.steps) feed(c.mac, s);
        char mac[18];
        snprintf(mac, sizeof(mac), "%02X:%02X:%02X:%02X:%02X:%02X", c.mac[0], c.mac[1], c.mac[2], c.mac[3],
                 c.mac[4], c.mac[5]);
        device_info_t e{};
        ASSERT_TRUE(get_device_entry(mac, &e));
        EXPECT_EQ(uint32_t{e.type}, c.type);
        EXPECT_EQ(uint8_t{e.fromFlag}, c.from);
        FINGERPRINTS_INFO fp;
        EXPECT_TRUE(get_fingerprint_record(mac, &fp));
    }
}

TEST_F(DeviceTest, RouterItselfIsNeverClassified)
{
    const uint8_t router[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    feed(router, {0, nullptr, 1, "MSFT 5.0"});
    device_info_t e{};
    EXPECT_FALSE(get_device_entry("00:11:22:AA:BB:CC", &e));
    FINGERPRINTS_INFO fp;
    EXPECT_FALSE(get_fingerprint_record("00:11:22:AA:BB:CC", &fp));
}

TEST_F(DeviceTest, RecordFileRoundTripAndUserSettingIsFrozen)
{
    {
        std::ofstream out(path_);
        out << R"({"devList":[
            {"devMac":"FC:0F:E6:00:00:01","devType":1,"fromFlag":1},
            {"devMac":"aa:bb:cc:00:00:02","devType":32,"fromFlag":2},
            {"devMac":"AA:BB:CC:00:00:03","devType":32},
            {"devMac":"AA:BB:CC:00:00:04","devType":8,"fromFlag":8}]})";
    }
    load_device_record();
    device_info_t e{};
    ASSERT_TRUE(get_device_entry("FC:0F:E6:00:00:01", &e));
    EXPECT_EQ(uint32_t{e.type}, 1u);
    EXPECT_TRUE(get_device_entry("aa:bb:cc:00:00:02", &e));  // kept as written
    EXPECT_FALSE(get_device_entry("AA:BB:CC:00:00:03", &e));  // no fromFlag: skipped
    EXPECT_TRUE(get_device_entry("AA:BB:CC:00:00:04", &e));

    // the user's choice survives a PlayStation prefix and a PS5 DHCP request
    const uint8_t ps[6] = {0xFC, 0x0F, 0xE6, 0, 0, 1};
    feed(ps, {231, nullptr, 3, "PS5"});
    ASSERT_TRUE(get_device_entry("FC:0F:E6:00:00:01", &e));
    EXPECT_EQ(uint32_t{e.type}, 1u);
    EXPECT_EQ(uint8_t{e.fromFlag}, 1u);

    // the uppercase form of the lowercase entry is a new device; its
    // detection rewrites the file in table order, pretty-printed
    const uint8_t other[6] = {0xAA, 0xBB, 0xCC, 0, 0, 2};
    feed(other, {0, nullptr, 1, "MSFT 5.0"});
    flush_device_record();
    std::string text = slurp(path_);
    EXPECT_EQ(text.find("{\n  \"devList\":["), 0u) << text;
    size_t a = text.find("AA:BB:CC:00:00:02"), b = text.find("AA:BB:CC:00:00:04"), c = text.find("FC:0F:E6"),
           d = text.find("aa:bb:cc:00:00:02");
    ASSERT_NE(a, std::string::npos);
    EXPECT_TRUE(a < b && b < c && c < d) << text;
    EXPECT_NE(text.find("\"devMac\":\"AA:BB:CC:00:00:02\",\n      \"devType\":1,\n      \"fromFlag\":2"),
              std::string::npos)
        << text;
}

TEST_F(DeviceTest, ManyChangesInAScanWriteTheRecordFileOnce)
{
    flush_device_record();  // whatever an earlier case left stale
    const uint64_t w0 = device_record_write_count();
    constexpr int kDevices = 300;
    for (int i = 0; i < kDevices; ++i) {
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x01, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        feed(mac, {231, nullptr, 0, nullptr});
        feed(mac, {0, nullptr, 1, "MSFT 5.0"});  // a second change of the same entry
    }
    EXPECT_EQ(device_record_write_count(), w0);
    EXPECT_NE(access(path_.c_str(), F_OK), 0) << "written before the scan";

    flush_device_record();
    EXPECT_EQ(device_record_write_count(), w0 + 1);
    flush_device_record();  // nothing changed since
    const uint8_t known[6] = {0x02, 0x00, 0x00, 0x01, 0x00, 0x05};
    feed(known, {0, nullptr, 1, "MSFT 5.0"});  // the same evidence again changes nothing
    flush_device_record();
    EXPECT_EQ(device_record_write_count(), w0 + 1);
    EXPECT_NE(access((path_ + ".tmp").c_str(), F_OK), 0);

    // the file holds exactly the table, and loads back into it
    json_ptr root(json_object_from_file(path_.c_str()));
    json_object *list = nullptr;
    ASSERT_TRUE(root && json_object_object_get_ex(root.get(), "devList", &list));
    ASSERT_EQ(json_object_array_length(list), size_t{kDevices});
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object *item = json_object_array_get_idx(list, i), *jm, *jt, *jf;
        ASSERT_TRUE(json_object_object_get_ex(item, "devMac", &jm) && json_object_object_get_ex(item, "devType", &jt) &&
                    json_object_object_get_ex(item, "fromFlag", &jf));
        device_info_t e{};
        ASSERT_TRUE(get_device_entry(json_object_get_string(jm), &e)) << json_object_get_string(jm);
        EXPECT_EQ(json_object_get_int64(jt), int64_t{e.type});
        EXPECT_EQ(json_object_get_int64(jf), int64_t{e.fromFlag});
    }
    clear_device_table();
    load_device_record();
    device_info_t e{};
    ASSERT_TRUE(get_device_entry("02:00:00:01:01:2B", &e));
    EXPECT_EQ(uint32_t{e.type}, 0x1u);
    EXPECT_EQ(uint8_t{e.fromFlag}, 0x2u);
}

TEST_F(DeviceTest, BrokenRecordFilesLoadNothing)
{
    const char *texts[] = {"", "{", "[1,2]", R"({"devices":[]})", R"({"devList":7})",
                           R"({"devList":[null, 3, {"devMac":5,"devType":"x","fromFlag":[]}]})"};
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        clear_device_table();
        std::ofstream(path_) << t;
        load_device_record();  // must not crash; odd values load as best they can
    }
    clear_device_table();
    std::ofstream(path_) << R"({"devices":[]})";
    load_device_record();
    EXPECT_NE(read_test_log().find("[device record] devList is not exist!"), std::string::npos);
}

TEST(ArpTable, SelectsCompleteEntriesOnTheLanInterface)
{
    open_test_log();
    const char *text =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.1.20     0x1         0x2         00:12:5a:01:02:03     *        br-lan\n"
        "192.168.1.21     0x1         0x0         00:12:5a:01:02:04     *        br-lan\n"
        "192.168.1.22     0x1         0x6         fc:0f:e6:01:02:05     *        br-lan\n"
        "10.0.0.2         0x1         0x2         02:00:00:00:00:01     *        eth0\n"
        "192.168.1.23     0x1         0x2\n"
        "\n"
        "192.168.1.24     0x1         0x2         02:00:00:00:00:02     *        br-lan2\n";
    std::vector<arp_entry> got = parse_arp_table(text, "br-lan", "[dev]");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ip, "192.168.1.20");
    EXPECT_EQ(got[0].mac, "00:12:5A:01:02:03");
    EXPECT_EQ(got[1].ip, "192.168.1.22");
    EXPECT_EQ(got[1].mac, "FC:0F:E6:01:02:05");
    EXPECT_NE(read_test_log().find("[dev] get dev information failed, num : 3."), std::string::npos);
}

}  // namespace
