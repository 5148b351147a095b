// DNS interception: reads the queries and answers of the accelerated
// devices, marks flows by the domain rules, sends polluted names to the
// node's DNS service under "%d-%d.%s" and rewrites the answers back,
// and hands what an answer holds on: CNAME aliases to the rule store,
// IPv4 addresses to dns_effects (sets at once, download hosts queued),
// so the answer is forwarded without waiting for any slow step.
//
// Every DNS message is untrusted. Reading uses the resolver's bounded
// parsers; a rewrite is built in a separate buffer and copied over the
// datagram only when it succeeded completely, so a failure always leaves
// the received bytes as they were.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proxy/conn_table.h"
#include "proxy/rule_store.h"

inline constexpr size_t DNS_NAME_LEN = 128;        // query name incl. NUL (<= 127 chars)
inline constexpr size_t DNS_REWRITE_SIZE = 1024;   // packet object and encode buffer
inline constexpr size_t DNS_GAME_NAME_LEN = 256;   // "%d-%d.%s" incl. NUL

inline constexpr uint16_t DNS_TYPE_A = 1;
inline constexpr uint16_t DNS_TYPE_CNAME = 5;
inline constexpr uint16_t DNS_TYPE_AAAA = 28;
inline constexpr uint16_t DNS_TYPE_OPT = 41;
// UDP payload size announced in the OPT record of an answer made here.
inline constexpr uint16_t DNS_EDNS_UDP_SIZE = 1232;

// Flow marks written here and read by the UDP path.
enum udp_mark : uint8_t {
    UDP_MARK_NONE = 0,
    UDP_MARK_PASS = 9,
    UDP_MARK_FORWARD = 10,
    UDP_MARK_ALT = 11,
    UDP_MARK_DROP = 12,
};
enum dns_mark : uint8_t { DNS_MARK_NONE = 0, DNS_MARK_PARSE = 1, DNS_MARK_REWRITE = 2 };

// pkt[0..*len) is the datagram, cap the size of the buffer it is in (a
// rewrite may grow the message up to DNS_REWRITE_SIZE bytes and is
// refused when it would not fit in cap). On success *len may change.

// A query to port 53: stores the name in rec->szDomain and sets the marks
// (and the alternate destination) by the name's rule; a polluted A/AAAA
// query is rewritten. 0 also when no rule matched or the datagram is not
// a query; non-zero only when a rewrite failed.
[[nodiscard]] uint8_t match_dns_rule(uint8_t *pkt, size_t cap, size_t *len,
                                     UDP_FOUR_TUPLE_INFO *rec);
// An answer of a flow with ucDnsMark 1: sets and downloads; the datagram
// is not changed. 0, or 1 on a malformed answer or a failed set write.
[[nodiscard]] uint8_t parse_dns_answer(const uint8_t *pkt, size_t len);
// An answer of a flow with ucDnsMark 2: rebuilt with the name the device
// asked. 0, or 1 on failure (datagram unchanged).
[[nodiscard]] uint8_t modify_dns_answer(uint8_t *pkt, size_t cap, size_t *len,
                                        UDP_FOUR_TUPLE_INFO *rec);

// ---- AAAA of accelerated names ------------------------------------
// The acceleration is IPv4 only: a device that got an IPv6 address for
// a game name would reach the game around the proxy. Its AAAA queries
// for such names are answered here with no addresses, so the resolver
// turns to IPv4 at once. The node's DNS service, where it answers a
// name (polluted rules), still does.

// The answer "no AAAA records" to the query q[0..qlen), written to
// out[0..cap): same id, QR set, RD and CD copied, RA set, NOERROR, the
// question bytes as asked (the case of the name kept), no records. A
// query with an EDNS OPT record gets one back (DNS_EDNS_UDP_SIZE, the DO
// bit copied; a version above 0 is answered BADVERS as EDNS demands).
// 0 and *out_len, or 1, with nothing written, unless q is a standard
// query (opcode 0) with exactly one question, of type AAAA class IN, no
// answer or authority records, at most one OPT record (owned by the
// root) and nothing malformed or trailing. Pure: reads only its
// arguments.
[[nodiscard]] uint8_t build_empty_aaaa_answer(const uint8_t *q, size_t qlen, uint8_t *out,
                                              size_t cap, size_t *out_len);
// An AAAA query in pkt[0..*len) whose name has a domain rule that does
// not send it to the node's DNS service (a polluted rule while that
// service is set) is replaced by its empty answer: 0, pkt[0..*len) is
// the answer to send back. 1 for every other datagram, left as it was:
// other queries, unmatched names, keep_name (the router's own name,
// answered by its resolver; may be null) and queries the builder
// refuses. Never logs above debug for a datagram it leaves alone.
[[nodiscard]] uint8_t answer_game_aaaa_query(uint8_t *pkt, size_t cap, size_t *len,
                                             const char *keep_name);

// ---- inner steps ----------------------------------------------------

// The first question of a query: name ("." for the root) into
// name[DNS_NAME_LEN] and its type. 0, or 1 when the message is not a
// query, is malformed, has no readable question or its name is longer
// than 127 characters.
[[nodiscard]] uint8_t parse_dns_query(const uint8_t *pkt, size_t len, char *name,
                                      uint16_t *type, uint16_t *count);
// The rules of a name: find_dns_rule (rule_store.h).
// Rewrites the query in pkt to the single question of the game name.
[[nodiscard]] uint8_t proc_game_dns(uint8_t *pkt, size_t cap, size_t *len, const char *name,
                                    uint16_t type, const GAME_CFG_INFO &rule,
                                    UDP_FOUR_TUPLE_INFO *rec);
