// The acceleration thread's pure parts: the master-link messages and
// replies, the echo grading, and the control datagram dispatch.
#include "common/elog.h"
#include "common/strutil.h"
#include "ctrl/acc_ctrl_msg.h"
#include "ctrl/acc_thread.h"
#include "ctrl/echo_thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes ints, so that characters, lengths and values such as 0xff can be mixed in one list.
std::vector<uint8_t> bytes(std::initializer_list<int> v)
{
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

TEST(MasterLink, AuthenticationMessage)
{
    // 31 bytes is the longest name or password taken, and 32 is the first length refused.
    const std::string u31(31, 'u'), u32(32, 'u');
    // The message is a 1, the user's length and bytes, then the password's length and bytes. "ab"
    // and "xyz" give 8 bytes, and a re-made link adds two more.
    struct Case {
        const char *name;
        std::string user, pass;
        bool redial;
        std::vector<uint8_t> want;  // empty: refused
    } cases[] = {
        {"plain", "ab", "xyz", false, bytes({1, 2, 'a', 'b', 3, 'x', 'y', 'z'})},
        {"re-made link appends 04 06", "ab", "xyz", true, bytes({1, 2, 'a', 'b', 3, 'x', 'y', 'z', 4, 6})},
        {"empty user", "", "xyz", false, {}},
        {"empty password", "ab", "", false, {}},
        {"user of 32 bytes", u32, "p", false, {}},
        {"password of 32 bytes", "u", u32, false, {}},
    };
    for (const Case &c : cases) {
        uint8_t buf[128];
        size_t n = master_encp_auth_message(buf, sizeof buf, c.user.c_str(), c.pass.c_str(), c.redial);
        // A refusal returns 0, which makes the vector empty and so equal to the empty want of
        // those rows.
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.want) << c.name;
    }
    uint8_t buf[128];
    size_t n = master_encp_auth_message(buf, sizeof buf, u31.c_str(), u31.c_str(), true);
    ASSERT_EQ(n, 3u + 31 + 31 + 2);
    EXPECT_EQ(buf[1], 31);
    // The password's length follows the leading byte, the user's length and 31 user bytes: 1 + 1 +
    // 31 = 33.
    EXPECT_EQ(buf[33], 31);
    // a buffer too small for the message is refused, not overrun
    EXPECT_EQ(master_encp_auth_message(buf, 8, "ab", "xyz", true), 0u);
}

TEST(MasterLink, RepliesMustBeExactlyTwoBytes)
{
    using check_fn = uint8_t (*)(const uint8_t *, size_t);
    // All three checks want 5 as the first byte and exactly two bytes in total. The second must be
    // 2 for the method and 0 for the other two, so even a connect reply with a full SOCKS5 address
    // part is refused.
    struct Case {
        const char *name;
        check_fn check;
        std::vector<uint8_t> reply;
        bool ok;
    } cases[] = {
        {"method 05 02", master_select_method_response, bytes({5, 2}), true},
        {"method without authentication", master_select_method_response, bytes({5, 0}), false},
        {"method refused", master_select_method_response, bytes({5, 0xff}), false},
        {"method with a trailing byte", master_select_method_response, bytes({5, 2, 0}), false},
        {"auth 05 00", master_auth_response, bytes({5, 0}), true},
        {"auth in the sub-negotiation version", master_auth_response, bytes({1, 0}), false},
        {"auth refused", master_auth_response, bytes({5, 1}), false},
        {"connect 05 00", master_connect_response, bytes({5, 0}), true},
        {"connect with address part", master_connect_response, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), false},
        {"connect refused", master_connect_response, bytes({5, 5}), false},
        {"one byte", master_connect_response, bytes({5}), false},
    };
    // Reduces the result to taken or refused; which error code a refusal gives is not fixed here.
    for (const Case &c : cases) EXPECT_EQ(c.check(c.reply.data(), c.reply.size()) == 0, c.ok) << c.name;
}

echo_window window(uint32_t answered, uint64_t sum, uint32_t lost)
{
    echo_window w{};
    // Every slot is marked, even for a window with nothing answered, so the rows show that grading
    // goes by the counters and not by these marks.
    memset(w.answered, 1, sizeof w.answered);
    w.total = answered + lost;
    w.block_answered = answered;
    w.block_sum_ms = sum;
    w.lost = lost;
    return w;
}

