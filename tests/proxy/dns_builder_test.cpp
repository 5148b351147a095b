// The DNS message builder: sizes, wire bytes, capacity and atomicity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proxy/dns_local.h"

namespace {

using bytes = std::vector<uint8_t>;

const uint8_t kQueryHdr[12] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};

bytes encode(const void *pkt, size_t cap = 1024)
{
    bytes out(cap);
    const int n = dns_msg_encode(out.data(), out.size(), pkt);
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

bytes wire_name(std::initializer_list<const char *> labels)
{
    bytes b;
    for (const char *l : labels) {
        b.push_back(static_cast<uint8_t>(strlen(l)));
        b.insert(b.end(), l, l + strlen(l));
    }
    b.push_back(0);
    return b;
}

TEST(DnsBuilder, InitNeedsTheFixedPart)
{
    alignas(8) uint8_t buf[64];
    EXPECT_LT(dns_msg_init(buf, 35, kQueryHdr), 0);
    ASSERT_EQ(dns_msg_init(buf, 36, kQueryHdr), 0);
    // No room for even a record header: every add is refused, the
    // object still encodes as a bare header.
    EXPECT_LT(dns_msg_add_question(buf, "", 1, 1), 0);
    bytes out = encode(buf);
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out, (bytes{0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DnsBuilder, QuestionWireFormat)
{
    alignas(8) uint8_t buf[1024];
    ASSERT_EQ(dns_msg_init(buf, sizeof buf, kQueryHdr), 0);
    ASSERT_EQ(dns_msg_add_question(buf, "example.com", 1, 1), 0);
    bytes want = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    bytes name = wire_name({"example", "com"});
    want.insert(want.end(), name.begin(), name.end());
    want.insert(want.end(), {0, 1, 0, 1});
    EXPECT_EQ(encode(buf), want);
    EXPECT_EQ(want.size(), 12u + 17u);
}

TEST(DnsBuilder, HeaderFlagsKeptAndReservedBitsCleared)
{
    struct Case {
        uint8_t in2, in3;    // flag bytes given
        uint8_t out2, out3;  // flag bytes encoded
    };
    const Case cases[] = {
        {0x01, 0x03, 0x01, 0x03},  // RD, rcode 3
        {0x81, 0xb3, 0x81, 0x83},  // QR RD / RA AD CD rcode 3: AD, CD dropped
        {0xff, 0xff, 0xff, 0x8f},  // everything: Z, AD, CD dropped
        {0x2c, 0x70, 0x2c, 0x00},  // opcode 5, AA; Z/AD/CD only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.in2) << " " << int(c.in3));
        const uint8_t hdr[12] = {0xbe, 0xef, c.in2, c.in3, 9, 9, 9, 9, 9, 9, 9, 9};
        alignas(8) uint8_t buf[256];
        ASSERT_EQ(dns_msg_init(buf, sizeof buf, hdr), 0);
        bytes out = encode(buf);
        ASSERT_EQ(out.size(), 12u);
        EXPECT_EQ(out[0], 0xbe);
        EXPECT_EQ(out[1], 0xef);
        EXPECT_EQ(out[2], c.out2);
        EXPECT_EQ(out[3], c.out3);
        // Counts come from the object, not the given header.
        for (int i = 4; i < 12; ++i) EXPECT_EQ(out[i], 0);
    }
}

TEST(DnsBuilder, ResourceRecordsInSectionOrder)
{
    alignas(8) uint8_t buf[1024];
    const uint8_t hdr[12] = {0, 7, 0x81, 0x80};
    ASSERT_EQ(dns_msg_init(buf, sizeof buf, hdr), 0);
    const uint8_t a[4] = {1, 2, 3, 4};
    uint8_t aaaa[16];
    for (int i = 0; i < 16; ++i) aaaa[i] = static_cast<uint8_t>(i);
    // Added out of section order; the encoder writes answers first.
    ASSERT_EQ(dns_msg_add_a(buf, DNS_SECT_ADDITIONAL, "x", 5, a), 0);
    ASSERT_EQ(dns_msg_add_cname(buf, DNS_SECT_ANSWER, "q", 0x01020304, "a.b"), 0);
    ASSERT_EQ(dns_msg_add_question(buf, "q", 28, 1), 0);
    ASSERT_EQ(dns_msg_add_aaaa(buf, DNS_SECT_ANSWER, "a.b", 60, aaaa), 0);

    bytes want = {0, 7, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 1};
    auto app = [&](const bytes &b) { want.insert(want.end(), b.begin(), b.end()); };
    app(wire_name({"q"}));
    app({0, 28, 0, 1});
    app(wire_name({"q"}));
    app({0, 5, 0, 1, 1, 2, 3, 4, 0, 5});  // CNAME a.b: data length 5
    app(wire_name({"a", "b"}));
    app(wire_name({"a", "b"}));
    app({0, 28, 0, 1, 0, 0, 0, 60, 0, 16});
    app(bytes(aaaa, aaaa + 16));
    app(wire_name({"x"}));
    app({0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 1, 2, 3, 4});
    EXPECT_EQ(encode(buf), want);
}

TEST(DnsBuilder, CapacityRefusalLeavesObjectUnchanged)
{
    alignas(8) uint8_t buf[1024];
    ASSERT_EQ(dns_msg_init(buf, sizeof buf, kQueryHdr), 0);
    const uint8_t a[4] = {10, 0, 0, 1};
    // Each A record "host" is 5 + 14 data bytes + 8 header = 27 bytes.
    int added = 0;
    while (dns_msg_add_a(buf, DNS_SECT_ANSWER, "host", 1, a) == 0) ++added;
    const auto *h = reinterpret_cast<const DNS_PKT_HDR *>(buf);
    EXPECT_EQ(h->usCount[DNS_SECT_ANSWER], added);
    // The refused record would have broken in-use + n <= size - 44.
    EXPECT_LE(h->uiUsed - 27 + 19, 1024u - 44);
    EXPECT_GT(h->uiUsed + 19, 1024u - 44);

    uint8_t snapshot[1024];
    memcpy(snapshot, buf, sizeof buf);
    EXPECT_LT(dns_msg_add_cname(buf, DNS_SECT_ANSWER, "host", 1, "t"), 0);
    EXPECT_LT(dns_msg_add_question(buf, "host", 1, 1), 0);
    EXPECT_EQ(memcmp(snapshot, buf, sizeof buf), 0);

    bytes out = encode(buf, 2048);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[6] << 8 | out[7], added);
    EXPECT_EQ(out.size(), 12u + static_cast<size_t>(added) * (6 + 14));
}

TEST(DnsBuilder, ExactFitAtTheCapacityBoundary)
{
    // size 44 + n holds exactly one record of n data bytes.
    const size_t n = strlen("ab") + 1 + 4;
    alignas(8) uint8_t buf[64];
    ASSERT_EQ(dns_msg_init(buf, 44 + n, kQueryHdr), 0);
    EXPECT_EQ(dns_msg_add_question(buf, "ab", 1, 1), 0);
    ASSERT_EQ(dns_msg_init(buf, 44 + n - 1, kQueryHdr), 0);
    EXPECT_LT(dns_msg_add_question(buf, "ab", 1, 1), 0);
}

TEST(DnsBuilder, EncodeFailsWhenOutputTooSmall)
{
    alignas(8) uint8_t buf[512];
    ASSERT_EQ(dns_msg_init(buf, sizeof buf, kQueryHdr), 0);
    ASSERT_EQ(dns_msg_add_question(buf, "example.com", 1, 1), 0);
    uint8_t out[64];
    EXPECT_EQ(dns_msg_encode(out, 29, buf), 29);
    for (size_t cap = 0; cap < 29; ++cap) {
        SCOPED_TRACE(cap);
        uint8_t guard[40];
        memset(guard, 0xa5, sizeof guard);
        EXPECT_LT(dns_msg_encode(guard, cap, buf), 0);
        for (size_t i = cap; i < sizeof guard; ++i) ASSERT_EQ(guard[i], 0xa5) << i;
    }
}

TEST(DnsBuilder, NamesThatCannotBeLabels)
{
    struct Case {
        std::string name;
        int wire;  // -1: refused
    };
    const std::string l63(63, 'a');
    const std::string l64(64, 'a');
    // 4 x 63-byte labels = 256 wire bytes; one byte less fits 255.
    const std::string n255 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    const std::string n256 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b');
    const Case cases[] = {
        {"", 1},
        {".", 1},
        {"a.", 3},
        {"example.com", 13},
        {"a\\.b.c", 7},     // escaped dot stays inside the label
        {"a\\032b", 5},     // decimal escape is one byte
        {l63, 65},
        {l64, -1},
        {n255, 255},
        {n256, -1},
        {"a..b", -1},
        {".a", -1},
        {"a\\", -1},
        {"a\\25", -1},
        {"a\\999", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dns_name_wire_len(c.name.c_str()), c.wire);
        alignas(8) uint8_t buf[1024];
        ASSERT_EQ(dns_msg_init(buf, sizeof buf, kQueryHdr), 0);
        const int q = dns_msg_add_question(buf, c.name.c_str(), 1, 1);
        const uint8_t a[4] = {};
        const int r = dns_msg_add_a(buf, 1, c.name.c_str(), 1, a);
        const int t = dns_msg_add_cname(buf, 1, "x", 1, c.name.c_str());
        if (c.wire < 0) {
            EXPECT_LT(q, 0);
            EXPECT_LT(r, 0);
            EXPECT_LT(t, 0);
        } else {
            EXPECT_EQ(q, 0);
            EXPECT_EQ(r, 0);
            EXPECT_EQ(t, 0);
            bytes out = encode(buf, 2048);
            // question + A + CNAME whose target is the name.
            EXPECT_EQ(out.size(), 12u + (c.wire + 4) + (c.wire + 14) + (3 + 10 + c.wire));
        }
    }
}

TEST(DnsBuilder, DecodedEscapesOnTheWire)
{
    alignas(8) uint8_t buf[256];
    ASSERT_EQ(dns_msg_init(buf, sizeof buf, kQueryHdr), 0);
    ASSERT_EQ(dns_msg_add_question(buf, "a\\.b.c\\032", 16, 1), 0);
    bytes out = encode(buf);
    const bytes want_name = {3, 'a', '.', 'b', 2, 'c', ' ', 0};
    ASSERT_GE(out.size(), 12 + want_name.size());
    EXPECT_EQ(bytes(out.begin() + 12, out.begin() + 12 + static_cast<long>(want_name.size())),
              want_name);
}

TEST(DnsBuilder, BadSectionRefused)
{
    alignas(8) uint8_t buf[256];
    ASSERT_EQ(dns_msg_init(buf, sizeof buf, kQueryHdr), 0);
    const uint8_t a[4] = {};
    EXPECT_LT(dns_msg_add_a(buf, 0, "x", 1, a), 0);
    EXPECT_LT(dns_msg_add_a(buf, 4, "x", 1, a), 0);
    EXPECT_LT(dns_msg_add_cname(buf, 1, "x", 1, std::string(300, 'a').c_str()), 0);
}

}  // namespace
