// Which daemon this process is. The common modules differ slightly per
// daemon (log levels, set-client sequence numbers and time-outs); each
// main sets the role once before anything else runs.
#pragma once

#include <cstdint>

enum acc_role : uint8_t {
    ACC_ROLE_CTRL = 1,
    ACC_ROLE_PROXY = 2,
    ACC_ROLE_IPSETD = 3,
};

void acc_set_role(acc_role role);
acc_role acc_get_role();
