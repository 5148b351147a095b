#include "ctrl/ctrl_context.h"

// Static storage: zero before main runs.
ctrl_context g_ctrl_ctx;