TEST(EchoGrading, DelayAndLossGrades)
{
    // The average is the sum divided by the answered count: 118 / 2 = 59 is 9 above a base of 50
    // and gives grade 0, while 120 / 2 = 60 gives 1 and 70 gives 2. Losing 1 to 4 gives at least
    // 1, and 5 gives 2. The worse of the two grades counts, so an average of 100 with 7 lost gives
    // 4.
    struct Case {
        const char *name;
        uint64_t base_before;
        echo_window w;
        uint32_t delay_before;
        uint64_t base_after;
        net_state want;
    } cases[] = {
        {"first average sets the base", 0, window(4, 200, 0), 0, 50, {50, 0, 0}},
        {"9 ms above the base", 50, window(2, 118, 0), 0, 50, {59, 0, 0}},
        {"10 ms above the base", 50, window(2, 120, 0), 0, 50, {60, 1, 0}},
        {"19 ms above the base", 50, window(1, 69, 0), 0, 50, {69, 1, 0}},
        {"20 ms above the base", 50, window(1, 70, 0), 0, 50, {70, 2, 0}},
        {"a lower average lowers the base", 50, window(1, 30, 0), 0, 30, {30, 0, 0}},
        {"1 lost", 50, window(3, 150, 1), 0, 50, {50, 1, 1}},
        {"4 lost", 50, window(3, 150, 4), 0, 50, {50, 1, 4}},
        {"5 lost", 50, window(3, 150, 5), 0, 50, {50, 2, 5}},
        {"worst of both", 50, window(3, 300, 7), 0, 50, {100, 4, 7}},
        {"nothing answered: grade 2, delay kept", 50, window(0, 0, 9), 77, 50, {77, 2, 9}},
        {"nothing answered and nothing lost", 0, window(0, 0, 0), 12, 0, {12, 2, 0}},
        {"100 lost is reported modulo 100", 50, window(0, 0, 100), 5, 50, {5, 2, 0}},
    };
    for (const Case &c : cases) {
        uint64_t base = c.base_before;
        // No row expects a stability of 9, so a grade that was never written would show up.
        net_state st{c.delay_before, 9, 9};
        calculate_net_state(c.w, &base, &st);
        EXPECT_EQ(base, c.base_after) << c.name;
        EXPECT_EQ(st.delay, c.want.delay) << c.name;
        EXPECT_EQ(st.stability, c.want.stability) << c.name;
        EXPECT_EQ(st.pkg_loss, c.want.pkg_loss) << c.name;
    }
}

TEST(ControlDatagram, Dispatch)
{
    // A known level to start from. The filter level carries over from row to row, so level_after
    // depends on the order of the rows.
    log_set_filter_level(ELOG_LVL_INFO);
    struct Case {
        const char *text;
        uint8_t want;
        uint8_t level_after;
    } cases[] = {
        {R"({"Cmd":7,"loglevel":5})", 0, ELOG_LVL_VERBOSE},
        {R"({"Cmd":7,"loglevel":9})", 0, ELOG_LVL_VERBOSE},
        {R"({"Cmd":7,"loglevel":2})", 0, ELOG_LVL_WARN},
        {R"({"Cmd":99,"Subcmd":1})", 0, ELOG_LVL_WARN},
        {R"({"Cmd":10})", 1, ELOG_LVL_WARN},
        {R"({"Cmd":10,"Subcmd":1})", 1, ELOG_LVL_WARN},  // a start without its request
        {R"({"Cmd":10,"Subcmd":3})", 0, ELOG_LVL_WARN},
        {R"({"Subcmd":1})", 1, ELOG_LVL_WARN},
        {R"({"Cmd":"10","Subcmd":1})", 1, ELOG_LVL_WARN},
        {R"([10,1])", 1, ELOG_LVL_WARN},
        {"not json", 1, ELOG_LVL_WARN},
    };
    for (const Case &c : cases) {
        // An unknown Cmd is ignored with 0, while a missing or mistyped key gives 1. Neither may
        // touch the filter level.
        EXPECT_EQ(proc_acc_control_data(&g_ctrl_ctx, c.text, strlen(c.text)), c.want) << c.text;
        EXPECT_EQ(log_get_filter_level(), c.level_after) << c.text;
    }
}

