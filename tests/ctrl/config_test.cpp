#include "ctrl/config.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char *kGood = R"({
  "version": "1.0.0.1", "built-in": false, "log": "/tmp/ctrl.log",
  "route-mac": "00:11:22:33:44:55", "httpd-port": 8080, "httpd-svr": "127.0.0.1",
  "net-device": "br-lan", "user-info": "/tmp/user.json", "device-info": "/tmp/dev.json",
  "game-info": "/tmp/game.json", "upgrade-shell": "/tmp/up.sh",
  "product-vendor": "vendor", "product-model": "model", "product-version": "fw-1",
  "routeList": {"ipWNetT": "wt", "ipGNetT": "gt", "ipBNetT": "bt", "ipWNetU": "wu",
                "ipGNetU": "gu", "ipBNetU": "bu", "ipWNetP": "wp", "ipGNetP": "gp",
                "ipBNetP": "bp"}
})";

// The good file with one key changed (value null: removed) at the top
// level or inside routeList.
std::string variant(const char *key, const char *json_value, bool in_routes = false)
{
    json_object *root = json_tokener_parse(kGood);
    json_object *target = root;
    if (in_routes) json_object_object_get_ex(root, "routeList", &target);
    if (json_value)
        json_object_object_add(target, key, json_tokener_parse(json_value));
    else
        json_object_object_del(target, key);
    std::string text = json_object_to_json_string(root);
    json_object_put(root);
    return text;
}

std::string write_file(const std::string &text)
{
    std::string path = "/tmp/ctrl_cfg_test.json";
    FILE *fp = fopen(path.c_str(), "w");
    fputs(text.c_str(), fp);
    fclose(fp);
    return path;
}

uint8_t load(const std::string &text, base_cfg *cfg, std::string *out)
{
    std::string path = write_file(text);
    testing::internal::CaptureStdout();
    uint8_t rc = get_base_cfg_info(path.c_str(), cfg);
    fflush(stdout);
    *out = testing::internal::GetCapturedStdout();
    return rc;
}

std::string s31(char c) { return "\"" + std::string(31, c) + "\""; }
std::string s32(char c) { return "\"" + std::string(32, c) + "\""; }
std::string s128() { return "\"/" + std::string(127, 'p') + "\""; }

// The text after "[ERROR] [line:N] [get_base_cfg_info] ", or "" when the
// prefix is not there.
std::string strip_prefix(const std::string &out)
{
    const std::string head = "[ERROR] [line:", func = "] [get_base_cfg_info] ";
    if (out.compare(0, head.size(), head) != 0) return "";
    size_t p = head.size();
    while (p < out.size() && isdigit(static_cast<unsigned char>(out[p]))) ++p;
    if (p == head.size() || out.compare(p, func.size(), func) != 0) return "";
    return out.substr(p + func.size());
}

struct bad_case {
    std::string text;
    std::string message;  // after the "[ERROR] [line:N] [get_base_cfg_info] " prefix
};

