// The registry and the two hash types, called directly.
#include "common/c_owner.h"
#include "ipsetd/ip_set_core.h"
#include "ipsetd/ip_set_hash_net.h"
#include "ipsetd/ip_set_hash_netport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Allocation counter over the linker's --wrap of malloc, calloc, realloc.
extern long g_alloc_calls;

namespace {

constexpr uint8_t TCP = 6, UDP = 17;

uint32_t ip4(const char *s)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, s, &a), 1) << s;
    return ntohl(a.s_addr);
}

class IpSetCore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(ip_set_core_init(), 0); }
    void SetUp() override { ASSERT_EQ(ip_set_destroy(nullptr), 0); }
    void TearDown() override { EXPECT_EQ(ip_set_destroy(""), 0); }

    static json_ptr list(const char *name, uint8_t expect_rc = 0)
    {
        json_ptr out(json_object_new_object());
        EXPECT_EQ(ip_set_list(name, out.get()), expect_rc);
        return out;
    }
    // The element strings of one set, in listing order.
    static std::vector<std::string> entries(const char *name)
    {
        json_ptr out = list(name);
        json_object *sets, *entry;
        std::vector<std::string> v;
        if (!json_object_object_get_ex(out.get(), "sets", &sets)) return v;
        json_object *set = json_object_array_get_idx(sets, 0);
        if (!set || !json_object_object_get_ex(set, "entry", &entry)) return v;
        for (size_t i = 0; i < json_object_array_length(entry); i++)
            v.emplace_back(json_object_get_string(json_object_array_get_idx(entry, i)));
        return v;
    }
    static std::vector<int> prefixes(const char *name)
    {
        std::vector<int> v;
        const ip_set *set = ip_set_find(name);
        for (const uint8_t *p = set ? set->ucPrefix : nullptr; p && *p; p++) v.push_back(*p);
        return v;
    }
    static std::vector<std::string> set_names()
    {
        json_ptr out = list("");
        json_object *sets;
        std::vector<std::string> v;
        EXPECT_TRUE(json_object_object_get_ex(out.get(), "sets", &sets));
        for (size_t i = 0; i < json_object_array_length(sets); i++) {
            json_object *n;
            json_object_object_get_ex(json_object_array_get_idx(sets, i), "sets_name", &n);
            v.emplace_back(json_object_get_string(n));
        }
        return v;
    }
};

TEST(IpSetHash, BucketMatchesTheOneWordMix)
{
    // Values from an independent implementation of the mix and the
    // multiplicative fold.
    struct {
        uint32_t ip, seed, bucket;
    } cases[] = {
        {0, 0, 1384},
        {0x0a000000, 0, 1094},
        {0x0a000000, 0x12345678, 226},
        {0xc0a80101, 0xdeadbeef, 1241},
        {0xffffffff, 0xffffffff, 1318},
        {0x01020304, 1, 629},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(ip_set_hash_bucket(c.ip, c.seed), c.bucket);
    }
}

