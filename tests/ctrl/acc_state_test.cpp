// set_do_acc_state against a fake acc-proxy, a fake collector and the
// kernel's sets.
#include "acc_state_fixture.h"

#include "ctrl/acc_cfg.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>

#include <ctime>
#include <string_view>

using namespace acc_test;

namespace {

// Matches the output of present_sets() byte for byte: sorted, so p comes before t and u, and with
// a space after the last name because each newline is turned into a space.
const char *const kAllSets = "tb_p tb_t tb_u tg_p tg_t tg_u tw_p tw_t tw_u ";

TEST(AccStatePredicates, EveryValue)
{
    // The success states 8, 11 and 12 are all active as well, so a link being re-made still counts
    // as a successful acceleration. 13 lies one past the last valid state and must be neither.
    struct row {
        uint8_t state;
        bool active, success;
    } rows[] = {
        {0, false, false}, {1, true, false},  {2, false, false}, {3, true, false},
        {4, false, false}, {5, false, false}, {6, false, false}, {7, false, false},
        {8, true, true},   {9, true, false},  {10, false, false}, {11, true, true},
        {12, true, true},  {13, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.state));
        EXPECT_EQ(is_do_acc(r.state), r.active);
        EXPECT_EQ(is_acc_success(r.state), r.success);
    }
}

class AccState : public Peers {};

TEST_F(AccState, RefusesAStateAboveTwelve)
{
    start_acc();
    // Drops the message that the start itself sent to the proxy, so the empty list below speaks
    // for the refused change alone.
    clear_events();
    EXPECT_EQ(set_do_acc_state(13), 2);
    EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_START);
    EXPECT_EQ(g_ctrl_ctx.acc_info.gameId, 7001u);
    EXPECT_TRUE(events().empty());
    EXPECT_NE(read_test_log().find("acc state 13 is out of range!"), std::string::npos);
}

// A change recorded on another thread (the HTTP server's) is only
// recorded there: the acceleration thread, woken, carries out its
// effects. Nothing of them may run on the recording thread.
TEST_F(AccState, ChangeElsewhereIsAppliedByTheAccelerationThread)
{
    start_acc();
    // Made before any thread is marked as the acceleration thread, so its effects run right here
    // and the sets and the proxy are ready for the stop.
    ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The state code now owns pair[0] and closes it at the stop. The test keeps pair[1] and sees
    // that close as end of stream.
    set_master_fd(pair[0]);
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    set_acc_wake_fd(wake);
    // marked holds the test back until the owner thread is registered, and go holds the owner back
    // until the test has checked that nothing was carried out yet. Without the first, the stop
    // could run its effects on this thread.
    std::atomic<bool> marked{false}, go{false};
    uint64_t woken = 0;
    std::thread owner([&] {
        mark_acc_thread();
        marked = true;
        while (!go) usleep(1000);
        (void)!read(wake, &woken, sizeof woken);
        apply_acc_state_changes();
    });
    while (!marked) usleep(1000);
    // Must come after the success above and before the stops, so that what is counted at the end
    // belongs to the stop.
    clear_events();
    ASSERT_EQ(set_do_acc_state(ACC_STOP), 0);
    // a second stop (a lost device after a new login) before the first
    // was carried out: still one stop
    ASSERT_EQ(set_do_acc_state(ACC_STOP), 0);
    EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_STOP);
    // poll does not consume the eventfd counter, so the owner still reads the full count
    // afterwards.
    pollfd p{wake, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);  // the owner was woken
    // The state already reads as stopped here, yet the link is open, the sets exist and neither
    // peer has heard anything: recording and carrying out are separate steps.
    EXPECT_FALSE(peer_closed(pair[1]));
    EXPECT_EQ(present_sets(), kAllSets);
    EXPECT_TRUE(events().empty());
    go = true;
    // After the join the effects are complete and woken can be read without a race.
    owner.join();
    // An eventfd adds up its writes, so two stops that each write 1 are read as 2 in one go. Two
    // wake-ups still lead to one report and one clear message below.
    EXPECT_EQ(woken, 2u);
    EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_IDLE);
    EXPECT_TRUE(peer_closed(pair[1]));
    close(pair[1]);
    EXPECT_EQ(present_sets(), "");
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].peer, "log");
    EXPECT_EQ(ev[1].text, "{\"Cmd\":6,\"Subcmd\":0}");
    unmark_acc_thread();
    close(wake);
}