// A start datagram is taken only while its start is the current one: a
// stop or a newer start since it was sent withdraws it, untouched.
TEST(ControlDatagram, StartOnlyWhileCurrent)
{
    acc_request_t r{};
    r.gameId = 7001;
    r.gameArea = 31;
    acc_strlcpy(r.devIpv4, "192.168.1.20", sizeof r.devIpv4);
    // Each row breaks one of the two conditions. In the first the ids match but the state is idle;
    // in the second the state is right but start 5 has replaced start 4.
    struct Case {
        const char *name;
        uint8_t state;
        uint32_t current, sent;
    } cases[] = {
        {"stopped since", ACC_IDLE, 4, 4},
        {"a newer start", ACC_START, 5, 4},
    };
    for (const Case &c : cases) {
        g_ctrl_ctx.acc_state = c.state;
        g_ctrl_ctx.acc_start_id = c.current;
        std::string text;
        ASSERT_EQ(build_acc_ctrl_msg(ACC_SUBCMD_START, &r, c.sent, &text), 0);
        // A withdrawn start is not an error, so the result is 0 and the untouched state and gameId
        // are what tell it apart from one that was taken.
        EXPECT_EQ(proc_acc_control_data(&g_ctrl_ctx, text.data(), text.size()), 0) << c.name;
        EXPECT_EQ(g_ctrl_ctx.acc_state, c.state) << c.name;
        EXPECT_EQ(g_ctrl_ctx.acc_info.gameId, 0u) << c.name;
    }
    // g_ctrl_ctx is shared by all tests of the process, so the state planted above is taken back.
    g_ctrl_ctx.acc_state = ACC_IDLE;
}

// The route's datagram carries the whole request, below the datagram's
// size, and a start without one of its keys is refused.
TEST(ControlDatagram, StartCarriesTheRequest)
{
    acc_request_t r{};
    r.devType = 3;
    r.gameType = 2;
    // Above 2147483647, so the id would come back changed if it passed through a signed 32-bit
    // value.
    r.gameId = 4000000000u;
    r.gameArea = 31;
    r.serverid = 77;
    acc_strlcpy(r.devMac, "AA:BB:CC:DD:EE:FF", sizeof r.devMac);
    acc_strlcpy(r.devIpv4, "192.168.100.200", sizeof r.devIpv4);
    // The longest name that fits its field, leaving one byte for the terminator. All four names
    // get it, to make the datagram as long as plain text can.
    const std::string name(ACC_NAME_LEN - 1, 'n');
    for (char *f : {r.gameName, r.gameAreaName, r.zoneName, r.serverName}) acc_strlcpy(f, name.c_str(), ACC_NAME_LEN);
    std::string text;
    ASSERT_EQ(build_acc_ctrl_msg(ACC_SUBCMD_START, &r, 9, &text), 0);
    EXPECT_LT(text.size(), ACC_CTRL_MSG_MAX);
    // rfind with position 0 can match at the very start alone, so this checks the prefix.
    EXPECT_EQ(text.rfind(R"({"Cmd":10,"Subcmd":1,)", 0), 0u) << text;
    json_object *msg = json_tokener_parse(text.c_str());
    ASSERT_NE(msg, nullptr);
    acc_request_t back{};
    uint32_t id = 0;
    EXPECT_EQ(read_acc_ctrl_request(msg, &back, &id), 0);
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(back.gameId, r.gameId);
    EXPECT_EQ(back.serverid, 77u);
    EXPECT_EQ(back.devType, 3);
    EXPECT_STREQ(back.devIpv4, r.devIpv4);
    EXPECT_STREQ(back.serverName, r.serverName);
    // The same message is read again without one key, so the refusal can be due to nothing else.
    // msg is released once, after this second read.
    json_object_object_del(msg, "devMac");
    EXPECT_NE(read_acc_ctrl_request(msg, &back, &id), 0);
    json_object_put(msg);
    // a stop is the two keys only
    ASSERT_EQ(build_acc_ctrl_msg(ACC_SUBCMD_STOP, nullptr, 0, &text), 0);
    // A stop needs no request, so null is passed, and the id does not appear in the text.
    EXPECT_EQ(text, R"({"Cmd":10,"Subcmd":2})");
    // names escaped past the datagram's size are refused, not cut
    const std::string ctl(ACC_NAME_LEN - 1, '\x01');
    for (char *f : {r.gameName, r.gameAreaName, r.zoneName, r.serverName}) acc_strlcpy(f, ctl.c_str(), ACC_NAME_LEN);
    EXPECT_EQ(build_acc_ctrl_msg(ACC_SUBCMD_START, &r, 9, &text), ACC_CTRL_MSG_TOO_LONG);
}

}  // namespace
