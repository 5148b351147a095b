#include "proxy/parse_dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/elog.h"
#include "common/strutil.h"
#include "proxy/dns_effects.h"
#include "proxy/dns_local.h"

namespace {

constexpr size_t EXPANDED_NAME_LEN = NS_MAXDNAME;  // 1025

// QR bit of the wire header; -1 when the message is too short to hold it.
int qr_bit(const uint8_t *pkt, size_t len)
{
    if (len < 3) return -1;
    return pkt[2] >> 7;
}

const char *ipv4_text(uint32_t ip_host, char buf[INET_ADDRSTRLEN])
{
    const uint32_t n = htonl(ip_host);
    return inet_ntop(AF_INET, &n, buf, INET_ADDRSTRLEN);
}

const char *ipv6_text(const uint8_t *a, char buf[INET6_ADDRSTRLEN])
{
    return inet_ntop(AF_INET6, a, buf, INET6_ADDRSTRLEN);
}

// The resolver spells the root as "" or "."; the rest of the system uses ".".
void root_as_dot(char *name, size_t size)
{
    if (name[0] == '\0') acc_strlcpy(name, ".", size);
}

// Reads the header and the first question that parses of an answer.
// Returns false after logging when the message is not a usable answer.
bool open_answer(const uint8_t *pkt, size_t len, ns_msg *h, ns_rr *q, bool *have_question)
{
    if (qr_bit(pkt, len) != 1) {
        LOG_E("[dns] this response package is not dns answers data.");
        return false;
    }
    if (ns_initparse(pkt, static_cast<int>(len), h) < 0) {
        LOG_E("[dns] dns answers format error!");
        return false;
    }
    *have_question = false;
    const int qd = ns_msg_count(*h, ns_s_qd);
    for (int i = 0; i < qd; ++i) {
        if (ns_parserr(h, ns_s_qd, i, q) < 0) {
            LOG_E("parse dns queries failed.");
            continue;
        }
        *have_question = true;
        break;
    }
    return true;
}

// Expands the target of a CNAME record; false (logged) when it cannot.
bool cname_target(const ns_msg &h, const ns_rr &rr, char *out)
{
    if (ns_name_uncompress(ns_msg_base(h), ns_msg_end(h), ns_rr_rdata(rr), out,
                           EXPANDED_NAME_LEN) < 0) {
        LOG_E("uncompress dns name failed!");
        return false;
    }
    root_as_dot(out, EXPANDED_NAME_LEN);
    return true;
}

uint32_t rdata_ipv4(const ns_rr &rr)
{
    const uint8_t *d = ns_rr_rdata(rr);
    return static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 |
           static_cast<uint32_t>(d[2]) << 8 | d[3];
}

// Encodes the rebuilt message obj and copies it over the datagram; false
// (datagram untouched) when it does not encode or would not fit in cap.
bool encode_over(uint8_t *pkt, size_t cap, size_t *len, const uint8_t *obj)
{
    uint8_t out[DNS_REWRITE_SIZE];
    const int n = dns_msg_encode(out, sizeof out, obj);
    if (n <= 0 || static_cast<size_t>(n) > cap) return false;
    memcpy(pkt, out, static_cast<size_t>(n));
    *len = static_cast<size_t>(n);
    return true;
}

uint16_t wire16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Header flag bits of the wire format.
constexpr uint16_t kFlagQr = 0x8000;
constexpr uint16_t kFlagOpcode = 0x7800;
constexpr uint16_t kFlagRd = 0x0100;
constexpr uint16_t kFlagRa = 0x0080;
constexpr uint16_t kFlagCd = 0x0010;
// OPT record: root owner, type, class (payload size), TTL, RDLENGTH.
constexpr size_t kOptLen = 1 + 2 + 2 + 4 + 2;
constexpr uint32_t kEdnsDo = 0x8000;
constexpr uint8_t kExtRcodeBadvers = 1;  // BADVERS (16) >> 4

// End of the question name that starts at off: plain labels only (a
// query has nothing to compress against; a pointer or a reserved label
// type is refused) and at most 255 bytes. 0 when it is not such a name.
size_t question_name_end(const uint8_t *p, size_t len, size_t off)
{
    size_t wire = 0;
    while (off < len) {
        const size_t n = p[off];
        if (n & 0xc0) return 0;
        wire += n + 1;
        if (wire > NS_MAXCDNAME) return 0;
        off += n + 1;
        if (n == 0) return off;
    }
    return 0;
}

// The CNAME targets of one answer; on leaving scope (the answer done, or
// given up part-way) each that is not a key inherits the asked name's
// rule, in one write of the store.
class cname_aliases {
public:
    explicit cname_aliases(const char *name) : name_(name) {}
    cname_aliases(const cname_aliases &) = delete;
    cname_aliases &operator=(const cname_aliases &) = delete;
    ~cname_aliases()
    {
        if (!targets_.empty()) (void)inherit_domain_cfgs(name_, targets_);
    }
    void add(const char *target) { targets_.emplace_back(target); }

private:
    const char *name_;
    std::vector<std::string> targets_;
};

}  // namespace