TEST_F(AccState, StartCopiesTheRequestMakesEmptySetsAndClearsTheProxy)
{
    // Leaves a set with a member behind, as an earlier run might, so the start has to empty an
    // existing set and not just create missing ones.
    sh("ipset create tw_t hash:net && ipset add tw_t 10.1.0.0/16");
    start_acc();
    EXPECT_EQ(present_sets(), kAllSets);
    EXPECT_EQ(sh("ipset list tw_t | grep -c '^10\\.'"), "0\n");
    const acc_info_t &i = g_ctrl_ctx.acc_info;
    EXPECT_EQ(i.gameId, 7001u);
    EXPECT_EQ(i.gameType, 2);
    EXPECT_EQ(i.gameArea, 31u);
    EXPECT_EQ(i.serverid, 32u);
    EXPECT_EQ(i.devType, 3);
    acc_texts_t t = get_acc_texts();
    EXPECT_STREQ(t.devMac, "AA:BB:CC:DD:EE:FF");
    EXPECT_STREQ(t.devIpv4, "192.168.1.20");
    EXPECT_STREQ(t.gameName, "Game");
    auto ev = events();
    // The clear message to the proxy is the one datagram of a start; the collector hears nothing
    // yet.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].peer, "proxy");
    EXPECT_EQ(ev[0].text, "{\"Cmd\":6,\"Subcmd\":0}");
}

TEST_F(AccState, DialingAndRedialingHaveNoEffects)
{
    start_acc();
    clear_events();
    // Both states are recorded and nothing else happens: no report, no proxy message and no change
    // to the sets.
    for (uint8_t s : {ACC_DIALING, ACC_REDIALING}) {
        ASSERT_EQ(set_do_acc_state(s), 0);
        EXPECT_EQ(g_ctrl_ctx.acc_state, s);
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(present_sets(), kAllSets);
}

TEST_F(AccState, SuccessConfiguresTheProxyInOrderThenReports)
{
    start_acc();
    ASSERT_EQ(set_do_acc_state(ACC_DIALING), 0);
    // A value planted to be wiped: success must set the delay back to 0, which the last line
    // checks.
    g_ctrl_ctx.acc_info.delay = 55;
    clear_events();
    // Taken before the change, so a start time stamped during it cannot be smaller.
    const int64_t before = time(nullptr);
    ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
    auto ev = events();
    // Three proxy messages and then one report. The report has to come last, because a failed
    // proxy message must leave no success report behind.
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].peer, "proxy");
    EXPECT_EQ(key_of(ev[0].text, "Cmd"), "3");  // flow rule
    EXPECT_EQ(ev[1].peer, "proxy");
    EXPECT_NE(ev[1].text.find("\"tw_p\""), std::string::npos);  // the set names
    EXPECT_EQ(ev[2].peer, "proxy");
    EXPECT_NE(ev[2].text.find("simacc"), std::string::npos);
    EXPECT_NE(ev[2].text.find("192.168.1.20"), std::string::npos);
    EXPECT_EQ(ev[3].peer, "log");
    // The closing brace in the pattern pins status and errcode as the last two keys, with errcode
    // 0.
    EXPECT_NE(ev[3].text.find("\"status\":1,\"errcode\":0}"), std::string::npos);
    EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_SUCCESS);
    EXPECT_GE(g_ctrl_ctx.acc_info.start_time, before);
    EXPECT_EQ(g_ctrl_ctx.acc_info.delay, 0u);
}

TEST_F(AccState, SuccessAfterRedialKeepsTheStartTime)
{
    start_acc();
    ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
    // A value no clock would give now, so finding it again after the redial shows that the second
    // success did not stamp a new start time.
    g_ctrl_ctx.acc_info.start_time = 1000;
    ASSERT_EQ(set_do_acc_state(ACC_RECONNET), 0);
    ASSERT_EQ(set_do_acc_state(ACC_REDIALING), 0);
    ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
    EXPECT_EQ(g_ctrl_ctx.acc_info.start_time, 1000);
}

