// The AccCtrl body into acc_request, the start datagram built from it,
// and what the acceleration thread copies from that datagram.
#include "acc_state_fixture.h"
#include "ctrl/acc_ctrl_msg.h"
#include "ctrl/acc_routes.h"

using namespace acc_test;

namespace {

// Each test runs against the peers of the base fixture with the login state set to in. parse()
// writes the body into g_ctrl_ctx.acc_request, and start_from_datagram() turns that request into
// text, reads it back into a separate request and applies that one, so acc_info holds what
// survived the round trip.
class AccRoutes : public Peers {
protected:
    void SetUp() override
    {
        Peers::SetUp();
        g_ctrl_ctx.login_state = LOGIN_STATE_IN;
    }
    void TearDown() override
    {
        g_ctrl_ctx.login_state = LOGIN_STATE_OUT;
        Peers::TearDown();
    }
    static uint8_t parse(const std::string &body)
    {
        return parse_do_acc_request_data(&g_ctrl_ctx, body.c_str(), body.size());
    }
    // The route's start datagram, read back and applied as the
    // acceleration thread does.
    static void start_from_datagram()
    {
        std::string text;
        ASSERT_EQ(build_acc_ctrl_msg(ACC_SUBCMD_START, &g_ctrl_ctx.acc_request, 5, &text), 0);
        ASSERT_LT(text.size(), ACC_CTRL_MSG_MAX);
        json_object *msg = json_tokener_parse(text.c_str());
        ASSERT_NE(msg, nullptr);
        // Zeroed, so whatever reaches acc_info was carried by the datagram and not left over from
        // acc_request.
        acc_request_t r{};
        uint32_t id = 0;
        // An EXPECT, so that a failed read still reaches the json_object_put below and the message
        // is released.
        EXPECT_EQ(read_acc_ctrl_request(msg, &r, &id), 0);
        json_object_put(msg);
        EXPECT_EQ(id, 5u);
        ASSERT_EQ(set_do_acc_state(ACC_START), 0);
        ASSERT_EQ(begin_acc_start(r), 0);
    }
};

TEST_F(AccRoutes, OptionalNamesAndServeridCarryTheRightValues)
{
    ASSERT_EQ(parse(R"({"userId":10001,"doAcc":{"ctrlType":1,"gameId":7001,"gameType":2,
        "gameArea":31,"serverid":77,"devType":3,"devIpv4":"192.168.1.20",
        "devMac":"AA:BB:CC:DD:EE:FF","gameName":"First","gameAreaName":"Area",
        "zoneName":"Zone","serverName":"Srv"}})"), 0);
    start_from_datagram();
    EXPECT_EQ(g_ctrl_ctx.acc_info.serverid, 77u);
    // Ends the first start through a failure and then idle, so that the second start begins from
    // idle. acc_request is not cleared on this path, which is what lets the names outlive it.
    ASSERT_EQ(set_do_acc_state(ACC_CFG_FAILED), 0);
    ASSERT_EQ(set_do_acc_state(ACC_IDLE), 0);
    // a later request without names or serverid
    ASSERT_EQ(parse(R"({"userId":10001,"doAcc":{"ctrlType":1,"gameId":7002,"gameType":2,
        "gameArea":40,"devType":3,"devIpv4":"192.168.1.21","devMac":"AA:BB:CC:DD:EE:01"}})"), 0);
    start_from_datagram();
    const acc_texts_t t = get_acc_texts();
    EXPECT_STREQ(t.gameName, "First");
    EXPECT_STREQ(t.gameAreaName, "Area");
    EXPECT_STREQ(t.zoneName, "Zone");
    EXPECT_STREQ(t.serverName, "Srv");
    EXPECT_STREQ(t.devIpv4, "192.168.1.21");
    // Unlike the names, a missing serverid does not keep its old value: it takes gameArea, so 40
    // here and not 77.
    EXPECT_EQ(g_ctrl_ctx.acc_info.serverid, 40u);
}

TEST_F(AccRoutes, FaultsKeepTheFieldsStoredBeforeThem)
{
    // The rows share one acc_request and must stay in this order. Row one stores gameId 9 and
    // gameArea 5 before it fails, and row two replaces gameId with 8 but stops at the text
    // gameType, so gameArea stays 5 until the last row stores 4.
    struct row {
        const char *body;
        uint8_t code;
        uint32_t game_id, game_area;
    } rows[] = {
        {R"({"userId":10001,"doAcc":{"ctrlType":1,"gameId":9,"gameType":2,"gameArea":5}})", 27, 9, 5},
        {R"({"userId":10001,"doAcc":{"ctrlType":1,"gameId":8,"gameType":"2"}})", 27, 8, 5},
        {R"({"userId":10001,"doAcc":{"ctrlType":1,"gameId":-1}})", 27, 8, 5},
        {R"({"userId":10001,"doAcc":{"ctrlType":1,"gameId":0}})", 2, 8, 5},
        {R"({"userId":10001,"doAcc":"x"})", 27, 8, 5},
        {R"({"userId":10001,"doAcc":{"ctrlType":3,"gameId":6,"gameType":1,"gameArea":4,
            "devType":1,"devIpv4":"10.0.0.2","devMac":"AA:BB:CC:DD:EE:02"}})", 0, 6, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.body);
        EXPECT_EQ(parse(r.body), r.code);
        EXPECT_EQ(g_ctrl_ctx.acc_request.gameId, r.game_id);
        EXPECT_EQ(g_ctrl_ctx.acc_request.gameArea, r.game_area);
    }
    // type 3 passes the checks; sending it is refused
    EXPECT_EQ(control_do_acc_game(&g_ctrl_ctx, 3), 1);
    EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_IDLE);
}

}  // namespace