uint8_t build_empty_aaaa_answer(const uint8_t *q, size_t qlen, uint8_t *out, size_t cap,
                                size_t *out_len)
{
    if (!q || !out || !out_len || qlen < DNS_HDR_LEN || qlen > 0xffff) return 1;
    const uint16_t flags = wire16(q + 2);
    if ((flags & (kFlagQr | kFlagOpcode)) != 0) return 1;
    if (wire16(q + 4) != 1 || wire16(q + 6) != 0 || wire16(q + 8) != 0) return 1;
    const size_t qend = question_name_end(q, qlen, DNS_HDR_LEN);
    if (qend == 0 || qend + 4 > qlen) return 1;
    if (wire16(q + qend) != DNS_TYPE_AAAA || wire16(q + qend + 2) != ns_c_in) return 1;
    // The whole message must read cleanly (every record in bounds,
    // nothing after the last one).
    ns_msg h;
    if (ns_initparse(q, static_cast<int>(qlen), &h) < 0) return 1;
    int opts = 0;
    uint32_t opt_ttl = 0;
    const int ar = ns_msg_count(h, ns_s_ar);
    for (int i = 0; i < ar; ++i) {
        ns_rr rr;
        if (ns_parserr(&h, ns_s_ar, i, &rr) < 0) return 1;
        if (ns_rr_type(rr) != DNS_TYPE_OPT) continue;
        const char *owner = ns_rr_name(rr);
        if (++opts > 1 || (owner[0] != '\0' && strcmp(owner, ".") != 0)) return 1;
        opt_ttl = ns_rr_ttl(rr);
    }

    const size_t question = qend + 4 - DNS_HDR_LEN;
    const size_t need = DNS_HDR_LEN + question + (opts ? kOptLen : 0);
    if (need > cap) return 1;
    out[0] = q[0];
    out[1] = q[1];
    put16(out + 2, static_cast<uint16_t>(kFlagQr | (flags & kFlagRd) | kFlagRa | (flags & kFlagCd)));
    put16(out + 4, 1);
    put16(out + 6, 0);
    put16(out + 8, 0);
    put16(out + 10, static_cast<uint16_t>(opts));
    memcpy(out + DNS_HDR_LEN, q + DNS_HDR_LEN, question);
    if (opts) {
        uint8_t *o = out + DNS_HDR_LEN + question;
        const uint8_t version = static_cast<uint8_t>(opt_ttl >> 16);
        o[0] = 0;  // root
        put16(o + 1, DNS_TYPE_OPT);
        put16(o + 3, DNS_EDNS_UDP_SIZE);
        o[5] = version == 0 ? 0 : kExtRcodeBadvers;
        o[6] = 0;  // the version answered
        put16(o + 7, static_cast<uint16_t>(opt_ttl & kEdnsDo));
        put16(o + 9, 0);
    }
    *out_len = need;
    return 0;
}