// A failed configuration message at success ends in idle, unreported.
TEST_F(AccState, FailedConfigurationMessageStopsWithoutSuccessReport)
{
    // The number of the three configuration messages the proxy still receives before its socket
    // goes away. With 1 or 2, the last one received gets no answer.
    for (int answered : {0, 1, 2}) {
        SCOPED_TRACE(answered);
        // Each round leaves the proxy socket closed and unlinked, so the whole fixture is rebuilt
        // before the next one. The start must come before the failure is armed, because it sends a
        // proxy message of its own.
        TearDown();
        SetUp();
        start_acc();
        clear_events();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        g_ctrl_ctx.acc_info.master_fd = pair[0];
        // Zero needs its own path: a budget of 0 means no limit to the fake proxy, so
        // proxy_fails_after(0) would never make it fail.
        if (answered == 0)
            drop_proxy();
        else
            proxy_fails_after(answered);
        // The call returns 0 even though the acceleration ended. A caller learns the outcome from
        // acc_state, not from this result.
        ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
        EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_IDLE);
        EXPECT_EQ(events("log").size(), 0u);
        // The count stays at what the proxy took before it went, since no clean-up message can
        // reach it any more.
        EXPECT_EQ(events("proxy").size(), static_cast<size_t>(answered));
        EXPECT_EQ(present_sets(), "");
        EXPECT_EQ(g_ctrl_ctx.acc_info.gameId, 0u);
        // The link is closed and its field set back to 0, so the test closes its own end of the
        // pair and never pair[0].
        EXPECT_EQ(g_ctrl_ctx.acc_info.master_fd, 0);
        EXPECT_TRUE(peer_closed(pair[1]));
        close(pair[1]);
    }
}

TEST_F(AccState, FailureStatesReportCloseTheLinkAndClearTheProxy)
{
    for (uint8_t s : {ACC_CFG_FAILED, ACC_DIAL_TIMEOUT, ACC_LINK_FAILED, ACC_RECONNET}) {
        SCOPED_TRACE(static_cast<int>(s));
        start_acc();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        g_ctrl_ctx.acc_info.master_fd = pair[0];
        clear_events();
        ASSERT_EQ(set_do_acc_state(s), 0);
        auto ev = events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].peer, "log");
        // errcode is the number of the failure state itself, so ACC_RECONNET is reported as 11,
        // with status 0.
        EXPECT_NE(ev[0].text.find("\"status\":0,\"errcode\":" + std::to_string(s) + "}"),
                  std::string::npos);
        // The report goes out first and the proxy is cleared after it.
        EXPECT_EQ(ev[1].text, "{\"Cmd\":6,\"Subcmd\":0}");
        EXPECT_EQ(g_ctrl_ctx.acc_state, s);
        EXPECT_EQ(g_ctrl_ctx.acc_info.master_fd, 0);
        EXPECT_TRUE(peer_closed(pair[1]));
        close(pair[1]);
        // the failure stays reported until the local API clears it
        EXPECT_EQ(g_ctrl_ctx.acc_info.gameId, 7001u);
        // Going idle wipes the details that the failure kept, so the next round starts from a
        // cleared state.
        ASSERT_EQ(set_do_acc_state(ACC_IDLE), 0);
    }
}

TEST_F(AccState, StopInSuccessReportsClosesDestroysClearsAndIdles)
{
    start_acc();
    ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
    // Moves the start 90 seconds into the past, which the report must give as an onlinetime of 90.
    // The report therefore has to be built before acc_info is cleared, as start_time is 0
    // afterwards.
    g_ctrl_ctx.acc_info.start_time = time(nullptr) - 90;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    g_ctrl_ctx.acc_info.master_fd = pair[0];
    clear_events();
    ASSERT_EQ(set_do_acc_state(ACC_STOP), 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].peer, "log");
    EXPECT_NE(ev[0].text.find("\"onlinetime\":90,\"status\":2,\"errcode\":0}"), std::string::npos)
        << ev[0].text;
    EXPECT_EQ(ev[1].text, "{\"Cmd\":6,\"Subcmd\":0}");
    EXPECT_TRUE(peer_closed(pair[1]));
    close(pair[1]);
    // The stop does not rest in ACC_STOP: once its effects are carried out, the same call goes on
    // to idle.
    EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_IDLE);
    EXPECT_EQ(present_sets(), "");
    EXPECT_EQ(g_ctrl_ctx.acc_info.gameId, 0u);
    EXPECT_EQ(g_ctrl_ctx.acc_info.start_time, 0);
    EXPECT_EQ(get_acc_node().ip[0], '\0');
    EXPECT_EQ(get_acc_texts().devMac[0], '\0');
}

