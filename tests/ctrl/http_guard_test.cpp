// The local API's header checks: framing, Host and Origin, as tables.
#include "ctrl/http_guard.h"

#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

http_guard_policy router_policy()
{
    http_guard_policy p{};
    p.self_host = "192.168.1.1";
    p.self_port = 8090;
    p.origins[p.origin_count++] = "https://web.cloud.example";
    p.origins[p.origin_count++] = "http://console.example:8080/";
    p.hosts[p.host_count++] = "router.lan";
    return p;
}

struct header_case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> headers;
    http_guard_verdict want;
    bool http11 = false;  // Host required
};

class GuardTest : public ::testing::TestWithParam<header_case> {};

TEST_P(GuardTest, Verdict)
{
    evkeyvalq headers;
    headers.tqh_first = nullptr;
    headers.tqh_last = &headers.tqh_first;
    for (const auto &[k, v] : GetParam().headers) ASSERT_EQ(evhttp_add_header(&headers, k, v), 0);
    EXPECT_EQ(check_request_headers(&headers, router_policy(), GetParam().http11), GetParam().want);
    evhttp_clear_headers(&headers);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, GuardTest,
    ::testing::Values(
        // an application or curl: no Origin, the router's address
        header_case{"app", {{"Host", "192.168.1.1:8090"}, {"Content-Length", "12"}}, GUARD_PASS},
        header_case{"no_host", {{"Content-Length", "12"}}, GUARD_PASS},
        header_case{"http11_no_host", {{"Content-Length", "12"}}, GUARD_NO_HOST, true},
        header_case{"http11_host", {{"Host", "192.168.1.1"}}, GUARD_PASS, true},
        header_case{"http11_framing_first", {{"Content-Length", "5"}, {"Content-Length", "50"}},
                    GUARD_BAD_FRAMING, true},
        header_case{"bare_address", {{"Host", "192.168.1.1"}}, GUARD_PASS},
        header_case{"named", {{"Host", "ROUTER.lan."}}, GUARD_PASS},
        header_case{"same_length_twice", {{"Content-Length", "5"}, {"content-length", "5"}}, GUARD_PASS},
        // framing comes first: which bytes form the body must be certain
        header_case{"conflicting_length", {{"Content-Length", "5"}, {"Content-Length", "50"}}, GUARD_BAD_FRAMING},
        header_case{"length_list", {{"Content-Length", "5, 5"}}, GUARD_BAD_FRAMING},
        header_case{"length_and_chunked", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}, {"Host", "x"}},
                    GUARD_BAD_FRAMING},
        header_case{"chunked_alone", {{"Transfer-Encoding", "chunked"}}, GUARD_PASS},
        // DNS rebinding: a page's own name that now resolves to the router
        header_case{"rebound_name", {{"Host", "attacker.example"}}, GUARD_BAD_HOST},
        header_case{"other_port", {{"Host", "192.168.1.1:80"}}, GUARD_BAD_HOST},
        header_case{"two_hosts", {{"Host", "192.168.1.1"}, {"Host", "attacker.example"}}, GUARD_BAD_HOST},
        header_case{"empty_host", {{"Host", ""}}, GUARD_BAD_HOST},
        header_case{"userinfo_host", {{"Host", "router.lan@attacker.example"}}, GUARD_BAD_HOST},
        // browsers
        header_case{"cloud_page", {{"Host", "192.168.1.1:8090"}, {"Origin", "https://WEB.cloud.example:443"}}, GUARD_PASS},
        header_case{"own_console", {{"Origin", "http://192.168.1.1:8090"}}, GUARD_PASS},
        header_case{"listed_console", {{"Origin", "http://console.example:8080"}}, GUARD_PASS},
        header_case{"own_console_by_name", {{"Host", "router.lan:8090"}, {"Origin", "http://router.lan:8090"}},
                    GUARD_PASS},
        header_case{"own_name_over_https", {{"Origin", "https://router.lan:8090"}}, GUARD_BAD_ORIGIN},
        header_case{"foreign_page", {{"Host", "192.168.1.1:8090"}, {"Origin", "https://evil.example"}}, GUARD_BAD_ORIGIN},
        header_case{"cloud_over_http", {{"Origin", "http://web.cloud.example"}}, GUARD_BAD_ORIGIN},
        header_case{"own_address_other_port", {{"Origin", "http://192.168.1.1"}}, GUARD_BAD_ORIGIN},
        header_case{"sandboxed", {{"Origin", "null"}}, GUARD_BAD_ORIGIN},
        header_case{"suffix_trick", {{"Origin", "https://web.cloud.example.evil.example"}}, GUARD_BAD_ORIGIN},
        header_case{"two_origins", {{"Origin", "https://web.cloud.example"}, {"Origin", "https://evil.example"}},
                    GUARD_BAD_ORIGIN}),
    [](const ::testing::TestParamInfo<header_case> &info) { return std::string(info.param.name); });

TEST(GuardTest, OriginTexts)
{
    for (const char *good : {"https://a.example", "http://a.example:8080", "https://[fe80::1]:9", "HTTP://A/"})
        EXPECT_TRUE(is_origin_text(good)) << good;
    for (const char *bad : {"", "a.example", "ftp://a.example", "https://", "https://a.example:0",
                            "https://a.example:99999", "https://a.example/path", "https://u@a.example"})
        EXPECT_FALSE(is_origin_text(bad)) << bad;
}

}  // namespace
