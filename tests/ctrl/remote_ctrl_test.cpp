// The relay's pure parts: the quote-brace rewrite, the command check,
// the parse of the cloud's answers and the next-poll delay.
#include "ctrl/remote_ctrl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(RemoteCtrlUnquote, RewritesQuotedBraces)
{
    struct row {
        const char *in;
        const char *out;
    } cases[] = {
        // the cloud's wire form
        {R"({"warnCode":0,"param":"{"userId":10001}"})", R"({"warnCode":0,"param":{"userId":10001}})"},
        // nested objects: only the outer quotes touch a brace
        {R"({"param":"{"a":{"b":1}}"})", R"({"param":{"a":{"b":1}}})"},
        {R"({"param":"{}"})", R"({"param":{}})"},
        // a closing brace and opening brace share one quote
        {R"(}"{)", "}{"},
        {R"("{"{)", "{{"},
        {R"(}"}")", "}}"},
        // nothing to do
        {R"({"param":{"userId":1}})", R"({"param":{"userId":1}})"},
        {R"({"a":"x"})", R"({"a":"x"})"},
        {"", ""},
        {"\"", "\""},
        {"}", "}"},
        // the rewrite runs over string values too
        {R"({"s":"a}"b"})", R"({"s":"a}b"})"},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(remote_ctrl_unquote_param(c.in), c.out);
    }
}

TEST(RemoteCtrlCommand, OnlyLocalRoutePathsPass)
{
    struct row {
        std::string command;
        bool ok;
    } cases[] = {
        {"/route/AccStatus", true},
        {"/route/BindCtrl", true},
        {"/route/Login?app_type=2&app_version=1.2.3&device_id=ab%20c", true},
        {"/route/" + std::string(REMOTE_COMMAND_MAX - 7, 'A'), true},
        {"/route/" + std::string(REMOTE_COMMAND_MAX - 6, 'A'), false},  // would be cut
        // would change host or port once glued behind "http://addr:port"
        {"@127.0.0.1:6080/api/fingerprint/query", false},
        {":6080/route/AccStatus", false},
        {".example.com/route/AccStatus", false},
        {"0/route/AccStatus", false},
        {"http://127.0.0.1:6080/route/AccStatus", false},
        {"//127.0.0.1:6080/route/AccStatus", false},
        // other paths of the local server, or not a clean path
        {"/test", false},
        {"/route/", false},
        {"/route", false},
        {"route/AccStatus", false},
        {"/route/../test", false},
        {"/route/AccStatus/../../test", false},
        {"/route/AccStatus#frag", false},
        {"/route/Acc Status", false},
        {"/route/AccStatus\r\nHost: x", false},
        {"/route/AccStatus@host", false},
        {"/route/AccStatus?a=b#c", false},
        {"/route/AccStatus?a=b@c:1/x", false},
        {"/ROUTE/AccStatus", false},
        {"", false},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(remote_ctrl_is_local_route(c.command), c.ok);
    }
}

TEST(RemoteCtrlCommand, LocalUrlUsesConfiguredServer)
{
    static ctrl_context ctx{};
    ctx.cfg.httpd_svr = inet_addr("192.0.2.7");
    ctx.cfg.httpd_port = 8090;
    char url[REMOTE_LOCAL_URL_MAX + 1];
    ASSERT_EQ(remote_ctrl_local_url(&ctx, "/route/AccStatus", url, sizeof(url)), 0);
    EXPECT_STREQ(url, "http://192.0.2.7:8090/route/AccStatus");
    std::string long_cmd = "/route/" + std::string(REMOTE_LOCAL_URL_MAX, 'A');
    EXPECT_EQ(remote_ctrl_local_url(&ctx, long_cmd.c_str(), url, sizeof(url)), 1);
}

