// The echo thread of an established master link: a one-byte UDP probe
// to the node's echo port every 2 seconds, graded into the delay, loss
// and stability of acc_info. One runs per established link; it ends by
// itself when the state leaves ACC_SUCCESS or a newer one starts.
#pragma once

#include "ctrl/ctrl_context.h"

#include <cstdint>

inline constexpr int ECHO_WINDOW = 100;
inline constexpr int ECHO_WAIT_MS = 200;
inline constexpr int ECHO_PERIOD_SEC = 2;

// Starts the detached echo thread towards the granted node. 0, or 1 when
// it cannot be created (logged here).
[[nodiscard]] uint8_t acc_game_udp_echo(ctrl_context *ctx);
// Thread body; arg is its own heap record.
void *acc_node_delay_with_udp(void *arg);

// The probe window of the echo thread.
struct echo_window {
    uint8_t answered[ECHO_WINDOW];  // 1 answered, 0 lost; all 1 at start
    uint32_t total;                 // probes sent
    uint32_t block_answered;        // answered in the current block of 100
    uint32_t lost;                  // lost flags in the window
    uint64_t block_sum_ms;          // round trips of the current block
};
struct net_state {
    uint32_t delay;      // average round trip, ms; kept when nothing answered
    uint8_t stability;   // 0 good .. 4 bad
    uint8_t pkg_loss;    // lost flags mod 100
};
// Grades the path from the window; *base_avr is the smallest average
// seen since the echo thread started (0: none yet).
void calculate_net_state(const echo_window &w, uint64_t *base_avr, net_state *st);
