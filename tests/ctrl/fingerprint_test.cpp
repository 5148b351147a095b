// The fingerprint rules, the DHCP message reader and the fingerprint
// store with its exchanges against a small local stand-in service.
#include "capture_frames.h"
#include "ctrl/device_fingerprints.h"
#include "ctrl/dhcp_parse.h"
#include "ctrl/fingerprint_tables.h"
#include "ctrl/https_client.h"
#include "log_capture.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(UserAgentRules, BestWeightWinsAndEqualWeightsJoin)
{
    struct {
        const char *ua;
        uint32_t type;
    } cases[] = {
        {"App/1 iPhone OS 13 iPhone", 0x1C0},                   // 5 (iPhone) beats 3 (iPhone OS)
        {"Browser PlayStation 4 PS5", 0x2},                     // 10 beats 5
        {"Mozilla/5.0 (PlayStation; PlayStation 5/2.26) AppleWebKit/605.1.15", 0x4},
        {"Ignition/1.0 (ps4, ps4)", 0x2},
        {"Ignition/1.0 (ps4, ps4) extra", 0},                   // exact rule only
        {"Microsoft BITS/7.8", 0x1},
        {"Microsoft BITS/7.8 more", 0},                          // exact rule only
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36", 0x1},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64; Xbox; Xbox One) Edge/44.18363.8131", 0x9},
        {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 Chrome/114.0 Mobile Safari/537.36", 0x20},
        {"Instagram 10.0 Android (24/7.0; 480dpi)", 0x20},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 13_2_3 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148", 0x80},
        {"Mozilla/5.0 (iPad; CPU OS 12_4 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148", 0x40},
        {"Mozilla/5.0 (iPod touch; CPU iPhone OS 12_4 like Mac OS X) App/2 iPod7,1", 0x100},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Version/16.1 Safari/605.1.15", 0x200},
        {"curl/8.0.1", 0},
        {"", 0},
        {"windows", 0},                                          // case-sensitive
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.ua);
        EXPECT_EQ(get_type_by_http(c.ua), c.type);
    }
}

TEST(DhcpRules, MessageTypeFieldAndModeDecide)
{
    std::string ps4_request = "53,61,60";
    for (int i = 0; i < 41; ++i) ps4_request += ",0";
    ps4_request += ",255";
    struct {
        const char *name;
        uint8_t type;
        std::string options, opt55, opt60;
        uint32_t want;
    } cases[] = {
        {"PS5 by option 60 in a Request", 3, "53,1", "", "PS5", 0x4},
        {"PS4 and PS5 share a Discover option list", 1, "53,50,61,60,255", "", "", 0x6},
        {"PS4 by option 60 beats the shared list", 1, "53,50,61,60,255", "", "PS4", 0x2},
        {"PS4 request with padding", 3, ps4_request, "", "", 0x2},
        {"Switch request list needs message type 3", 1, "53,50,54,57,55,255", "", "", 0},
        {"Switch request list in a Request", 3, "53,50,54,57,55,255", "", "", 0x10},
        {"Xbox parameter list in any message", 7, "", "3,6", "", 0x8},
        {"Xbox class identifier beats Windows' equal list", 1, "53,61,12,60,55,255", "", "MSFT 5.0 XBOX", 0x8},
        {"Windows class identifier", 8, "", "", "MSFT 5.0", 0x1},
        {"Windows parameter list", 1, "", "1,15,3,6,44,46,47,31,33,121,249,43", "", 0x1},
        {"Android substring rule on option 60", 1, "", "", "android-dhcp-11 extra", 0x20},
        {"exact option 60 rule needs equality", 1, "", "", "dhcpcd 4.0.1x", 0},
        {"Mac OS 9 class", 3, "", "", "Mac OS 9.2.2", 0x200},
        {"Apple parameter list", 1, "", "1,121,3,6,15,119,252", "", 0x1C0},
        {"empty fields match nothing", 1, "", "", "", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_type_by_dhcp(c.type, c.options, c.opt55, c.opt60), c.want);
    }
}

