// Set type hash:net: IPv4 networks tagged with an IP protocol.
#pragma once

#include "ipsetd/ip_set_core.h"

extern const ip_set_type ip_set_hash_net_type;