uint8_t answer_game_aaaa_query(uint8_t *pkt, size_t cap, size_t *len, const char *keep_name)
{
    if (!pkt || !len || *len > cap) return 1;
    uint8_t ans[DNS_REWRITE_SIZE];
    size_t ans_len = 0;
    // The builder refuses quietly whatever is not a clean AAAA query, so
    // other DNS traffic costs a look at its header and question only.
    if (build_empty_aaaa_answer(pkt, *len, ans, sizeof ans, &ans_len) != 0) return 1;
    ns_msg h;
    ns_rr q;
    if (ns_initparse(pkt, static_cast<int>(*len), &h) < 0 || ns_parserr(&h, ns_s_qd, 0, &q) < 0)
        return 1;
    const char *name = ns_rr_name(q);
    if (name[0] == '\0') name = ".";
    if (strlen(name) >= DNS_NAME_LEN) return 1;  // never matched by a rule, as in match_dns_rule
    if (keep_name && strcmp(name, keep_name) == 0) return 1;

    const acc_rules_ptr rules = get_acc_rules();
    GAME_CFG_INFO rule;
    if (find_dns_rule(*rules, name, &rule) != 0) return 1;
    if (rule.ucIsPollute == 1 && rules->cfg.uiDnsServer != 0 && rules->cfg.usDnsPort != 0)
        return 1;
    if (ans_len > cap) return 1;
    memcpy(pkt, ans, ans_len);
    *len = ans_len;
    LOG_D("[dns] AAAA query answered with no address, domain : %s.", name);
    return 0;
}

uint8_t parse_dns_query(const uint8_t *pkt, size_t len, char *name, uint16_t *type,
                        uint16_t *count)
{
    if (!pkt || !name || !type) return 1;
    if (qr_bit(pkt, len) == 1) {
        LOG_E("this request package is not dns queries data.");
        return 1;
    }
    ns_msg h;
    if (len > 0xffff || ns_initparse(pkt, static_cast<int>(len), &h) < 0) {
        LOG_E("dns query format error!");
        return 1;
    }
    const int qd = ns_msg_count(h, ns_s_qd);
    for (int i = 0; i < qd; ++i) {
        ns_rr q;
        if (ns_parserr(&h, ns_s_qd, i, &q) < 0) {
            LOG_E("parse dns queries failed.");
            continue;
        }
        const char *qn = ns_rr_name(q);
        if (qn[0] == '\0') qn = ".";
        // A longer name cannot be held whole; a cut name could match
        // another domain's rule, so such a query is left alone.
        if (strlen(qn) >= DNS_NAME_LEN) {
            LOG_W("[dns] query name too long, count : %d.", qd);
            return 1;
        }
        acc_strlcpy(name, qn, DNS_NAME_LEN);
        // The whole 16-bit type: a type whose low byte is 1 or 28 (CAA
        // 257, ...) must not be taken for A or AAAA.
        *type = ns_rr_type(q);
        if (count) *count = static_cast<uint16_t>(qd);
        LOG_D("[dns] query type : %d, name : %s, count : %d.", *type, name, qd);
        return 0;
    }
    return 1;
}

uint8_t proc_game_dns(uint8_t *pkt, size_t cap, size_t *len, const char *name, uint16_t type,
                      const GAME_CFG_INFO &rule, UDP_FOUR_TUPLE_INFO *rec)
{
    char game_name[DNS_GAME_NAME_LEN];
    bool has_game_id = false;
    if (rule.uiGameId != 0 || rule.uiAreaId != 0) {
        snprintf(game_name, sizeof game_name, "%d-%d.%s", rule.uiGameId, rule.uiAreaId, name);
        has_game_id = true;
    } else {
        acc_strlcpy(game_name, name, sizeof game_name);
    }

    alignas(8) uint8_t obj[DNS_REWRITE_SIZE];
    if (*len < DNS_HDR_LEN || dns_msg_init(obj, sizeof obj, pkt) < 0) {
        LOG_E("dns packet init failed!");
        return 1;
    }
    const uint16_t qtype = type == DNS_TYPE_AAAA ? DNS_TYPE_AAAA : DNS_TYPE_A;
    if (dns_msg_add_question(obj, game_name, qtype, ns_c_in) < 0) {
        LOG_E("dns add domain %s failed!", game_name);
        return 1;
    }
    if (!encode_over(pkt, cap, len, obj)) {
        LOG_E("dns encode failed!");
        return 1;
    }
    if (has_game_id) rec->ucHasGameId = 1;
    return 0;
}

