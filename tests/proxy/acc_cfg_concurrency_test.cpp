// Readers on several threads while the writers change the store: no
// reader may see a torn record (built to run under ThreadSanitizer too).
// One writer is the DNS effects worker, which the clears stop and the
// next post starts again.
#include "proxy/acc_cfg.h"
#include "proxy/dns_effects.h"
#include "proxy/proxy_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

json_object *acc_cfg_msg(char tag)
{
    std::string t(1, tag);
    std::string text = R"({"dns-addr":"10.0.0.1","dns-port":53)";
    for (const char *k : {"ipWNetT", "ipGNetT", "ipBNetT", "ipWNetU", "ipGNetU", "ipBNetU",
                          "ipWNetP", "ipGNetP", "ipBNetP"})
        text += std::string(",\"") + k + "\":\"" + t + t + t + "\"";
    text += "}";
    return json_tokener_parse(text.c_str());
}

TEST(AccCfgConcurrency, ReadersNeverSeeHalfUpdates)
{
    ASSERT_EQ(acc_cfg_init(), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0}, reads{0};

    auto reader = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            ACC_CFG_INFO c;
            copy_acc_cfg_info(&c);
            if (c.ucIsConfigured) {
                char first = c.ucIpWNetT[0];
                const char *names[] = {c.ucIpGNetT, c.ucIpBNetT, c.ucIpWNetU, c.ucIpGNetU,
                                       c.ucIpBNetU, c.ucIpWNetP, c.ucIpGNetP, c.ucIpBNetP};
                for (const char *n : names)
                    if (n[0] != first || std::strlen(n) != 3) ++torn;
            }
            // Every domain rule is written with game id == area id.
            GAME_CFG_INFO g;
            if (find_domain_rule("x.cdn.example", &g) == 0 && g.uiGameId != g.uiAreaId) ++torn;
            if (find_domain_cfg("alias.example", &g) == 0 && g.uiGameId != g.uiAreaId) ++torn;
            acc_rules_ptr r = get_acc_rules();
            r->domains->for_each([&](std::string_view, const GAME_CFG_INFO &v) {
                if (v.uiGameId != v.uiAreaId) ++torn;
            });
            DOWNLOAD_CN2_CFG n;
            if (find_download_cn2_cfg(1, 80, &n) == 0 && n.uiAccIp != n.usAccPort) ++torn;
            if (find_download_cn2_cfg(2, 80, &n) == 0 && n.uiAccIp != n.usAccPort) ++torn;
            (void)is_udp_port_white(53);
            (void)is_tcp_port_white(443);
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back(reader);

    // A second writer, like the DNS answer path.
    std::thread dns_writer([&] {
        for (uint32_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
            (void)inherit_domain_cfg("base.example", "alias.example");
            (void)add_download_cn2_cfg(1, 80, i % 60000, static_cast<uint16_t>(i % 60000));
            (void)add_download_cdn_cfg("d", i, 80, "a", i, 81);
        }
    });

    const uint64_t done_before = get_dns_effect_stats().ulDone;
    // Download work as answers queue it: accelerating server 0.0.x.y on
    // port x * 256 + y.
    auto post = [](uint32_t i) {
        DNS_DOWNLOAD_JOB j{};
        j.dl.ucType = DOWNLOAD_TYPE_CN2;
        std::strcpy(j.dl.szDownloadDomain, "d");
        j.dl.usDownloadPort = 80;
        const auto port = static_cast<uint16_t>(i % 60000 + 1);
        std::snprintf(j.dl.szAccDomain, sizeof j.dl.szAccDomain, "0.0.%u.%u", port >> 8,
                      port & 0xffu);
        j.dl.usAccPort = port;
        j.uiDownloadIp = 2;
        j.ulEpoch = get_domain_epoch();
        return post_download_job(j);
    };
    std::thread poster([&] {
        for (uint32_t i = 1; !stop.load(std::memory_order_relaxed); ++i) (void)post(i);
    });

    for (int round = 0; round < 300; ++round) {
        json_object *m = acc_cfg_msg(round % 2 ? 'a' : 'b');
        ASSERT_EQ(set_acc_cfg_info(m), 0);
        json_object_put(m);
        std::string d = "{\"black\":[\"" + std::to_string(round) + ":" + std::to_string(round) +
                        ":base.example:0:0:[]\",\"" + std::to_string(round) + ":" +
                        std::to_string(round) + ":][^x\\\\.:0:0:[1]\"]}";
        json_object *dm = json_tokener_parse(d.c_str());
        ASSERT_NE(dm, nullptr) << d;
        ASSERT_EQ(set_dns_cfg(dm), 0);
        json_object_put(dm);
        ASSERT_EQ(save_ports_config("53", PORT_LIST_UDP), 0);
        ASSERT_EQ(save_ports_config("400-500", PORT_LIST_TCP), 0);
        if (round % 10 == 9) {
            ASSERT_EQ(clear_acc_cfg_info(), 0);
        }
    }
    stop = true;
    for (auto &t : readers) t.join();
    dns_writer.join();
    poster.join();
    EXPECT_EQ(torn.load(), 0);
    // The worker took part (the last round's clear stopped it: once more).
    (void)post(1);
    for (int i = 0; i < 1000 && get_dns_effect_stats().ulDone == done_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(get_dns_effect_stats().ulDone, done_before);
    EXPECT_GT(reads.load(), 0);
    acc_cfg_destroy();
}

}  // namespace
