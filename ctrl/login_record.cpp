#include "ctrl/login_record.h"

#include <mutex>

namespace {

std::mutex g_login_mu;

}  // namespace

login_request_t get_login_request(const ctrl_context *ctx)
{
    std::lock_guard<std::mutex> lock(g_login_mu);
    return ctx->login_request;
}

void set_login_request(ctrl_context *ctx, const login_request_t &r)
{
    std::lock_guard<std::mutex> lock(g_login_mu);
    ctx->login_request = r;
}

login_reply_t get_login_reply(const ctrl_context *ctx)
{
    std::lock_guard<std::mutex> lock(g_login_mu);
    return ctx->login_reply;
}

void set_login_reply(ctrl_context *ctx, const login_reply_t &r)
{
    std::lock_guard<std::mutex> lock(g_login_mu);
    ctx->login_reply = r;
}

int64_t get_login_user_id(const ctrl_context *ctx)
{
    std::lock_guard<std::mutex> lock(g_login_mu);
    return ctx->login_reply.userId;
}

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
