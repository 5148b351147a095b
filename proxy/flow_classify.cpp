#include "proxy/flow_classify.h"

#include <arpa/inet.h>

#include "common/elog.h"
#include "common/ipset_ctrl.h"
#include "proxy/parse_dns.h"

namespace {

constexpr uint8_t IPSET_FAMILY_V4 = 2;
constexpr uint16_t DNS_PORT = 53;

// One step of the set order: which set, and the outcome of a hit.
struct set_step {
    const char *name;
    bool net_port;  // hash:net,port set: the full entry is tested
    uint8_t outcome;
};

// Tests the entry against the six sets and returns the outcome of the
// first hit in table order, or miss when none. A test changes nothing,
// so all six go out in one exchange; the order decides only afterwards.
uint8_t first_set_hit(const set_step (&steps)[6], uint32_t ip, uint16_t port, uint8_t proto,
                      uint8_t miss)
{
    const IPSET_DATA d{ip, 32, proto, port};
    IPSET_TEST_ITEM items[6];
    for (size_t i = 0; i < 6; i++)
        items[i] = {steps[i].name, d, IPSET_FAMILY_V4, !steps[i].net_port};
    uint8_t hit[6];
    // A failed test, like a failed batch, counts as a miss.
    if (ipset_test_batch(items, 6, hit) != 0) return miss;
    for (size_t i = 0; i < 6; i++)
        if (hit[i] == 0) return steps[i].outcome;
    return miss;
}

}  // namespace

uint8_t tcp_flow_with_ipset(const sockaddr_in *dst, uint8_t *result, const ACC_CFG_INFO *cfg)
{
    if (!dst || !result || !cfg) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    if (cfg->ucIsConfigured != 1) return 0;
    const set_step steps[6] = {
        {cfg->ucIpBNetP, true, TCP_FLOW_REFUSE},  {cfg->ucIpBNetT, false, TCP_FLOW_REFUSE},
        {cfg->ucIpGNetP, true, TCP_FLOW_PASS},    {cfg->ucIpGNetT, false, TCP_FLOW_PASS},
        {cfg->ucIpWNetP, true, TCP_FLOW_FORWARD}, {cfg->ucIpWNetT, false, TCP_FLOW_FORWARD},
    };
    *result = first_set_hit(steps, dst->sin_addr.s_addr, dst->sin_port, IPPROTO_TCP,
                            TCP_FLOW_PASS);
    return 0;
}

uint8_t tcp_flow_control(sockaddr_in *dst, uint8_t *result)
{
    if (!dst || !result) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    const acc_rules_ptr rules = get_acc_rules();
    const uint8_t rule = rules->cfg.ucFlowRule;
    if (rule == FLOW_RULE_FORWARD_ALL || rule == FLOW_RULE_FORWARD_DNS_RULES) {
        *result = TCP_FLOW_FORWARD;
        return 0;
    }
    *result = TCP_FLOW_PASS;
    if (rule != FLOW_RULE_BY_SETS) return 0;

    const uint16_t port = ntohs(dst->sin_port);
    const auto cn2 = rules->cn2->find(ACC_ADDR_KEY{ntohl(dst->sin_addr.s_addr), port});
    if (cn2 != rules->cn2->end()) {
        *result = TCP_FLOW_CN2;
        dst->sin_addr.s_addr = htonl(cn2->second.uiAccIp);
        dst->sin_port = htons(cn2->second.usAccPort);
        return 0;
    }
    if (is_tcp_port_white(port)) {
        *result = TCP_FLOW_FORWARD;
        return 0;
    }
    if (tcp_flow_with_ipset(dst, result, &rules->cfg) != 0) {
        LOG_E("[tcp] flow match with map error!");
        return 1;
    }
    return 0;
}

void udp_flow_port_rule(UDP_FOUR_TUPLE_INFO *rec)
{
    if (!rec) return;
    // is_udp_port_white is false for port 0 and for an empty list.
    if (is_udp_port_white(ntohs(rec->usDstPort))) rec->ucUdpMark = UDP_MARK_FORWARD;
}

uint8_t udp_flow_with_ipset(UDP_FOUR_TUPLE_INFO *rec, const ACC_CFG_INFO *cfg)
{
    if (!rec || !cfg) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    if (cfg->ucIsConfigured != 1) return 0;
    const set_step steps[6] = {
        {cfg->ucIpBNetP, true, UDP_MARK_DROP},    {cfg->ucIpBNetU, false, UDP_MARK_DROP},
        {cfg->ucIpGNetP, true, UDP_MARK_PASS},    {cfg->ucIpGNetU, false, UDP_MARK_PASS},
        {cfg->ucIpWNetP, true, UDP_MARK_FORWARD}, {cfg->ucIpWNetU, false, UDP_MARK_FORWARD},
    };
    rec->ucUdpMark =
        first_set_hit(steps, rec->uiDstIp, rec->usDstPort, IPPROTO_UDP, UDP_MARK_PASS);
    return 0;
}

uint8_t udp_flow_aaaa_answer(const PROXY_CONTEXT *ctx, uint8_t *pkt, size_t cap, size_t *len,
                             const UDP_FOUR_TUPLE_INFO *rec)
{
    if (!ctx || !pkt || !len || !rec || ntohs(rec->usDstPort) != DNS_PORT) return 1;
    const uint8_t rule = get_acc_rules()->cfg.ucFlowRule;
    if (rule != FLOW_RULE_FORWARD_DNS_RULES && rule != FLOW_RULE_BY_SETS) return 1;
    return answer_game_aaaa_query(pkt, cap, len, ctx->szLocalDomain);
}

uint8_t udp_flow_control(PROXY_CONTEXT *ctx, uint8_t *pkt, size_t cap, size_t *len,
                         UDP_FOUR_TUPLE_INFO *rec)
{
    if (!ctx || !pkt || !len || !rec) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    const acc_rules_ptr rules = get_acc_rules();
    const bool dns = ntohs(rec->usDstPort) == DNS_PORT;
    switch (rules->cfg.ucFlowRule) {
    case FLOW_RULE_PASS_ALL:
    case FLOW_RULE_PASS_ALL_2:
        rec->ucUdpMark = UDP_MARK_PASS;
        rec->ucDnsMark = DNS_MARK_NONE;
        return 0;
    case FLOW_RULE_FORWARD_ALL:
        rec->ucUdpMark = UDP_MARK_FORWARD;
        rec->ucDnsMark = DNS_MARK_NONE;
        return 0;
    case FLOW_RULE_FORWARD_DNS_RULES:
    case FLOW_RULE_BY_SETS:
        break;
    default:
        // Undecided: the datagram is dropped and the next one classified.
        return 0;
    }
    const bool by_sets = rules->cfg.ucFlowRule == FLOW_RULE_BY_SETS;
    rec->ucUdpMark = by_sets ? UDP_MARK_PASS : UDP_MARK_FORWARD;
    if (dns) {
        rec->ucUdpMark = UDP_MARK_PASS;
        rec->ucDnsMark = DNS_MARK_NONE;
        if (match_dns_rule(pkt, cap, len, rec) != 0) {
            LOG_E("match dns rule failed!");
            return 1;
        }
        return 0;
    }
    if (by_sets) {
        rec->ucDnsMark = DNS_MARK_NONE;
        if (udp_flow_with_ipset(rec, &rules->cfg) != 0) {
            LOG_E("udp flow match with map error!");
            return 1;
        }
    }
    return 0;
}