TEST(RemoteCtrlParse, RouterRequestAnswers)
{
    struct row {
        const char *name;
        std::string answer;
        uint8_t rc;
        bool seen;
        const char *param;    // expected compact param on success
        const char *command;
    } cases[] = {
        {"quoted param object",
         R"({"warnCode":0,"sessionid":"sim-1","userid":10001,"command":"/route/AccStatus","param":"{"userId":10001}"})",
         REMOTE_OK, true, R"({"userId":10001})", "/route/AccStatus"},
        {"plain param object",
         R"({"warnCode":0,"sessionid":"s","userid":7,"command":"/route/BindCtrl","param":{"userId":7,"type":3}})",
         REMOTE_OK, true, R"({"userId":7,"type":3})", "/route/BindCtrl"},
        {"param with nested object and slash",
         R"({"warnCode":0,"sessionid":"s","userid":7,"command":"/route/AccCtrl","param":"{"doAcc":{"url":"a/b"}}"})",
         REMOTE_OK, true, R"({"doAcc":{"url":"a/b"}})", "/route/AccCtrl"},
        {"empty quoted param",
         R"({"warnCode":0,"sessionid":"s","userid":7,"command":"/route/AccStatus","param":"{}"})",
         REMOTE_OK, true, "{}", "/route/AccStatus"},
        {"no command waiting", R"({"warnCode":1,"warnMsg":"no command"})", REMOTE_NO_COMMAND,
         false, nullptr, nullptr},
        {"warnCode not 0 wins over a full command",
         R"({"warnCode":7,"sessionid":"s","userid":7,"command":"/route/AccStatus","param":{}})",
         REMOTE_NO_COMMAND, false, nullptr, nullptr},
        {"not JSON", "<html>busy</html>", REMOTE_NOT_JSON, false, nullptr, nullptr},
        {"trailing garbage", R"({"warnCode":1}x)", REMOTE_NOT_JSON, false, nullptr, nullptr},
        {"not an object", "[0]", REMOTE_NOT_JSON, false, nullptr, nullptr},
        {"no warnCode", R"({"sessionid":"s"})", REMOTE_KEY_MISSING, false, nullptr, nullptr},
        {"warnCode of wrong type", R"({"warnCode":"0"})", REMOTE_KEY_MISSING, false, nullptr,
         nullptr},
        {"no sessionid", R"({"warnCode":0,"userid":7,"command":"/route/AccStatus","param":{}})",
         REMOTE_KEY_MISSING, false, nullptr, nullptr},
        {"no userid", R"({"warnCode":0,"sessionid":"s","command":"/route/AccStatus","param":{}})",
         REMOTE_KEY_MISSING, false, nullptr, nullptr},
        {"userid beyond 32 bits",
         R"({"warnCode":0,"sessionid":"s","userid":4294967296,"command":"/route/AccStatus","param":{}})",
         REMOTE_KEY_MISSING, false, nullptr, nullptr},
        {"no command", R"({"warnCode":0,"sessionid":"s","userid":7,"param":{}})",
         REMOTE_KEY_MISSING, false, nullptr, nullptr},
        {"empty command", R"({"warnCode":0,"sessionid":"s","userid":7,"command":"","param":{}})",
         REMOTE_BAD_COMMAND, true, nullptr, nullptr},
        {"command reaching another host",
         R"({"warnCode":0,"sessionid":"s","userid":7,"command":"@127.0.0.1:6080/x","param":{}})",
         REMOTE_BAD_COMMAND, true, nullptr, nullptr},
        {"sessionid too long",
         R"({"warnCode":0,"sessionid":")" + std::string(REMOTE_SESSIONID_MAX + 1, 's') +
             R"(","userid":7,"command":"/route/AccStatus","param":{}})",
         REMOTE_KEY_MISSING, true, nullptr, nullptr},
        {"no param", R"({"warnCode":0,"sessionid":"s","userid":7,"command":"/route/AccStatus"})",
         REMOTE_KEY_MISSING, true, nullptr, nullptr},
        {"quote-brace inside another string breaks the answer",
         R"({"warnCode":0,"sessionid":"a\"{b","userid":7,"command":"/route/AccStatus","param":{}})",
         REMOTE_NOT_JSON, false, nullptr, nullptr},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.name);
        remote_ctrl_cmd cmd{};
        std::string param = "stale";
        bool seen = false;
        EXPECT_EQ(remote_ctrl_request_parse(c.answer.data(), c.answer.size(), &cmd, &param, &seen),
                  c.rc);
        EXPECT_EQ(seen, c.seen);
        if (c.rc == REMOTE_OK) {
            EXPECT_EQ(param, c.param);
            EXPECT_STREQ(cmd.command, c.command);
        }
    }
}

