#include "proxy/proxy_context.h"

// Zero-initialised as a static; start-up zeroes it again before reading
// the configuration.
PROXY_CONTEXT g_proxy_ctx;
