// The session's login records (ctrl_context::login_request and
// login_reply): the HTTP server thread rewrites them on every login,
// while the acceleration, timer and speed threads read the account from
// them. They are guarded by one mutex inside login_record.cpp; read and
// write them only through these accessors, which copy in and out. Only
// single-threaded set-up (a test's fixture) may write the fields itself.
#pragma once

#include "ctrl/ctrl_context.h"

#include <cstdint>

login_request_t get_login_request(const ctrl_context *ctx);
void set_login_request(ctrl_context *ctx, const login_request_t &r);

login_reply_t get_login_reply(const ctrl_context *ctx);
void set_login_reply(ctrl_context *ctx, const login_reply_t &r);

// login_reply.userId: the session's user, 0 when none.
int64_t get_login_user_id(const ctrl_context *ctx);

// The suffix of the plug-in version the cloud is told for the login's
// app_type ("", ".IOS", ".Android", ".web"); null for an unknown type.
const char *client_version_suffix(uint8_t app_type);
