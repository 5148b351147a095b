// libFuzzer target: one untrusted datagram through the three DNS entry
// points of acc-proxy (query handling with its rewrite, answer parsing,
// answer rewrite) and the empty AAAA answer made for game names, against a rule store with exact, polluted and
// regular-expression rules and a node DNS service, so every rewrite path
// is reachable. A question that parses is built again with the message
// builder and must parse back to the same name and type. The set client is not initialised: set writes fail
// cleanly, which is itself a path worth covering.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <arpa/nameser.h>
#include <json-c/json.h>
#include <resolv.h>

#include "common/c_owner.h"
#include "common/role.h"
#include "proxy/acc_cfg.h"
#include "proxy/dns_local.h"
#include "proxy/parse_dns.h"

namespace {

const char *const kDomains = R"({
  "black": ["1:1:black.example:0:0:[]"],
  "white": ["101:2:play.game.example:1:0:[]",
            "0:0:plain.game.example:1:0:[]",
            "7:8:ports.example:1:0:[3000,3001]",
            "5:6:][^.*\\.game\\.example$:1:0:[]",
            "9:9:][(:0:0:[]"]
})";

const char *const kAccCfg = R"({"dns-addr":"198.51.100.9","dns-port":5312,
  "ipWNetT":"wt","ipGNetT":"gt","ipBNetT":"bt","ipWNetU":"wu","ipGNetU":"gu","ipBNetU":"bu",
  "ipWNetP":"wp","ipGNetP":"gp","ipBNetP":"bp"})";

void load(const char *text, uint8_t (*setter)(json_object *))
{
    json_ptr j(json_tokener_parse(text));
    if (!j || setter(j.get()) != 0) abort();
}

void load_domains()
{
    load(kDomains, set_dns_cfg);
}

// Answers add inherited names; keep the store small so every input
// costs about the same.
void bound_store()
{
    if (get_acc_rules()->domains->size() > 64) {
        clear_domain_cfg();
        load_domains();
    }
}

// The message at the start of a heap buffer of exactly cap bytes, so a
// read or write past it is caught.
std::unique_ptr<uint8_t[]> copy_into(const uint8_t *data, size_t size, size_t cap)
{
    auto p = std::make_unique<uint8_t[]>(cap ? cap : 1);
    if (size) memcpy(p.get(), data, size);
    return p;
}

bool same(const uint8_t *a, const uint8_t *b, size_t n)
{
    return n == 0 || memcmp(a, b, n) == 0;
}

// parse -> build -> parse of the first question.
void question_round_trip(const uint8_t *q, size_t size)
{
    char name[DNS_NAME_LEN];
    uint16_t type = 0, count = 0;
    if (parse_dns_query(q, size, name, &type, &count) != 0) return;
    if (!memchr(name, '\0', sizeof name)) abort();
    if (strcmp(name, ".") == 0) return;  // the builder writes no root question
    alignas(8) uint8_t pkt[DNS_REWRITE_SIZE];
    uint8_t wire[DNS_REWRITE_SIZE];
    if (dns_msg_init(pkt, sizeof pkt, q) < 0) abort();
    if (dns_msg_add_question(pkt, name, type, 1) < 0) abort();  // a parsed name is writable
    const int n = dns_msg_encode(wire, sizeof wire, pkt);
    if (n < 0) abort();
    char again[DNS_NAME_LEN];
    uint16_t type2 = 0, count2 = 0;
    if (parse_dns_query(wire, static_cast<size_t>(n), again, &type2, &count2) != 0) abort();
    if (strcmp(name, again) != 0 || type != type2 || count2 != 1) abort();
}

// An empty AAAA answer, when one is built, is a well-formed answer to
// the query: same id and question, no records, never longer than it.
void empty_answer_checks(const uint8_t *q, size_t size)
{
    uint8_t out[DNS_REWRITE_SIZE];
    size_t n = 0;
    if (build_empty_aaaa_answer(q, size, out, sizeof out, &n) != 0) return;
    ns_msg h;
    if (n > size || n < DNS_HDR_LEN || ns_initparse(out, static_cast<int>(n), &h) < 0) abort();
    if (memcmp(out, q, 2) != 0 || !(out[2] & 0x80) || ns_msg_count(h, ns_s_qd) != 1 ||
        ns_msg_count(h, ns_s_an) != 0 || ns_msg_count(h, ns_s_ns) != 0)
        abort();
    // The question as asked, byte for byte.
    const size_t question = n - DNS_HDR_LEN - (ns_msg_count(h, ns_s_ar) ? 11 : 0);
    if (memcmp(out + DNS_HDR_LEN, q + DNS_HDR_LEN, question) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    acc_set_role(ACC_ROLE_PROXY);
    if (acc_cfg_init() != 0) abort();
    load_domains();
    load(kAccCfg, set_acc_cfg_info);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1430) return 0;  // the UDP paths never hand over more
    bound_store();

    {
        auto buf = copy_into(data, size, size);
        (void)parse_dns_answer(buf.get(), size);
        if (!same(buf.get(), data, size)) abort();  // must not change the datagram
    }
    for (uint8_t game_id = 0; game_id < 2; ++game_id) {
        // Exact capacity first (a grown rewrite must be refused), then
        // the response path's buffer.
        for (size_t cap : {size, size_t{1430}}) {
            auto buf = copy_into(data, size, cap);
            size_t len = size;
            UDP_FOUR_TUPLE_INFO rec;
            rec.ucHasGameId = game_id;
            if (modify_dns_answer(buf.get(), cap, &len, &rec) != 0 &&
                (len != size || !same(buf.get(), data, size)))
                abort();  // a failed rewrite leaves the datagram as it was
            if (len > cap) abort();
        }
    }
    {
        // The same bytes as a query.
        std::vector<uint8_t> q(data, data + size);
        if (size > 2) q[2] &= 0x7f;
        question_round_trip(q.data(), size);
        empty_answer_checks(q.data(), size);
        {
            auto buf = copy_into(q.data(), size, size);
            size_t len = size;
            const uint8_t r = answer_game_aaaa_query(buf.get(), size, &len, "router.lan");
            if (len > size) abort();
            if (r != 0 && (len != size || !same(buf.get(), q.data(), size)))
                abort();  // a datagram not answered goes on as it came
        }
        // Exact capacity, then a request buffer with room to grow (never
        // smaller than the query it holds).
        for (size_t cap : {size, std::max(size, size_t{1416})}) {
            auto buf = copy_into(q.data(), size, cap);
            size_t len = size;
            UDP_FOUR_TUPLE_INFO rec;
            rec.ucUdpMark = UDP_MARK_PASS;
            const uint8_t r = match_dns_rule(buf.get(), cap, &len, &rec);
            if (len > cap) abort();
            if (r != 0 && (len != size || !same(buf.get(), q.data(), size))) abort();
            if (rec.ucDnsMark != DNS_MARK_REWRITE && (len != size || !same(buf.get(), q.data(), size)))
                abort();  // only a redirected query is rewritten
        }
    }
    return 0;
}
