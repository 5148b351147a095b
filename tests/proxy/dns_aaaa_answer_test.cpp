// The empty AAAA answer the proxy makes itself: what a stub resolver
// checks before it accepts an answer (id, question as asked, flags) and
// what it needs to give up on IPv6 at once (NOERROR, no records), and
// the queries that must not be answered.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "proxy/parse_dns.h"
#include "tests/proxy/dns_wire.h"

namespace {

using dnswire::bytes;
using dnswire::msg;

// The answer expected for a one-question query: header, the question
// bytes of q, and an OPT record when opt_ttl >= 0.
bytes expected(uint16_t id, uint16_t flags, const bytes &question, long opt_ttl = -1)
{
    msg m;
    m.hdr(id, flags, 1, 0, 0, opt_ttl >= 0 ? 1 : 0).raw(question);
    if (opt_ttl >= 0) m.u8(0).u16(41).u16(DNS_EDNS_UDP_SIZE).u32(static_cast<uint32_t>(opt_ttl)).u16(0);
    return m.b;
}

bytes question(const std::string &name, uint16_t type = 28, uint16_t cls = 1)
{
    msg m;
    m.question(name, type, cls);
    return m.b;
}

// A query with the given header flags, one question and an OPT record
// (ttl field and rdata) when edns is set.
bytes query(uint16_t flags, const bytes &q, bool edns = false, uint32_t opt_ttl = 0,
            const bytes &opt_data = {})
{
    msg m;
    m.hdr(0xbeef, flags, 1, 0, 0, edns ? 1 : 0).raw(q);
    if (edns)
        m.u8(0).u16(41).u16(4096).u32(opt_ttl).u16(static_cast<uint16_t>(opt_data.size()))
            .raw(opt_data);
    return m.b;
}

TEST(DnsAaaaAnswer, AnsweredQueries)
{
    const bytes q = question("play.game.example");
    const bytes cookie = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};  // option 10, 8 bytes
    struct Case {
        const char *what;
        bytes query;
        bytes answer;
    };
    const Case cases[] = {
        {"RD copied, RA set", query(0x0100, q), expected(0xbeef, 0x8180, q)},
        {"RD clear stays clear", query(0x0000, q), expected(0xbeef, 0x8080, q)},
        // AD is about the answer's data: none here; CD is copied back.
        {"CD copied, AD and AA dropped", query(0x0530, q), expected(0xbeef, 0x8190, q)},
        {"name case kept byte for byte", query(0x0100, question("PlAy.GaMe.example")),
         expected(0xbeef, 0x8180, question("PlAy.GaMe.example"))},
        {"EDNS answered with EDNS, DO copied", query(0x0100, q, true, 0x00008000),
         expected(0xbeef, 0x8180, q, 0x00008000)},
        {"EDNS options not echoed", query(0x0100, q, true, 0, cookie),
         expected(0xbeef, 0x8180, q, 0)},
        {"EDNS version 1 gets BADVERS", query(0x0100, q, true, 0x00010000),
         expected(0xbeef, 0x8180, q, 0x01000000)},
        {"root name", query(0x0100, question(".")), expected(0xbeef, 0x8180, question("."))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t out[512];
        memset(out, 0xaa, sizeof out);
        size_t n = 0;
        ASSERT_EQ(build_empty_aaaa_answer(c.query.data(), c.query.size(), out, sizeof out, &n), 0);
        EXPECT_EQ(bytes(out, out + n), c.answer);
        EXPECT_LE(n, c.query.size());  // always fits where the query was

        // The exact size is enough; one byte less is refused untouched.
        uint8_t exact[512];
        size_t n2 = 0;
        EXPECT_EQ(build_empty_aaaa_answer(c.query.data(), c.query.size(), exact, n, &n2), 0);
        EXPECT_EQ(n2, n);
        memset(exact, 0x55, sizeof exact);
        n2 = 7;
        EXPECT_EQ(build_empty_aaaa_answer(c.query.data(), c.query.size(), exact, n - 1, &n2), 1);
        EXPECT_EQ(n2, 7u);
        EXPECT_EQ(exact[0], 0x55);
    }
}

TEST(DnsAaaaAnswer, QueriesNotAnswered)
{
    const bytes q = question("play.game.example");
    bytes trailing = query(0x0100, q);
    trailing.push_back(0);
    bytes cut = query(0x0100, q);
    cut.resize(cut.size() - 1);
    msg two_q, no_q, with_an, with_ns, pointer, two_opt, opt_owner, missing_ar, long_label, bad_type;
    two_q.hdr(1, 0x0100, 2, 0, 0, 0).raw(q).raw(q);
    no_q.hdr(1, 0x0100, 0, 0, 0, 0);
    with_an.hdr(1, 0x0100, 1, 1, 0, 0).raw(q).ptr(12).a(30, {1, 2, 3, 4});
    with_ns.hdr(1, 0x0100, 1, 0, 1, 0).raw(q).ptr(12).a(30, {1, 2, 3, 4});
    pointer.hdr(1, 0x0100, 1, 0, 0, 0).u8(4).raw({'p', 'l', 'a', 'y'}).ptr(12).u16(28).u16(1);
    two_opt.hdr(1, 0x0100, 1, 0, 0, 2).raw(q);
    for (int i = 0; i < 2; ++i) two_opt.u8(0).u16(41).u16(1232).u32(0).u16(0);
    opt_owner.hdr(1, 0x0100, 1, 0, 0, 1).raw(q).name("x").u16(41).u16(1232).u32(0).u16(0);
    missing_ar.hdr(1, 0x0100, 1, 0, 0, 1).raw(q);
    long_label.hdr(1, 0x0100, 1, 0, 0, 0).u8(64);
    for (int i = 0; i < 64; ++i) long_label.u8('a');
    long_label.u8(0).u16(28).u16(1);
    bad_type.hdr(1, 0x0100, 1, 0, 0, 0).u8(0x40).u8(0).u16(28).u16(1);  // reserved label type
    struct Case {
        const char *what;
        bytes query;
    };
    const Case cases[] = {
        {"empty", {}},
        {"shorter than a header", bytes(11, 0)},
        {"an answer", query(0x8180, q)},
        {"opcode STATUS", query(0x1100, q)},
        {"opcode NOTIFY", query(0x2000, q)},
        {"A query", query(0x0100, question("play.game.example", 1))},
        {"HTTPS query", query(0x0100, question("play.game.example", 65))},
        {"type 284 (low byte 28)", query(0x0100, question("play.game.example", 284))},
        {"class CH", query(0x0100, question("play.game.example", 28, 3))},
        {"two questions", two_q.b},
        {"no question", no_q.b},
        {"answer record in a query", with_an.b},
        {"authority record in a query", with_ns.b},
        {"compressed question name", pointer.b},
        {"label over 63 bytes", long_label.b},
        {"reserved label type", bad_type.b},
        {"question cut short", cut},
        {"trailing byte", trailing},
        {"two OPT records", two_opt.b},
        {"OPT not owned by the root", opt_owner.b},
        {"counted record missing", missing_ar.b},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t out[512];
        memset(out, 0x55, sizeof out);
        size_t n = 3;
        EXPECT_EQ(build_empty_aaaa_answer(c.query.data(), c.query.size(), out, sizeof out, &n), 1);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(out[0], 0x55);
    }
}

}  // namespace