TEST(RemoteCtrlParse, KeepsTheCommandRecord)
{
    std::string sid(REMOTE_SESSIONID_MAX, 'x');
    std::string answer = R"({"warnCode":0,"sessionid":")" + sid +
                         R"(","userid":-5,"command":"/route/AccStatus","param":null})";
    remote_ctrl_cmd cmd{};
    std::string param;
    bool seen = false;
    ASSERT_EQ(remote_ctrl_request_parse(answer.data(), answer.size(), &cmd, &param, &seen), 0);
    EXPECT_EQ(cmd.warnCode, 0);
    EXPECT_EQ(std::string(cmd.sessionid), sid);
    EXPECT_EQ(cmd.userid, -5);
    EXPECT_EQ(param, "null");  // any JSON value is forwarded as its text
    EXPECT_EQ(remote_ctrl_request_parse(nullptr, 0, &cmd, &param, &seen), REMOTE_NO_REPLY);
}

TEST(RemoteCtrlParse, RouterResponseAnswers)
{
    struct row {
        const char *answer;
        uint8_t rc;
    } cases[] = {
        {R"({"warnCode":0,"warnMsg":""})", 0},
        {R"({"warnCode":1,"warnMsg":"unknown sessionid"})", REMOTE_DELIVER},
        {R"({"warnMsg":""})", REMOTE_KEY_MISSING},
        {"not json", REMOTE_NOT_JSON},
        {"", REMOTE_NOT_JSON},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(remote_ctrl_response_parse(c.answer, strlen(c.answer)), c.rc);
    }
    EXPECT_EQ(remote_ctrl_response_parse(nullptr, 0), REMOTE_NOT_JSON);
}

TEST(RemoteCtrlDelay, NextPollFollowsTheOutcome)
{
    struct row {
        uint8_t r;
        bool seen;
        unsigned int us;
    } cases[] = {
        {REMOTE_OK, true, 500000},
        {REMOTE_OK, false, 500000},
        {REMOTE_NOT_BOUND, false, 1000000},
        {REMOTE_EXCHANGE, false, 1000000},
        {REMOTE_NO_COMMAND, false, 1000000},
        {REMOTE_NOT_JSON, false, 1000000},
        {REMOTE_KEY_MISSING, false, 1000000},
        {REMOTE_KEY_MISSING, true, 5000000},
        {REMOTE_BAD_COMMAND, true, 5000000},
        {REMOTE_EXCHANGE, true, 5000000},
        {REMOTE_DELIVER, true, 5000000},
        {REMOTE_PARAM, true, 5000000},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(testing::Message() << "r=" << int(c.r) << " seen=" << c.seen);
        EXPECT_EQ(remote_ctrl_next_delay_us(c.r, c.seen), c.us);
    }
}

TEST(RemoteCtrlPoll, UnboundRouterAsksNothing)
{
    // an unreachable cloud would make any exchange fail with 3, not 1
    static ctrl_context ctx{};
    ctx.bind_state = 0;
    bool seen = true;
    EXPECT_EQ(remote_ctrl_request(&ctx, &seen), REMOTE_NOT_BOUND);
    EXPECT_FALSE(seen);
}

}  // namespace