TEST_F(AccState, IdleTwiceClearsOnce)
{
    // Static, so that the lambda can count without a capture and still convert to a plain function
    // pointer. It is set to 0 on its own line because a static keeps its value when the test is
    // repeated in one process.
    static int hook_calls;
    hook_calls = 0;
    set_acc_clear_hook([] { ++hook_calls; });
    start_acc();
    ASSERT_EQ(set_do_acc_state(ACC_CFG_FAILED), 0);
    ASSERT_EQ(set_do_acc_state(ACC_IDLE), 0);
    EXPECT_EQ(present_sets(), "");
    EXPECT_EQ(hook_calls, 1);
    // A marker made after the first idle. If the second idle cleared again, this set would be
    // destroyed and the hook would count 2.
    sh("ipset create tw_t hash:net");
    ASSERT_EQ(set_do_acc_state(ACC_IDLE), 0);
    EXPECT_EQ(present_sets(), "tw_t ");
    EXPECT_EQ(hook_calls, 1);
    // The hook is not part of the fixture, so it is taken out here and does not fire in later
    // tests.
    set_acc_clear_hook(nullptr);
}

// A stop that lands while the acceleration thread is still setting up
// must not be overwritten by the thread's next step.
TEST_F(AccState, ConditionalChangeOnlyFromTheExpectedState)
{
    start_acc();
    ASSERT_EQ(set_do_acc_state(ACC_IDLE), 0);
    clear_events();
    // 3 means that the state was not the expected one. Nothing is recorded or sent, so the caller
    // must take it as a sign to give up its own step.
    EXPECT_EQ(set_do_acc_state_if(ACC_START, ACC_DIALING), 3);
    EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_IDLE);
    EXPECT_TRUE(events().empty());
    start_acc();
    EXPECT_EQ(set_do_acc_state_if(ACC_START, ACC_DIALING), 0);
    EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_DIALING);
    ASSERT_EQ(set_do_acc_state(ACC_STOP), 0);
}

// The state is changed from two threads; the effects of one change must
// not interleave with another's (run under ThreadSanitizer too).
TEST_F(AccState, ConcurrentChangesStayConsistent)
{
    start_acc();
    ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
    // Stands in for the echo measurement: it writes delay and pkgLoss while the stop below clears
    // the same acc_info.
    std::thread echo([] {
        for (int i = 0; i < 2000; ++i) {
            g_ctrl_ctx.acc_info.delay = static_cast<uint32_t>(i);
            g_ctrl_ctx.acc_info.pkgLoss = static_cast<uint8_t>(i % 100);
            (void)is_acc_success();
        }
    });
    // Takes whole copies of the texts and the node while they are being cleared, which is how
    // other threads are meant to read them.
    std::thread reader([] {
        for (int i = 0; i < 200; ++i) {
            acc_texts_t t = get_acc_texts();
            (void)t;
            (void)get_acc_node();
        }
    });
    ASSERT_EQ(set_do_acc_state(ACC_STOP), 0);
    echo.join();
    reader.join();
    // The echo loop can write delay again after the stop has cleared it, so the final state is
    // what can be relied on here.
    EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_IDLE);
}

// The domain and port lists of the acquisition, with a black list long
// enough to be handed over in several datagrams.
class AccRelink : public Peers {
protected:
    // Runs the two list steps of an acquisition against the fake proxy
    // and returns the messages they sent.
    std::vector<std::string> acquire_lists()
    {
        std::string black;
        // Builds 1200 quoted names of 20 to 23 characters each, quotes included, with commas
        // between them: about 28.9 KB, well past the 16384 bytes the fake proxy reads at once.
        for (int i = 0; i < 1200; ++i)
            black += (i ? ",\"" : "\"") + std::string("host-") + std::to_string(i) + ".game.example\"";
        const std::string domains = "{\"warnCode\":0,\"warnMsg\":\"ok\",\"blacklist\":[" + black +
                                    "],\"greylist\":[],\"whitelist\":[\"dl.game.example/patch\"],"
                                    "\"cdnlist\":[\"cdn.game.example\"],\"cn2list\":[]}";
        const std::string ports =
            "{\"warnCode\":0,\"warnMsg\":\"ok\",\"whitelist\":[\"27015:2\",\"443:1\",\"8080:0\"]}";
        clear_events();
        // Both parsers fill the same object, one with the domains and one with the ports, before
        // it is moved into apply_acc_cfg.
        acc_cfg_lists got;
        EXPECT_EQ(parse_domain_list(domains, &got), 0);
        EXPECT_EQ(parse_port_list(ports, &got), 0);
        EXPECT_EQ(apply_acc_cfg(&g_ctrl_ctx, std::move(got)), 0);
        return proxy_texts();
    }
    std::vector<std::string> proxy_texts()
    {
        std::vector<std::string> out;
        for (const acc_test::event &e : events("proxy")) out.push_back(e.text);
        return out;
    }
    // Through 11 and 12 back to 8; returns what 8 sent to the proxy.
    std::vector<std::string> relink()
    {
        EXPECT_EQ(set_do_acc_state(ACC_RECONNET), 0);
        EXPECT_EQ(set_do_acc_state(ACC_REDIALING), 0);
        // ACC_RECONNET itself reports and clears the proxy, so the record is emptied after it and
        // the returned texts are those of the success alone.
        clear_events();
        EXPECT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
        return proxy_texts();
    }
};