TEST(MacRules, PrefixListsInOrder)
{
    struct {
        uint8_t mac[6];
        size_t len;
        uint32_t type;
    } cases[] = {
        {{0x00, 0x09, 0xBF, 1, 2, 3}, 6, 0x10}, {{0xEC, 0xC4, 0x0D, 0, 0, 0}, 6, 0x10},
        {{0x00, 0x04, 0x1F, 9, 9, 9}, 6, 0x6},  {{0xFC, 0x0F, 0xE6, 0, 0, 1}, 6, 0x6},
        {{0x00, 0x03, 0xFF, 0, 0, 0}, 6, 0x8},  {{0xF4, 0x6A, 0xD7, 0, 0, 0}, 6, 0x8},
        {{0x00, 0x03, 0xFE, 0, 0, 0}, 6, 0},    {{0x00, 0x09, 0xBF, 1, 2, 3}, 5, 0},
    };
    for (auto &c : cases) EXPECT_EQ(get_type_by_mac(c.mac, c.len), c.type);
    EXPECT_EQ(get_type_by_app_protocol(47), 0x8u);
    EXPECT_EQ(get_type_by_app_protocol(173), 0x10u);
    EXPECT_EQ(get_type_by_app_protocol(231), 0x6u);
    EXPECT_EQ(get_type_by_app_protocol(7), 0u);
}

TEST(DhcpParse, ReadsClientMessagesWithinBounds)
{
    using namespace frames;
    const mac_t c{2, 0, 0, 0, 0, 1};
    bytes discover = dhcp_request(c, {{53, 1}, {61, 1, 2, 0, 0, 0, 0, 1}, {0}, opt_text(60, "MSFT 5.0"),
                                      {55, 1, 15, 3, 6, 44, 46, 47, 31, 33, 121, 249, 43}});
    dhcp_info_t d;
    ASSERT_EQ(parse_dhcp_message(discover.data(), discover.size(), &d), DHCP_PARSE_OK);
    EXPECT_EQ(d.msg_type, 1);
    EXPECT_STREQ(d.options, "53,61,0,60,55,255");
    EXPECT_STREQ(d.option55, "1,15,3,6,44,46,47,31,33,121,249,43");
    EXPECT_STREQ(d.option60, "MSFT 5.0");

    bytes offer = dhcp_request(c, {{53, 2}}, 2);
    EXPECT_EQ(parse_dhcp_message(offer.data(), offer.size(), &d), DHCP_PARSE_NOT_REQUEST);
    bytes no_cookie = discover;
    no_cookie[236] = 0;
    EXPECT_EQ(parse_dhcp_message(no_cookie.data(), no_cookie.size(), &d), DHCP_PARSE_NO_COOKIE);
    EXPECT_EQ(parse_dhcp_message(discover.data(), 239, &d), DHCP_PARSE_SHORT);
    bytes no_type = dhcp_request(c, {opt_text(60, "x")});
    EXPECT_EQ(parse_dhcp_message(no_type.data(), no_type.size(), &d), DHCP_PARSE_NO_TYPE);

    // an option whose length runs past the end keeps what came before
    bytes cut = dhcp_request(c, {{53, 3}, opt_text(60, "abc")});
    cut.pop_back();  // end code
    cut.back() = 'z';
    cut[cut.size() - 4] = 200;
    ASSERT_EQ(parse_dhcp_message(cut.data(), cut.size(), &d), DHCP_PARSE_OK);
    EXPECT_STREQ(d.options, "53,60");
    EXPECT_STREQ(d.option60, "");

    // 300 option codes, and control bytes in the class identifier
    bytes many(236, 0);
    many[0] = 1;
    many.insert(many.end(), {0x63, 0x82, 0x53, 0x63, 53, 1, 3, 60, 3, 'a', 0x01, 'b'});
    many.insert(many.end(), 300, 0);
    ASSERT_EQ(parse_dhcp_message(many.data(), many.size(), &d), DHCP_PARSE_OK);
    EXPECT_LE(strlen(d.options), 127u);
    EXPECT_EQ(std::string(d.options).substr(0, 7), "53,60,0");
    EXPECT_NE(std::string(d.options).back(), ',');
    EXPECT_STREQ(d.option60, "a.b");
}

