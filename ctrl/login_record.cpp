#include "ctrl/login_record.h"

#include <mutex>

namespace {

std::mutex g_login_mu;

template <class T>
T load(const T &field)
{
    std::lock_guard<std::mutex> lock(g_login_mu);
    return field;
}

template <class T>
void store(T *field, const T &value)
{
    std::lock_guard<std::mutex> lock(g_login_mu);
    *field = value;
}

}  // namespace

login_request_t get_login_request(const ctrl_context *ctx) { return load(ctx->login_request); }
void set_login_request(ctrl_context *ctx, const login_request_t &r) { store(&ctx->login_request, r); }
login_reply_t get_login_reply(const ctrl_context *ctx) { return load(ctx->login_reply); }
void set_login_reply(ctrl_context *ctx, const login_reply_t &r) { store(&ctx->login_reply, r); }
int64_t get_login_user_id(const ctrl_context *ctx) { return load(ctx->login_reply.userId); }

const char *client_version_suffix(uint8_t app_type)
{
    switch (app_type) {
    case 0: return "";
    case 1: return ".IOS";
    case 2: return ".Android";
    case 3: return ".web";
    default: return nullptr;
    }
}