uint8_t match_dns_rule(uint8_t *pkt, size_t cap, size_t *len, UDP_FOUR_TUPLE_INFO *rec)
{
    if (!pkt || !len || !rec || *len > cap) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    uint16_t type = 0;
    if (parse_dns_query(pkt, *len, rec->szDomain, &type, nullptr) != 0) {
        rec->szDomain[0] = '\0';
        LOG_W("parse dns query package failed!");
        return 0;
    }
    const acc_rules_ptr rules = get_acc_rules();
    GAME_CFG_INFO rule;
    if (find_dns_rule(*rules, rec->szDomain, &rule) != 0) return 0;

    const uint8_t polluted =
        (type == DNS_TYPE_A || type == DNS_TYPE_AAAA) ? rule.ucIsPollute : 0;
    uint8_t ret = 0;
    if (polluted == 1 && (rules->cfg.uiDnsServer == 0 || rules->cfg.usDnsPort == 0)) {
        rec->ucDnsMark = DNS_MARK_PARSE;
        rec->ucUdpMark = UDP_MARK_FORWARD;
    } else if (polluted == 1) {
        rec->ucDnsMark = DNS_MARK_REWRITE;
        rec->ucUdpMark = UDP_MARK_ALT;
        rec->uiAltIp = rules->cfg.uiDnsServer;
        rec->usAltPort = rules->cfg.usDnsPort;
        ret = proc_game_dns(pkt, cap, len, rec->szDomain, type, rule, rec);
    } else {
        rec->ucDnsMark = DNS_MARK_PARSE;
    }
    LOG_D("[dns] request dns rule, domain : %s, ucIsPollute : %u.", rec->szDomain,
          static_cast<unsigned>(polluted));
    return ret;
}

uint8_t parse_dns_answer(const uint8_t *pkt, size_t len)
{
    if (!pkt) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    ns_msg h;
    ns_rr q;
    bool have_q = false;
    if (len > 0xffff || !open_answer(pkt, len, &h, &q, &have_q)) return 1;
    if (!have_q) {
        LOG_E("[dns] can not get queries data.");
        return 1;
    }
    char asked[EXPANDED_NAME_LEN];
    acc_strlcpy(asked, ns_rr_name(q), sizeof asked);
    root_as_dot(asked, sizeof asked);
    const int an = ns_msg_count(h, ns_s_an);
    LOG_D("[dns] dns reponse -> query name : %s, count : %d.", asked, ns_msg_count(h, ns_s_qd));

    // The answer's aliases go into the store together, as it ends.
    cname_aliases aliases(asked);
    for (int i = 0; i < an; ++i) {
        ns_rr rr;
        if (ns_parserr(&h, ns_s_an, i, &rr) < 0) {
            LOG_E("[dns] parse dns answers failed.");
            continue;
        }
        const int type = ns_rr_type(rr);
        uint8_t ret = 0;
        if (type == DNS_TYPE_CNAME) {
            char target[EXPANDED_NAME_LEN];
            if (!cname_target(h, rr, target)) continue;
            LOG_D("[dns] cname : %s.", target);
            aliases.add(target);
        } else if (type == DNS_TYPE_AAAA) {
            if (ns_rr_rdlen(rr) == 16) {
                char buf[INET6_ADDRSTRLEN];
                LOG_D("[dns] Name : %s, Address: %s.", ns_rr_name(rr),
                      ipv6_text(ns_rr_rdata(rr), buf));
            } else {
                LOG_E("[dns] dns answer ipv6 address error!");
            }
        } else if (type == DNS_TYPE_A) {
            if (ns_rr_rdlen(rr) == 4) {
                const uint32_t ip = rdata_ipv4(rr);
                char buf[INET_ADDRSTRLEN];
                LOG_D("[dns]  dns response, query name : %s, Name : %s, Address: %s.", asked,
                      ns_rr_name(rr), ipv4_text(ip, buf));
                ret = proc_dns_answer_addr(asked, ip);
            } else {
                LOG_E("[dns] dns answer ipv4 address error!");
            }
        }
        if (ret != 0) {
            LOG_E("[dns] proc dns answer failed. domain : %s, type : %d.", asked, type);
            return 1;
        }
    }
    return 0;
}

