// Flow classification: for a new TCP connection or UDP flow of an
// accelerated device, decides between forward (through the node), pass
// (direct), a substitute destination, or refuse/drop. In-memory rules
// first (flow rule, CN2 map, port white lists), then up to six set
// tests in a fixed order: black before grey before white, within a
// colour the network-and-port set before the network set.
//
// A flow's set tests go out together in one exchange of the set client
// (which serialises exchanges on its one socket); the first hit in the
// order above decides. A test that fails for any reason counts as a
// miss.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "proxy/rule_store.h"
#include "proxy/conn_table.h"
#include "proxy/proxy_context.h"

// TCP result.
enum tcp_flow_result : uint8_t {
    TCP_FLOW_REFUSE = 1,
    TCP_FLOW_PASS = 2,
    TCP_FLOW_FORWARD = 3,
    TCP_FLOW_CN2 = 4,  // destination replaced by the CN2 substitute
};

// Flow rules ("flowRule"); other values pass TCP and leave UDP undecided.
inline constexpr uint8_t FLOW_RULE_PASS_ALL = 0;  // the state after start-up
inline constexpr uint8_t FLOW_RULE_FORWARD_ALL = 1;
inline constexpr uint8_t FLOW_RULE_PASS_ALL_2 = 2;  // the same as FLOW_RULE_PASS_ALL
inline constexpr uint8_t FLOW_RULE_FORWARD_DNS_RULES = 4;
inline constexpr uint8_t FLOW_RULE_BY_SETS = 5;

// dst: the original destination (network order), replaced in place for
// a CN2 hit. 0, or 1 on failure (the connection is to be closed).
[[nodiscard]] uint8_t tcp_flow_control(sockaddr_in *dst, uint8_t *result);
// The six set tests with protocol 6 under cfg. 0, or 1 for missing
// arguments.
[[nodiscard]] uint8_t tcp_flow_with_ipset(const sockaddr_in *dst, uint8_t *result,
                                          const ACC_CFG_INFO *cfg);

// The UDP port rule, applied to every datagram of an accelerated
// device: a white-listed destination port forwards the flow.
void udp_flow_port_rule(UDP_FOUR_TUPLE_INFO *rec);
// Classifies an undecided flow by the flow rule; DNS queries (to port
// 53) go through match_dns_rule, which may rewrite pkt (cap and *len as
// there). 0, or 1 on failure (the datagram is to be dropped).
[[nodiscard]] uint8_t udp_flow_control(PROXY_CONTEXT *ctx, uint8_t *pkt, size_t cap,
                                       size_t *len, UDP_FOUR_TUPLE_INFO *rec);
// Looked at for every datagram of an accelerated device, before the
// flow's marks (a stub resolver sends its A and AAAA queries on one
// flow): under the flow rules that watch DNS, an AAAA query to port 53
// for a game name is replaced in pkt by its empty answer
// (answer_game_aaaa_query). 0 when pkt[0..*len) now holds the answer
// for the client, 1 when the datagram goes on unchanged.
[[nodiscard]] uint8_t udp_flow_aaaa_answer(const PROXY_CONTEXT *ctx, uint8_t *pkt, size_t cap,
                                           size_t *len, const UDP_FOUR_TUPLE_INFO *rec);
// The six set tests with protocol 17; writes ucUdpMark. 0, or 1 for
// missing arguments.
[[nodiscard]] uint8_t udp_flow_with_ipset(UDP_FOUR_TUPLE_INFO *rec, const ACC_CFG_INFO *cfg);