TEST(DeviceNames, CodesAndPrefixMatching)
{
    struct {
        const char *name;
        uint8_t code;
    } cases[] = {{"Windows", 1}, {"Windows 11", 1}, {"Xbox One", 3}, {"Xbox 360", 3}, {"PlayStation 4", 2},
                 {"playstation 4", 0}, {"PlayStation 5 Pro", 8}, {"iOS", 6}, {"Mac OS X", 7},
                 {"Nintendo Switch", 4}, {"Android", 5}, {"Other", 99}, {"Unknown", 0}, {"", 0}};
    for (auto &c : cases) EXPECT_EQ(device_name_code(c.name), c.code) << c.name;
    EXPECT_STREQ(device_code_name(5), "Android");
    EXPECT_EQ(device_code_name(0), nullptr);
    EXPECT_EQ(device_code_name(6 + 256 - 256), std::string("iOS"));
}

// A one-connection-at-a-time HTTP responder on 127.0.0.1:6080 that
// records each request and answers from a queue.
class FakeService {
public:
    FakeService()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(6080);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd_, 8) == 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~FakeService()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    void answer(int status, std::string body)
    {
        std::lock_guard l(m_);
        replies_.push_back({status, std::move(body)});
    }
    std::vector<std::string> requests()
    {
        std::lock_guard l(m_);
        return requests_;
    }

private:
    void serve()
    {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            size_t want = std::string::npos;
            while (req.size() < want) {
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
                size_t hdr = req.find("\r\n\r\n");
                if (hdr != std::string::npos && want == std::string::npos) {
                    size_t cl = req.find("Content-Length: ");
                    size_t len = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
                    want = hdr + 4 + len;
                }
            }
            std::pair<int, std::string> r{200, R"({"device_name":"Other"})"};
            {
                std::lock_guard l(m_);
                requests_.push_back(req);
                if (!replies_.empty()) {
                    r = replies_.front();
                    replies_.erase(replies_.begin());
                }
            }
            std::string out = "HTTP/1.1 " + std::to_string(r.first) + " X\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " + std::to_string(r.second.size()) +
                              "\r\n\r\n" + r.second;
            (void)!send(c, out.data(), out.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::pair<int, std::string>> replies_;
    std::vector<std::string> requests_;
};

std::string body_of(const std::string &req)
{
    size_t p = req.find("\r\n\r\n");
    return p == std::string::npos ? "" : req.substr(p + 4);
}

TEST(FingerprintStore, EvidenceRingAndRemoteExchanges)
{
    open_test_log();
    ASSERT_EQ(device_fingerprints_init(), 0);
    https_set_hosts("127.0.0.1", "127.0.0.1", "127.0.0.1");
    set_fingerprint_key("k&y 12345");
    FakeService svc;
    ASSERT_TRUE(svc.ok());
    const char *mac = "02:00:00:00:AB:01";

    record_dhcp_fingerprint(mac, 1, "53,61,12,60,55,255", "1,3,6", "MSFT 5.0");
    record_dhcp_fingerprint(mac, 3, "53,61,50,54,12,81,60,55,255", "1,3,6,15", "MSFT 5.0");
    record_dhcp_fingerprint(mac, 5, "ignored", "ignored", "ignored");
    for (int i = 0; i < 6; ++i) record_user_agent(mac, ("UA-" + std::to_string(i)).c_str());
    record_user_agent(mac, "");
    FINGERPRINTS_INFO rec;
    ASSERT_TRUE(get_fingerprint_record(mac, &rec));
    EXPECT_STREQ(rec.szUserAgent[0], "UA-5");  // the sixth replaced the oldest
    EXPECT_STREQ(rec.szUserAgent[1], "UA-1");
    EXPECT_EQ(rec.ucNextSlot, 1);
    EXPECT_STREQ(rec.szRequestOptions, "53,61,50,54,12,81,60,55,255");

    // the first query sends the evidence; the answer is cached
    svc.answer(200, R"({"mac":"x","device_name":"Xbox One"})");
    EXPECT_EQ(get_remote_device_type(mac, 1), 3);
    EXPECT_EQ(get_remote_device_type(mac, 1), 3);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].rfind("GET /api/fingerprint/query?key=k%26y%2012345 HTTP/1.1\r\n", 0), 0u) << reqs[0];
    EXPECT_EQ(body_of(reqs[0]),
              R"({"mac":"02:00:00:00:AB:01","local_device_name":"Windows","dhcp_discover_options":"53,61,12,60,55,255",)"
              R"("dhcp_discover_option60":"MSFT 5.0","dhcp_request_options":"53,61,50,54,12,81,60,55,255",)"
              R"("dhcp_request_option55":"1,3,6,15","dhcp_request_option60":"MSFT 5.0",)"
              R"("http_user_agents":["UA-5","UA-1","UA-2","UA-3","UA-4"]})");

    // evidence already held changes nothing
    record_user_agent(mac, "UA-3");
    record_dhcp_fingerprint(mac, 1, "53,61,12,60,55,255", "1,3,6", "MSFT 5.0");
    ASSERT_TRUE(get_fingerprint_record(mac, &rec));
    EXPECT_EQ(rec.ucChanged, 0);

    // a failed exchange keeps the record marked; a reply without a name
    // stores 0 and clears the mark
    record_user_agent(mac, "UA-new");
    svc.answer(403, R"({"code":403,"msg":"bad key"})");
    EXPECT_EQ(get_remote_device_type(mac, 0), 0);
    svc.answer(200, "not json");
    EXPECT_EQ(get_remote_device_type(mac, 0), 0);
    ASSERT_TRUE(get_fingerprint_record(mac, &rec));
    EXPECT_EQ(rec.ucChanged, 1);
    svc.answer(200, R"({"mac":"x"})");
    EXPECT_EQ(get_remote_device_type(mac, 0), 0);
    ASSERT_TRUE(get_fingerprint_record(mac, &rec));
    EXPECT_EQ(rec.ucChanged, 0);
    EXPECT_EQ(svc.requests().size(), 4u);
    EXPECT_EQ(body_of(svc.requests()[3]).find("local_device_name"), std::string::npos);

    // modification: the name of the code; code 0 is refused locally
    EXPECT_EQ(set_remote_device_type(mac, 5), 0);
    EXPECT_EQ(body_of(svc.requests().back()), R"({"mac":"02:00:00:00:AB:01","device_name":"Android"})");
    EXPECT_EQ(svc.requests().back().rfind("POST /api/fingerprint/modify?key=", 0), 0u);
    ASSERT_TRUE(get_fingerprint_record(mac, &rec));
    EXPECT_EQ(rec.ucRemoteType, 5);
    EXPECT_EQ(get_remote_device_type(mac, 0), 5);  // unchanged: the stored value
    size_t before = svc.requests().size();
    EXPECT_EQ(set_remote_device_type(mac, 0), 12);
    EXPECT_EQ(svc.requests().size(), before);
}

