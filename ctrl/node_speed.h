// Node selection: the cloud's candidate nodes, their UDP echo test, the
// choice of a first and second node, and the accelerate exchange that
// grants one node with its master-link credentials.
//
// The node table belongs to this module. The acceleration thread fills
// it from the node list; each speed thread writes only the measurements
// of its own entry and says it is done; the acceleration thread waits
// until every speed thread is done, or its deadline. The table and the
// counts are guarded by one mutex.
#pragma once

#include "common/c_owner.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/https_client.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t NODE_TABLE_MAX = 10;
inline constexpr uint16_t NODE_ECHO_PORT = 8000;
inline constexpr int NODE_SPEED_PROBES = 6;
inline constexpr int NODE_PROBE_WAIT_MS = 200;
inline constexpr uint32_t NODE_DELAY_CAP = 100;
inline constexpr uint32_t NODE_CLOUD_DELAY_MAX = 999;  // eligible up to this "speed"
inline constexpr uint32_t ACC_CLIENT_TGY = 860769138;

struct NODE_INFO {
    uint32_t id;       // "fnodecata"
    uint32_t line;     // "fLineCata"
    uint32_t delay_b;  // measured round trip, ms; 0 when nothing was measured
    uint32_t delay_c;  // "speed": the node's own delay from the cloud, ms
    uint32_t lost;     // lost probes of the speed test, 0..6
    char ip[ACC_IPV4_LEN];  // "speedip"
};

// Result of open_node_echo.
enum node_echo_result : uint8_t { NODE_ECHO_OK = 0, NODE_ECHO_NO_SOCKET = 1, NODE_ECHO_BAD_ADDR = 2 };
// A UDP socket for echo probes of the node at ip (a dotted IPv4 address)
// and the node's echo address, both logged when they fail. With
// NODE_ECHO_BAD_ADDR the socket is open and *dst unusable.
[[nodiscard]] uint8_t open_node_echo(const char *ip, unique_fd *fd, sockaddr_in *dst);

// The table; entries 0 .. acc_info.node_count - 1 are valid.
NODE_INFO *node_table();
// Empties the table (the clear hook of the acceleration state).
void clear_node_table();

// One node's probe results: the answered round trips and the lost count.
struct node_probe_result {
    uint32_t sum;      // of answered round trips
    uint32_t largest;
    uint32_t smallest;
    uint32_t answered;
    uint32_t lost;     // probes without an answer, skipped ones included
};
// delay_b of a speed test: with no loss the mean of the four middle round
// trips, with some loss the mean of the answered ones, 0 with all lost;
// capped at 100.
uint32_t node_delay_from_probes(const node_probe_result &r);

// The two nodes of a choice; id and line 0 for an absent second node.
struct node_choice {
    uint32_t first_id, first_line;
    uint32_t second_id, second_line;
};
// Picks the first and second node of table[0..count): lowest loss, then
// lowest total delay, later entry on ties. 0, or 1 when nothing was
// chosen (all four values 0, or count 0).
[[nodiscard]] uint8_t choose_nodes(const NODE_INFO *table, size_t count, node_choice *out);
// The chosen-node value sent as "NewLineType".
uint64_t make_chosen_node(const node_choice &c);

// Leading decimal number of a serverCode ("123-abc" → 123). 0, or 1
// when the text does not begin with a number that fits an int.
[[nodiscard]] uint8_t parse_server_code_id(std::string_view code, int *id);

// Node list exchange and its reply. Results: 0; 1 refused or general;
// 27 key missing or not JSON; 30 not logged in.
[[nodiscard]] uint8_t get_node_list(ctrl_context *ctx);
[[nodiscard]] uint8_t parse_node_list_data(ctrl_context *ctx, std::string_view text);
// Starts one detached echo test per table entry. 0, or 1 when the table
// holds no valid count.
[[nodiscard]] uint8_t acc_nodes_speed(ctrl_context *ctx);
// Waits until every speed thread of the current table is done, at most
// timeout_ms. 0 when all are, 1 at the deadline (the table is then used
// as it is).
[[nodiscard]] uint8_t wait_nodes_speed(int timeout_ms);
// Chooses from the table and stores acc_info.chosen_node. 0 or 1.
[[nodiscard]] uint8_t choose_acc_node(ctrl_context *ctx);
// The accelerate request text for the current choice (for the exchange
// and for tests). 0, 1 (too long) or 28.
[[nodiscard]] uint8_t build_acc_node_request(ctrl_context *ctx, std::string *text);
// Accelerate exchange; the caller owns rsp's memory. 0, 1, 25 or 28.
[[nodiscard]] uint8_t post_acc_node_info(ctrl_context *ctx, https_rsp *rsp);
// Accelerate reply into acc_node (cleared first). 0, 1, 26 or 27.
[[nodiscard]] uint8_t parse_choose_node_data(ctrl_context *ctx, std::string_view text);
