// Set type hash:net,port: IPv4 networks with an IP protocol and a port.
#pragma once

#include "ipsetd/ip_set_core.h"

extern const ip_set_type ip_set_hash_netport_type;