TEST(BaseCfg, BadFilesStopWithTheirMessage)
{
    const bad_case cases[] = {
        {"{not json", "config file is not exist!\n"},
        {"[1,2]", "config file is not exist!\n"},
        {variant("version", nullptr), "version config is not exist!\n"},
        {variant("version", s32('1').c_str()), "the version is too long! len : 32.\n"},
        {variant("built-in", nullptr), "built-in config is not exist!\n"},
        {variant("built-in", "\"yes\""), "built-in config is not exist!\n"},
        {variant("log", s128().c_str()), "the log file path is too long! len : 128.\n"},
        {variant("route-mac", s32('A').c_str()), "the route-mac is too long!\n"},
        {variant("httpd-port", nullptr), "httpd-port config is not exist!\n"},
        {variant("httpd-svr", nullptr), "httpd-svr config is not exist!\n"},
        // values the server cannot use stop the start-up instead of wrapping
        {variant("httpd-port", "0"), "the httpd-port must be between 1 and 65535! httpd-port : 0.\n"},
        {variant("httpd-port", "65536"),
         "the httpd-port must be between 1 and 65535! httpd-port : 65536.\n"},
        {variant("httpd-port", "-8090"),
         "the httpd-port must be between 1 and 65535! httpd-port : -8090.\n"},
        {variant("httpd-svr", "\"not-an-ip\""),
         "the httpd-svr must be a dotted IPv4 address of this router! httpd-svr : not-an-ip.\n"},
        {variant("httpd-svr", "\"192.168.1\""),
         "the httpd-svr must be a dotted IPv4 address of this router! httpd-svr : 192.168.1.\n"},
        {variant("httpd-svr", "\"255.255.255.255\""),
         "the httpd-svr must be a dotted IPv4 address of this router! httpd-svr : 255.255.255.255.\n"},
        {variant("net-device", s32('e').c_str()), "the net-device config is too long!\n"},
        {variant("user-info", s128().c_str()), "the user-info file path is too long! len : 128.\n"},
        {variant("device-info", nullptr), "device-info config is not exist!\n"},
        {variant("game-info", s128().c_str()), "the game-info file path is too long! len : 128.\n"},
        {variant("upgrade-shell", s128().c_str()), "the upgrade shell path is too long!\n"},
        {variant("product-vendor", s128().c_str()), "the product-vendor is too long! len : 128.\n"},
        {variant("product-model", s32('m').c_str()), "the product-model is too long! len : 32.\n"},
        {variant("product-version", nullptr), "product-version config is not exist!\n"},
        {variant("routeList", nullptr), "routeList config is not exist!\n"},
        {variant("ipGNetU", nullptr, true), "ipGNetU is not exist!\n"},
        {variant("ipBNetP", "5", true), "ipBNetP is not exist!\n"},
        {variant("guid-salt", "\"short\""), "the guid-salt must be 26 characters!\n"},
        {variant("cloud-api-host", "7"), "the cloud-api-host config is not a string!\n"},
        {variant("ca-file", s128().c_str()), "the ca-file is too long! len : 128.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        base_cfg cfg;
        std::string out;
        EXPECT_EQ(load(c.text, &cfg, &out), 1);
        EXPECT_EQ(strip_prefix(out), c.message) << out;
    }
    // the first fault decides: both version and log are missing
    base_cfg cfg;
    std::string out;
    json_object *root = json_tokener_parse(kGood);
    json_object_object_del(root, "log");
    json_object_object_del(root, "version");
    EXPECT_EQ(load(json_object_to_json_string(root), &cfg, &out), 1);
    json_object_put(root);
    EXPECT_NE(out.find("version config is not exist!"), std::string::npos);
    EXPECT_EQ(out.find("log config"), std::string::npos);
}

TEST(BaseCfg, GoodFilesAndLimits)
{
    base_cfg cfg;
    std::string out;
    ASSERT_EQ(load(kGood, &cfg, &out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_STREQ(cfg.version, "1.0.0.1");
    EXPECT_FALSE(cfg.ipset_enable);
    EXPECT_EQ(cfg.httpd_port, 8080);
    EXPECT_EQ(cfg.httpd_svr, htonl(0x7f000001));
    EXPECT_STREQ(cfg.set_names[0], "bt");
    EXPECT_STREQ(cfg.set_names[2], "wt");
    EXPECT_STREQ(cfg.set_names[4], "gu");
    EXPECT_STREQ(cfg.set_names[8], "wp");
    // build defaults of the settings
    EXPECT_STREQ(cfg.guid_salt, ACC_TEST_GUID_SALT);
    EXPECT_STREQ(cfg.cloud_api_host, ACC_TEST_API_HOST);

    ASSERT_EQ(load(variant("route-mac", s31('A').c_str()), &cfg, &out), 0) << out;
    EXPECT_EQ(strlen(cfg.route_mac), 31u);

    ASSERT_EQ(load(variant("ipset-enable", "1"), &cfg, &out), 0);
    EXPECT_TRUE(cfg.ipset_enable);
    ASSERT_EQ(load(variant("ipset-enable", "0"), &cfg, &out), 0);
    EXPECT_FALSE(cfg.ipset_enable);

    ASSERT_EQ(load(variant("ipWNetT", s32('w').c_str(), true), &cfg, &out), 0);
    EXPECT_EQ(std::string(cfg.set_names[2]), std::string(31, 'w'));

    // the whole port range and any unicast address are accepted
    ASSERT_EQ(load(variant("httpd-port", "1"), &cfg, &out), 0) << out;
    EXPECT_EQ(cfg.httpd_port, 1);
    ASSERT_EQ(load(variant("httpd-port", "65535"), &cfg, &out), 0) << out;
    EXPECT_EQ(cfg.httpd_port, 65535);
    ASSERT_EQ(load(variant("httpd-svr", "\"0.0.0.0\""), &cfg, &out), 0) << out;
    EXPECT_EQ(cfg.httpd_svr, 0u);
    ASSERT_EQ(load(variant("httpd-svr", "\"192.168.77.1\""), &cfg, &out), 0) << out;
    EXPECT_EQ(cfg.httpd_svr, htonl(0xc0a84d01));

    // device detection's flow idle time: 300 s unless set, 10 s to 1 h
    EXPECT_EQ(cfg.capture_flow_idle_s, 300u);
    for (const char *ok : {"10", "3600"}) {
        ASSERT_EQ(load(variant("capture-flow-idle", ok), &cfg, &out), 0) << out;
        EXPECT_EQ(cfg.capture_flow_idle_s, std::stoul(ok));
    }
    for (const char *bad : {"9", "3601", "\"60\"", "-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(load(variant("capture-flow-idle", bad), &cfg, &out), 1);
        EXPECT_NE(out.find("the capture-flow-idle config must be 10 to 3600 seconds!"),
                  std::string::npos) << out;
    }

    ASSERT_EQ(load(variant("cloud-api-host", "\"api.example\""), &cfg, &out), 0);
    EXPECT_STREQ(cfg.cloud_api_host, "api.example");
    ASSERT_EQ(load(variant("cloud-api-host", "\"\""), &cfg, &out), 0);
    EXPECT_STREQ(cfg.cloud_api_host, ACC_TEST_API_HOST);
}

TEST(Guid, Md5OfMacAndSalt)
{
    const char *salt = "abcdefghijklmnopqrstuvwxyz";
    struct {
        const char *mac;
        const char *guid;
    } cases[] = {
        {"00:11:22:33:44:55", "5210ed4881cd04b2e83408eff47122d4"},
        {"00:11:22:33:44:aa", "594b2ae277bc40cc44ec6dfa7938d85b"},
        {"00:11:22:33:44:AA", "e0d98d9b5b34dbd6752a7dcd5bcb7480"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(make_guid(c.mac, salt), c.guid);
    }

    base_cfg cfg;
    std::string out;
    ASSERT_EQ(load(variant("guid-salt", "\"abcdefghijklmnopqrstuvwxyz\""), &cfg, &out), 0) << out;
    EXPECT_STREQ(cfg.guid, "5210ed4881cd04b2e83408eff47122d4");
}

}  // namespace