uint8_t modify_dns_answer(uint8_t *pkt, size_t cap, size_t *len, UDP_FOUR_TUPLE_INFO *rec)
{
    if (!pkt || !len || !rec || *len > cap) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    ns_msg h;
    ns_rr q;
    bool have_q = false;
    if (*len > 0xffff || !open_answer(pkt, *len, &h, &q, &have_q)) return 1;
    if (!have_q) {
        LOG_E("[dns] can not get queries data.");
        return 1;
    }
    const bool game_id = rec->ucHasGameId == 1;
    char n_name[EXPANDED_NAME_LEN];
    acc_strlcpy(n_name, ns_rr_name(q), sizeof n_name);
    root_as_dot(n_name, sizeof n_name);
    const int t = ns_rr_type(q);
    char s_name[EXPANDED_NAME_LEN];
    if (game_id) {
        const char *dot = strchr(n_name, '.');
        acc_strlcpy(s_name, dot ? dot + 1 : "", sizeof s_name);
    } else {
        acc_strlcpy(s_name, n_name, sizeof s_name);
    }
    LOG_D("[dns] query type : %d, name : %s, src name : %s, count : %d.", t, n_name, s_name,
          ns_msg_count(h, ns_s_qd));
    if (t != DNS_TYPE_A && t != DNS_TYPE_AAAA) {
        LOG_W("[dns] dns type is unknown, domain : %s.", s_name);
        return 0;
    }
    if (s_name[0] == '\0') {
        LOG_E("[dns] can not get queries data.");
        return 1;
    }

    alignas(8) uint8_t obj[DNS_REWRITE_SIZE];
    if (dns_msg_init(obj, sizeof obj, pkt) < 0) {
        LOG_E("dns packet init failed!");
        return 1;
    }
    if (dns_msg_add_question(obj, s_name, static_cast<uint16_t>(t), ns_c_in) < 0) {
        LOG_E("dns add domain failed!");
        return 1;
    }

    uint8_t ret = 0;
    const int an = ns_msg_count(h, ns_s_an);
    cname_aliases aliases(s_name);
    for (int i = 0; i < an; ++i) {
        ns_rr rr;
        if (ns_parserr(&h, ns_s_an, i, &rr) < 0) {
            LOG_E("[dns] parse dns answers failed.");
            continue;
        }
        const int type = ns_rr_type(rr);
        const char *owner = game_id && strcmp(ns_rr_name(rr), n_name) == 0 ? s_name
                                                                             : ns_rr_name(rr);
        const uint32_t ttl = ns_rr_ttl(rr);
        uint8_t step = 0;
        if (type == DNS_TYPE_CNAME) {
            char target[EXPANDED_NAME_LEN];
            if (!cname_target(h, rr, target)) continue;
            LOG_D("[dns] CNAME answer, Name: %s, CNAME: %s.", ns_rr_name(rr), target);
            if (dns_msg_add_cname(obj, DNS_SECT_ANSWER, owner, ttl, target) < 0) {
                LOG_E("dns add cname failed!");
                step = 1;
            } else {
                aliases.add(target);
            }
        } else if (type == DNS_TYPE_AAAA) {
            if (ns_rr_rdlen(rr) != 16) {
                LOG_E("[dns] dns answer ipv6 address error!");
                continue;
            }
            char buf[INET6_ADDRSTRLEN];
            LOG_D("[dns] AAAA answer, Name : %s, Address: %s.", owner,
                  ipv6_text(ns_rr_rdata(rr), buf));
            if (dns_msg_add_aaaa(obj, DNS_SECT_ANSWER, owner, ttl, ns_rr_rdata(rr)) < 0) {
                LOG_E("dns add host failed!");
                step = 1;
            }
        } else if (type == DNS_TYPE_A) {
            if (ns_rr_rdlen(rr) != 4) {
                LOG_E("[dns] dns answer ipv4 address error!");
                continue;
            }
            const uint32_t ip = rdata_ipv4(rr);
            char buf[INET_ADDRSTRLEN];
            LOG_D("[dns] A answer, Name : %s, Address: %s.", owner, ipv4_text(ip, buf));
            if (dns_msg_add_a(obj, DNS_SECT_ANSWER, owner, ttl, ns_rr_rdata(rr)) < 0) {
                LOG_E("dns add host failed!");
                step = 1;
            } else {
                step = ret = proc_dns_answer_addr(s_name, ip);
            }
        } else {
            continue;
        }
        if (step != 0) {
            LOG_E("[dns] proc dns answer failed. domain : %s, type : %d.", s_name, type);
            return 1;
        }
    }

    if (!encode_over(pkt, cap, len, obj)) {
        LOG_E("dns encode failed!");
        return 1;
    }
    return ret;
}