// The listing's call answers from the store at once, whatever the service
// does; the query runs on its own thread within its time-out and its
// answer is what the next listing returns.
TEST(FingerprintStore, ListingNeverWaitsForTheService)
{
    open_test_log();
    ASSERT_EQ(device_fingerprints_init(), 0);
    https_set_hosts("127.0.0.1", "127.0.0.1", "127.0.0.1");
    set_fingerprint_key("k");
    const char *mac = "02:00:00:00:AB:02";
    record_user_agent(mac, "UA-hang");

    auto wait_idle = [](int seconds) {
        for (int i = 0; i < seconds * 100 && pending_fingerprint_queries() != 0; ++i) usleep(10 * 1000);
        return pending_fingerprint_queries();
    };
    {
        // a service that takes the connection and never answers
        int hang = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(hang, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(6080);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(hang, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(hang, 8), 0);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) EXPECT_EQ(request_remote_device_type(mac, 1), 0);
        auto spent = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(spent, std::chrono::seconds(FP_QUERY_TIMEOUT_SEC)) << "the listing waited";
        EXPECT_EQ(pending_fingerprint_queries(), 1u);  // queued once
        EXPECT_EQ(wait_idle(FP_QUERY_TIMEOUT_SEC * 4), 0u) << "the query outlived its time-out";
        close(hang);
    }
    FINGERPRINTS_INFO rec;
    ASSERT_TRUE(get_fingerprint_record(mac, &rec));
    EXPECT_EQ(rec.ucChanged, 1);  // asked again by the next listing
    EXPECT_NE(read_test_log().find("[remote device] get device failed!"), std::string::npos);

    FakeService svc;
    ASSERT_TRUE(svc.ok());
    svc.answer(200, R"({"device_name":"PlayStation 5"})");
    EXPECT_EQ(request_remote_device_type(mac, 1), 0);
    EXPECT_EQ(wait_idle(FP_QUERY_TIMEOUT_SEC * 4), 0u);
    EXPECT_EQ(request_remote_device_type(mac, 1), 8);
    EXPECT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(pending_fingerprint_queries(), 0u);  // unchanged: nothing queued
}

}  // namespace