TEST(IpSetHash, NextBlockIsTheLargestAlignedBlockInRange)
{
    struct {
        uint32_t from, to;
        uint8_t prefix;
        uint32_t last;
    } cases[] = {
        {0x0a000000, 0x0affffff, 8, 0x0affffff},
        {0x0a000000, 0x0a0000ff, 24, 0x0a0000ff},
        {0x0a000080, 0x0a0000ff, 25, 0x0a0000ff},
        {0x0a000000, 0x0a00017f, 24, 0x0a0000ff},  // range of 1.5 blocks
        {0x0a000001, 0x0a0000ff, 32, 0x0a000001},  // unaligned start
        {0x01020304, 0x01020304, 32, 0x01020304},
        {0x80000000, 0xffffffff, 1, 0xffffffff},
        {0x00000000, 0x7fffffff, 1, 0x7fffffff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        uint32_t last = 0;
        EXPECT_EQ(ip_set_next_block(c.from, c.to, &last), c.prefix);
        EXPECT_EQ(last, c.last);
    }
}

TEST_F(IpSetCore, TypeRegistrationRefusesDuplicatesAndOtherVersions)
{
    EXPECT_EQ(ip_set_type_register(&ip_set_hash_net_type), IP_SET_RC_TYPE_EXISTS);
    EXPECT_EQ(ip_set_type_register(&ip_set_hash_netport_type), IP_SET_RC_TYPE_EXISTS);
    ip_set_type other = ip_set_hash_net_type;
    other.type_id = 7;
    other.protocol_version = 5;
    EXPECT_EQ(ip_set_type_register(&other), IP_SET_RC_PROTO_VER);
}

TEST_F(IpSetCore, CreateChecksNameAndType)
{
    const std::string n31(31, 'n'), n32(32, 'm');
    struct {
        uint8_t type;
        const char *name;
        uint8_t rc;
    } cases[] = {
        {1, n31.c_str(), IP_SET_RC_OK},
        {2, "ucIpWNetP", IP_SET_RC_OK},
        {1, n32.c_str(), IP_SET_RC_INVALID},
        {1, "", IP_SET_RC_INVALID},
        {1, nullptr, IP_SET_RC_INVALID},
        {0, "t0", IP_SET_RC_INVALID},
        {3, "t3", IP_SET_RC_INVALID},
        {1, "ucIpWNetP", IP_SET_RC_SET_EXISTS},  // the other type, same name
        {2, n31.c_str(), IP_SET_RC_SET_EXISTS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(ip_set_create(c.type, c.name, 65536), c.rc);
    }
    EXPECT_EQ(ip_set_count(), 2);
    ASSERT_NE(ip_set_find(n31.c_str()), nullptr);
    EXPECT_STREQ(ip_set_find(n31.c_str())->pType->name, "hash:net");
    EXPECT_STREQ(ip_set_find("ucIpWNetP")->pType->name, "hash:net,port");
}

TEST_F(IpSetCore, RegistryHolds256Sets)
{
    char name[16];
    for (int i = 0; i < 256; i++) {
        snprintf(name, sizeof name, "s%d", i);
        ASSERT_EQ(ip_set_create(1 + i % 2, name, 1024), 0) << name;
    }
    EXPECT_EQ(ip_set_create(1, "s256", 1024), IP_SET_RC_MAX_SETS);
    EXPECT_EQ(ip_set_create(1, "s0", 1024), IP_SET_RC_SET_EXISTS);
    ASSERT_EQ(ip_set_destroy("s100"), 0);
    EXPECT_EQ(ip_set_create(1, "s256", 1024), 0);
    EXPECT_EQ(ip_set_count(), 256);
    // The newcomer goes last; the others keep their creation order.
    std::vector<std::string> names = set_names();
    ASSERT_EQ(names.size(), 256u);
    EXPECT_EQ(names[99], "s99");
    EXPECT_EQ(names[100], "s101");
    EXPECT_EQ(names[255], "s256");
}

TEST_F(IpSetCore, DestroyByNameAndAll)
{
    for (const char *n : {"a", "b", "c"}) ASSERT_EQ(ip_set_create(1, n, 65536), 0);
    ASSERT_EQ(ip_set_add("c", TCP, ip4("1.2.3.4"), 32, 0), 0);
    EXPECT_EQ(ip_set_destroy("c"), 0);
    EXPECT_EQ(set_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ip_set_destroy("c"), IP_SET_RC_NO_SET);
    EXPECT_EQ(ip_set_test("c", TCP, ip4("1.2.3.4"), 32, 0), IP_SET_RC_NO_SET);
    ASSERT_EQ(ip_set_add("a", TCP, ip4("1.2.3.4"), 32, 0), 0);
    EXPECT_EQ(ip_set_destroy(""), 0);
    EXPECT_EQ(ip_set_count(), 0);
    EXPECT_EQ(ip_set_find("a"), nullptr);
    EXPECT_EQ(ip_set_create(1, "a", 65536), 0);  // the name is free again
}

TEST_F(IpSetCore, OperationsOnMissingOrUnnamedSets)
{
    struct {
        const char *name;
        uint8_t rc;
    } cases[] = {{"nope", IP_SET_RC_NO_SET}, {"", IP_SET_RC_INVALID}, {nullptr, IP_SET_RC_INVALID}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(ip_set_add(c.name, TCP, 1, 32, 0), c.rc);
        EXPECT_EQ(ip_set_test(c.name, TCP, 1, 32, 0), c.rc);
        EXPECT_EQ(ip_set_del(c.name, TCP, 1, 32, 0), c.rc);
    }
    EXPECT_EQ(ip_set_flush("nope"), IP_SET_RC_NO_SET);
    EXPECT_EQ(ip_set_list("", nullptr), IP_SET_RC_INVALID);
    list("nope", IP_SET_RC_NO_SET);
}

TEST_F(IpSetCore, LongestPrefixFirstAndProtocolIsPartOfTheElement)
{
    ASSERT_EQ(ip_set_create(1, "w", 65536), 0);
    ASSERT_EQ(ip_set_add("w", TCP, ip4("10.0.0.0"), 8, 0), 0);
    ASSERT_EQ(ip_set_add("w", TCP, ip4("10.1.0.0"), 16, 0), 0);
    EXPECT_EQ(prefixes("w"), (std::vector<int>{16, 8}));
    struct {
        const char *ip;
        uint8_t cidr, proto, rc;
    } cases[] = {
        {"10.2.3.4", 32, TCP, 0},  // only the /8 holds it
        {"10.2.3.4", 32, UDP, IP_SET_RC_NOT_FOUND},
        {"10.1.2.3", 32, TCP, 0},
        {"10.1.2.3", 24, TCP, 0},
        {"10.0.0.0", 8, TCP, 0},
        {"11.0.0.1", 32, TCP, IP_SET_RC_NOT_FOUND},
        {"9.255.255.255", 32, TCP, IP_SET_RC_NOT_FOUND},
        {"10.2.3.4", 0, TCP, IP_SET_RC_NOT_FOUND},  // prefix length 0 finds nothing
        {"10.2.3.4", 33, TCP, 0},                   // above 32 acts as 32
        {"10.2.3.4", 200, TCP, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + "/" + std::to_string(c.cidr));
        EXPECT_EQ(ip_set_test("w", c.proto, ip4(c.ip), c.cidr, 0), c.rc);
    }
}

TEST_F(IpSetCore, PrefixListStaysDescendingAndDistinct)
{
    ASSERT_EQ(ip_set_create(1, "p", 65536), 0);
    for (int c : {24, 8, 32, 16, 8, 1, 32, 31})
        ASSERT_EQ(ip_set_add("p", TCP, ip4("172.16.33.44"), c, 0), 0) << c;
    EXPECT_EQ(prefixes("p"), (std::vector<int>{32, 31, 24, 16, 8, 1}));
    for (int c = 1; c <= 32; c++) ASSERT_EQ(ip_set_add("p", UDP, ip4("1.2.3.4"), c, 0), 0);
    std::vector<int> all;
    for (int c = 32; c >= 1; c--) all.push_back(c);
    EXPECT_EQ(prefixes("p"), all);
}

TEST_F(IpSetCore, ListingStrings)
{
    struct {
        uint8_t type;
        const char *ip;
        uint8_t cidr, proto;
        uint16_t port;
        const char *text;
    } cases[] = {
        {1, "10.1.2.3", 24, TCP, 0, "10.1.2.0/24"},
        {1, "1.2.3.4", 32, TCP, 0, "1.2.3.4"},
        {1, "1.2.3.4", 40, TCP, 0, "1.2.3.4"},
        {1, "128.1.2.3", 1, UDP, 0, "128.0.0.0/1"},
        {1, "1.2.3.5", 31, UDP, 0, "1.2.3.4/31"},
        {2, "1.2.3.4", 32, UDP, 3074, "1.2.3.4,3074"},
        {2, "1.2.3.4", 24, UDP, 3074, "1.2.3.0/24,17:3074"},
        {2, "200.1.2.3", 16, TCP, 0, "200.1.0.0/16,6:0"},
        {2, "255.255.255.255", 32, TCP, 65535, "255.255.255.255,65535"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(ip_set_create(c.type, "l", 65536), 0);
        ASSERT_EQ(ip_set_add("l", c.proto, ip4(c.ip), c.cidr, c.port), 0);
        EXPECT_EQ(entries("l"), std::vector<std::string>{c.text});
        ASSERT_EQ(ip_set_destroy("l"), 0);
    }
}

TEST_F(IpSetCore, ListingIsChainOrderNewestFirst)
{
    ASSERT_EQ(ip_set_create(1, "o", 65536), 0);
    // Same masked address: one chain; the newest element lists first.
    for (int c : {8, 16, 24}) ASSERT_EQ(ip_set_add("o", TCP, ip4("10.0.0.0"), c, 0), 0);
    const ip_set *set = ip_set_find("o");
    EXPECT_EQ(set->uiElements, 3u);
    EXPECT_EQ(set->pChains[ip_set_hash_bucket(ip4("10.0.0.0"), set->uiSeed)].uiCount, 3u);
    EXPECT_EQ(entries("o"), (std::vector<std::string>{"10.0.0.0/24", "10.0.0.0/16", "10.0.0.0/8"}));
}

TEST_F(IpSetCore, ListingJsonText)
{
    EXPECT_STREQ(json_object_to_json_string(list("").get()),
                 "{ \"sets_num\": 0, \"ip_sets\": 0, \"sets\": [ ] }");
    ASSERT_EQ(ip_set_create(1, "a", 65536), 0);
    ASSERT_EQ(ip_set_create(2, "b", 65536), 0);
    ASSERT_EQ(ip_set_create(1, "c", 65536), 0);
    ASSERT_EQ(ip_set_add("b", UDP, ip4("1.2.3.4"), 32, 3074), 0);
    EXPECT_STREQ(json_object_to_json_string(list("b").get()),
                 "{ \"sets_num\": 1, \"ip_sets\": 3, \"sets\": [ { \"sets_name\": \"b\", "
                 "\"set_entrys\": 1, \"entry\": [ \"1.2.3.4,3074\" ] } ] }");
    json_ptr all = list("");
    json_object *v;
    ASSERT_TRUE(json_object_object_get_ex(all.get(), "sets_num", &v));
    EXPECT_EQ(json_object_get_int64(v), 3);
    EXPECT_EQ(set_names(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(IpSetCore, AddIsIdempotentAndZeroPrefixAddsNothing)
{
    struct {
        uint8_t type;
        uint16_t port;
    } types[] = {{1, 0}, {2, 80}};
    for (const auto &t : types) {
        SCOPED_TRACE(t.type);
        ASSERT_EQ(ip_set_create(t.type, "d", 65536), 0);
        auto *set = const_cast<ip_set *>(ip_set_find("d"));
        EXPECT_EQ(ip_set_add("d", TCP, ip4("8.8.8.8"), 32, t.port), 0);
        EXPECT_EQ(ip_set_add("d", TCP, ip4("8.8.8.8"), 32, t.port), 0);
        EXPECT_EQ(set->uiElements, 1u);
        EXPECT_EQ(set->pType->ops.add(set, TCP, ip4("8.8.8.8"), 32, t.port),
                  IP_SET_RC_ELEM_EXISTS);
        // Masking makes 8.8.8.9/24 the same element as 8.8.8.0/24.
        EXPECT_EQ(ip_set_add("d", TCP, ip4("8.8.8.0"), 24, t.port), 0);
        EXPECT_EQ(set->pType->ops.add(set, TCP, ip4("8.8.8.9"), 24, t.port),
                  IP_SET_RC_ELEM_EXISTS);
        EXPECT_EQ(ip_set_add("d", UDP, ip4("8.8.8.8"), 32, t.port), 0);  // other protocol
        EXPECT_EQ(set->uiElements, 3u);
        EXPECT_EQ(ip_set_add("d", TCP, ip4("9.9.9.9"), 0, t.port), 0);
        EXPECT_EQ(set->uiElements, 3u);
        EXPECT_EQ(ip_set_test("d", TCP, ip4("9.9.9.9"), 0, t.port), IP_SET_RC_NOT_FOUND);
        ASSERT_EQ(ip_set_destroy("d"), 0);
    }
}

TEST_F(IpSetCore, NetPortMatchesPortAndProtocol)
{
    ASSERT_EQ(ip_set_create(2, "np", 65536), 0);
    ASSERT_EQ(ip_set_add("np", UDP, ip4("1.2.3.0"), 24, 3074), 0);
    ASSERT_EQ(ip_set_add("np", TCP, ip4("5.6.7.8"), 32, 443), 0);
    struct {
        const char *ip;
        uint8_t proto;
        uint16_t port;
        uint8_t rc;
    } cases[] = {
        {"1.2.3.77", UDP, 3074, 0},
        {"1.2.3.77", UDP, 3075, IP_SET_RC_NOT_FOUND},
        {"1.2.3.77", TCP, 3074, IP_SET_RC_NOT_FOUND},
        {"1.2.4.1", UDP, 3074, IP_SET_RC_NOT_FOUND},
        {"5.6.7.8", TCP, 443, 0},
        {"5.6.7.8", TCP, 0, IP_SET_RC_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
        EXPECT_EQ(ip_set_test("np", c.proto, ip4(c.ip), 32, c.port), c.rc);
    }
}

TEST_F(IpSetCore, FullSetRefusesAndStaysConsistent)
{
    struct {
        uint32_t requested, effective;
    } cases[] = {{1, 1024}, {65536, 65536}, {1u << 30, 65536}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requested);
        ASSERT_EQ(ip_set_create(1, "f", c.requested), 0);
        const ip_set *set = ip_set_find("f");
        EXPECT_EQ(set->uiMaxElements, c.effective);
        for (uint32_t i = 0; i < c.effective; i++)
            ASSERT_EQ(ip_set_add("f", TCP, 0x0a000000 + i, 32, 0), 0) << i;
        EXPECT_EQ(ip_set_add("f", TCP, 0x0b000000, 32, 0), IP_SET_RC_FULL);
        EXPECT_EQ(ip_set_add("f", TCP, 0x0b000000, 8, 0), IP_SET_RC_FULL);
        EXPECT_EQ(set->uiElements, c.effective);
        EXPECT_EQ(ip_set_test("f", TCP, 0x0b000000, 32, 0), IP_SET_RC_NOT_FOUND);
        EXPECT_EQ(ip_set_test("f", TCP, 0x0a000000 + c.effective - 1, 32, 0), 0);
        EXPECT_EQ(entries("f").size(), c.effective);
        // Room again after a delete.
        EXPECT_EQ(ip_set_del("f", TCP, 0x0a000000, 32, 0), 0);
        EXPECT_EQ(ip_set_add("f", TCP, 0x0b000000, 32, 0), 0);
        EXPECT_EQ(ip_set_test("f", TCP, 0x0b000000, 32, 0), 0);
        ASSERT_EQ(ip_set_destroy("f"), 0);
    }
}

TEST_F(IpSetCore, DeleteAndFlush)
{
    ASSERT_EQ(ip_set_create(1, "n", 65536), 0);
    ASSERT_EQ(ip_set_create(2, "np", 65536), 0);
    ASSERT_EQ(ip_set_add("n", TCP, ip4("10.0.0.0"), 8, 0), 0);
    ASSERT_EQ(ip_set_add("n", TCP, ip4("10.1.0.0"), 16, 0), 0);
    ASSERT_EQ(ip_set_add("np", UDP, ip4("1.2.3.4"), 32, 53), 0);

    EXPECT_EQ(ip_set_del("n", TCP, ip4("10.1.9.9"), 16, 0), 0);  // masked like add
    EXPECT_EQ(ip_set_del("n", TCP, ip4("10.1.0.0"), 16, 0), IP_SET_RC_NOT_FOUND);
    EXPECT_EQ(ip_set_del("n", UDP, ip4("10.0.0.0"), 8, 0), IP_SET_RC_NOT_FOUND);
    EXPECT_EQ(ip_set_del("np", UDP, ip4("1.2.3.4"), 32, 54), IP_SET_RC_NOT_FOUND);
    EXPECT_EQ(ip_set_find("n")->uiElements, 1u);
    EXPECT_EQ(prefixes("n"), (std::vector<int>{16, 8}));  // a delete keeps the list
    EXPECT_EQ(ip_set_test("n", TCP, ip4("10.1.2.3"), 32, 0), 0);  // still in the /8
    EXPECT_EQ(entries("n"), std::vector<std::string>{"10.0.0.0/8"});

    EXPECT_EQ(ip_set_flush("n"), 0);
    EXPECT_EQ(ip_set_find("n")->uiElements, 0u);
    EXPECT_TRUE(prefixes("n").empty());
    EXPECT_EQ(ip_set_test("n", TCP, ip4("10.1.2.3"), 32, 0), IP_SET_RC_NOT_FOUND);
    EXPECT_EQ(ip_set_flush(""), 0);
    EXPECT_EQ(ip_set_test("np", UDP, ip4("1.2.3.4"), 32, 53), IP_SET_RC_NOT_FOUND);
    EXPECT_EQ(ip_set_count(), 2);
    // Flushed sets take elements again.
    EXPECT_EQ(ip_set_add("np", UDP, ip4("1.2.3.4"), 32, 53), 0);
    EXPECT_EQ(ip_set_test("np", UDP, ip4("1.2.3.4"), 32, 53), 0);
}

TEST_F(IpSetCore, TestAllocatesNothing)
{
    ASSERT_EQ(ip_set_create(1, "m", 65536), 0);
    ASSERT_EQ(ip_set_create(2, "mp", 65536), 0);
    uint32_t x = 12345;
    for (int i = 0; i < 20000; i++) {
        x = x * 1103515245u + 12345u;
        ASSERT_EQ(ip_set_add("m", TCP, x, static_cast<uint8_t>(8 + i % 25), 0), 0);
        ASSERT_EQ(ip_set_add("mp", UDP, x, static_cast<uint8_t>(16 + i % 17), 3074), 0);
    }
    long before = g_alloc_calls;
    int hits = 0;
    for (uint32_t i = 0; i < 5000; i++) {
        hits += ip_set_test("m", TCP, i * 2654435761u, 32, 0) == 0;
        hits += ip_set_test("mp", UDP, i * 2654435761u, 32, 3074) == 0;
    }
    EXPECT_EQ(g_alloc_calls, before);
    EXPECT_GT(hits, 0);
}

}  // namespace
