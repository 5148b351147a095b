// The domain map is persistent: a copy taken before a write must keep its
// entries whatever later writes do, while the writes share its nodes.
#include "proxy/rule_store.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using model = std::map<std::string, int32_t>;

void expect_same(const GAME_CFG_MAP &m, const model &want)
{
    ASSERT_EQ(m.size(), want.size());
    for (const auto &[k, id] : want) {
        const GAME_CFG_INFO *g = m.find(k);
        ASSERT_NE(g, nullptr) << k;
        EXPECT_EQ(g->uiGameId, id) << k;
    }
    size_t seen = 0;
    m.for_each([&](std::string_view k, const GAME_CFG_INFO &) {
        ++seen;
        EXPECT_TRUE(want.count(std::string(k))) << k;
    });
    EXPECT_EQ(seen, want.size());
    const auto ordered = m.in_key_order();
    ASSERT_EQ(ordered.size(), want.size());
    auto it = want.begin();
    for (const auto &[k, cfg] : ordered) {
        EXPECT_EQ(k, it->first);
        EXPECT_EQ(cfg->uiGameId, (it++)->second);
    }
}

TEST(DomainMap, EveryCopyKeepsItsEntriesAcrossLaterWrites)
{
    std::mt19937 rng(29);
    GAME_CFG_MAP live;
    model want;
    std::vector<std::pair<GAME_CFG_MAP, model>> kept;
    uint64_t write_id = 0;
    // Writes of growing size, so leaves split under copies held
    // elsewhere; a quarter of the operations erase.
    for (int w = 0; w < 40; ++w) {
        ++write_id;
        const int ops = 1 + w * 25;
        for (int i = 0; i < ops; ++i) {
            const std::string key = "k" + std::to_string(rng() % 3000) + ".example";
            if (rng() % 4 == 0) {
                EXPECT_EQ(live.erase(write_id, key), want.erase(key) == 1) << key;
            } else {
                GAME_CFG_INFO g{};
                g.uiGameId = static_cast<int32_t>(rng() % 1000);
                const bool fresh = !want.count(key);
                EXPECT_EQ(live.emplace(write_id, key, g), fresh) << key;
                if (fresh) want[key] = g.uiGameId;  // an existing key keeps its record
            }
        }
        kept.emplace_back(live, want);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same(kept[i].first, kept[i].second);
    }
}

}  // namespace