TEST_F(AccRelink, ReturnFromRedialResendsTheListsInOrderBeforeTheRest)
{
    start_acc();
    const std::vector<std::string> lists = acquire_lists();
    ASSERT_GE(lists.size(), 3u);  // the black list needs several parts
    EXPECT_EQ(cmd_of(lists.back()), "3/4");
    // The black list parts all go before the port message, which is the last one. Writing i + 1 <
    // size keeps the loop clear of that last entry.
    for (size_t i = 0; i + 1 < lists.size(); ++i) EXPECT_EQ(cmd_of(lists[i]), "5/0");

    // the first success hands over only its own three messages
    ASSERT_EQ(set_do_acc_state(ACC_DIALING), 0);
    clear_events();
    ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
    std::vector<std::string> first = proxy_texts();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(cmd_of(first[0]), "3/2");
    EXPECT_EQ(cmd_of(first[1]), "3/0");
    EXPECT_EQ(cmd_of(first[2]), "1/0");

    // every re-link: the same list datagrams, then the same three
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> again = relink();
        ASSERT_EQ(again.size(), lists.size() + 3);
        for (size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(again[i], lists[i]) << i;
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(again[lists.size() + i], first[i]);
        EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_SUCCESS);
        // The record was emptied before the success, so this one report shows that each re-link is
        // reported anew.
        EXPECT_EQ(events("log").size(), 1u);
    }
}

// What one acceleration handed over is not re-sent in the next one.
TEST_F(AccRelink, KeptListsEndWithTheAccelerationAndWithANewAcquisition)
{
    struct row {
        const char *name;
        void (*end)();
    } rows[] = {
        {"stop", [] { ASSERT_EQ(set_do_acc_state(ACC_STOP), 0); }},
        {"idle", [] { ASSERT_EQ(set_do_acc_state(ACC_IDLE), 0); }},
        // the next start forgets them
        {"new start", [] {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        start_acc();
        (void)acquire_lists();
        ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
        r.end();
        // This acceleration acquires no lists, so any list datagram seen in its re-link would have
        // to come from the one before.
        start_acc();
        ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
        std::vector<std::string> again = relink();
        ASSERT_EQ(again.size(), 3u);
        EXPECT_EQ(cmd_of(again[0]), "3/2");
        ASSERT_EQ(set_do_acc_state(ACC_STOP), 0);
    }
}

// A re-send that acc-proxy does not take ends the acceleration like any
// other failed hand-off at success.
TEST_F(AccRelink, FailedResendStopsWithoutSuccessReport)
{
    start_acc();
    // The count of the first hand-over tells how many list datagrams the re-send will have.
    const size_t parts = acquire_lists().size();
    ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
    ASSERT_EQ(set_do_acc_state(ACC_RECONNET), 0);
    ASSERT_EQ(set_do_acc_state(ACC_REDIALING), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    g_ctrl_ctx.acc_info.master_fd = pair[0];
    clear_events();
    // Set after the reconnect, whose clear message would otherwise use up one of the answers. The
    // proxy goes away with one list message outstanding, so the port message never arrives.
    proxy_fails_after(static_cast<int>(parts) - 1);
    ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
    EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_IDLE);
    EXPECT_EQ(events("log").size(), 0u);
    EXPECT_EQ(events("proxy").size(), parts - 1);
    EXPECT_EQ(present_sets(), "");
    EXPECT_TRUE(peer_closed(pair[1]));
    close(pair[1]);
    EXPECT_NE(read_test_log().find("send kept list config to mode failed!"), std::string::npos);
}

}  // namespace
