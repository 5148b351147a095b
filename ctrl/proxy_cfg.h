// What acc-ctrl configures in acc-proxy, pushed from here only: the
// clearing of everything, the domain and port lists of an acquisition,
// and the flow rule, acceleration and authentication configuration of a
// link that succeeded. The messages themselves are built in manage_cmd.h.
// The callers are the acceleration thread's steps: the effects of a
// state change (acc_state.cpp), the applied acquisition (acc_cfg.cpp)
// and the watch of acc-proxy (proxy_watch.cpp); each message waits for
// acc-proxy's answer.
//
// The domain and port lists are kept, as the JSON arrays that were sent,
// so that a re-made link can hand them over again after acc-proxy's
// rules were cleared. They are guarded by a mutex held for a whole push
// or re-send (json-c's reference counts are not atomic, and the arrays
// are touched only under it), so a caller on another thread (a test, the
// start-up) is safe too.
#pragma once

#include "common/c_owner.h"
#include "common/manage_proto.h"

#include <cstdint>

// {"Cmd":6}; a failure is logged here.
void clear_proxy_cfg(int fd);

// The five domain lists (black, grey, white, cdn, cn2; each an array or
// null), sent and, when that succeeded, kept after those kept before.
// 0 or the builder's failure.
[[nodiscard]] uint8_t push_domain_cfg(int fd, json_ptr (&lists)[5]);
// The port white lists (arrays), likewise.
[[nodiscard]] uint8_t push_port_cfg(int fd, json_ptr udp, json_ptr tcp);
// Forgets the kept lists: a new acquisition starts or the acceleration ends.
void drop_kept_list_cfg();

// The link's node and device as acc-proxy is told them.
struct proxy_link_cfg {
    const char *node_ip;
    const char *user;
    const char *password;
    const char *dev_ip;
    const char (*set_names)[manage::SET_NAME_LEN];  // manage::SET_COUNT names
    // The device's MAC address, so that the firewall takes the device's
    // traffic only from the device itself; null or empty when unknown.
    const char *dev_mac;
};
// A link succeeded: with relinked the kept lists again first (the broken
// link cleared acc-proxy's rules), then the flow rule, the acceleration
// and the authentication configuration. Stops at the first failure,
// logged here. 0 or 1.
[[nodiscard]] uint8_t push_link_cfg(int fd, bool relinked, const proxy_link_cfg &link);
