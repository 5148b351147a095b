#include "ctrl/http_reply.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

const char *const kStatusMsg[] = {
    "成功",                 // 0
    "失败",                 // 1
    "参数指针为NULL",       // 2
    "创建线程失败",         // 3
    "打开文件失败",         // 4
    "创建表项失败",         // 5
    "参数长度错误",         // 6
    "创建socket失败",       // 7
    "绑定socket失败",       // 8
    "监听socket失败",       // 9
    "socket accept失败",    // 10
    "ioctl执行失败",        // 11
    "参数不合法",           // 12
    "接收到的信息错误",     // 13
    "发送信息失败",         // 14
    "数据超过上限",         // 15
    "创建epoll句柄失败",    // 16
    "文件已被打开",         // 17
    "分配内存失败",         // 18
    "打开设备失败",         // 19
    "连接服务器失败",       // 20
    "资源耗尽",             // 21
    "HTTP请求类型错误",     // 22
    "HTTP请求数据错误",     // 23
    "HTTP响应超时",         // 24
    "HTTP响应错误",         // 25
    "JSON格式错误",         // 26
    "没有找到对应的json目标",  // 27
    "创建json目标异常",     // 28
    "用户登录异常",         // 29
    "用户ID异常",           // 30
    "数据长度错误",         // 31
    "读取数据异常",         // 32
    "写入数据异常",         // 33
    "加速状态异常",         // 34
    "登录状态异常",         // 35
    "已经绑定了用户",       // 36
    "HTTP解析URI错误",      // 37
    "超时",                 // 38
};
static_assert(std::size(kStatusMsg) == ACC_ERR_TIMEOUT + 1);

const char *const kCorsHeaders = "Origin, X-Requested-With, Content-Type, Accept";

// The server refuses every request whose Origin is not allowed before a
// route runs, so a route's reply may name the Origin it came with. A
// request without one (an application, not a browser) gets no grant.
void add_cors_headers(evhttp_request *req, evkeyvalq *out)
{
    evhttp_add_header(out, "Access-Control-Allow-Headers", kCorsHeaders);
    const char *origin = evhttp_find_header(evhttp_request_get_input_headers(req), "Origin");
    if (origin) {
        evhttp_add_header(out, "Access-Control-Allow-Origin", origin);
        evhttp_add_header(out, "Vary", "Origin");
    }
}

}  // namespace

const char *get_status_msg(uint8_t code)
{
    return code < std::size(kStatusMsg) ? kStatusMsg[code] : "未知状态";
}

uint32_t get_warn_code(uint8_t code)
{
    return code == 0 ? 0 : (WARN_CODE_BASE | code);
}

int get_warn_msg(uint8_t code, char *buf, size_t size)
{
    if (!buf || size < WARN_MSG_SIZE) return -1;
    const char *fmt;
    switch (code) {
    case ACC_OK: snprintf(buf, size, "%s", "成功"); return 0;
    case ACC_ERR_HTTP_TIMEOUT: fmt = "请求超时，请重试或联系客服（0x%08x）"; break;
    case ACC_ERR_LOGIN: fmt = "登录失败，请重试或联系客服（0x%08x）"; break;
    case ACC_ERR_USER_ID: fmt = "账号状态异常，请重试或联系客服（0x%08x）"; break;
    case ACC_ERR_DATA_LEN: case ACC_ERR_READ: case ACC_ERR_WRITE: fmt = "数据异常，请重试或联系客服（0x%08x）"; break;
    case ACC_ERR_ACC_STATE: fmt = "加速状态异常，请重试或联系客服（0x%08x）"; break;
    case ACC_ERR_LOGIN_STATE: fmt = "登录状态异常，请重试或联系客服（0x%08x）"; break;
    case ACC_ERR_BOUND: fmt = "绑定状态异常，请重试或联系客服（0x%08x）"; break;
    default: fmt = "失败，请重试或联系客服（0x%08x）"; break;
    }
    snprintf(buf, size, fmt, get_warn_code(code));
    return 0;
}

uint8_t add_reply_envelope(json_object *obj, uint8_t code, int64_t warn_code, const char *warn_msg)
{
    char text[WARN_MSG_SIZE];
    if (!warn_msg) {
        if (get_warn_msg(code, text, sizeof(text)) != 0) text[0] = '\0';
        warn_code = get_warn_code(code);
        warn_msg = text;
    }
    struct kv {
        const char *key;
        json_object *val;
    } items[] = {
        {"status", json_object_new_int(code)},
        {"msg", json_object_new_string(get_status_msg(code))},
        {"warnCode", json_object_new_int64(warn_code)},
        {"warnMsg", json_object_new_string(warn_msg)},
        {"ifVers", json_object_new_int(1)},
    };
    uint8_t rc = 0;
    for (kv &item : items) {
        if (rc == 0 && item.val && json_object_object_add(obj, item.key, item.val) == 0) continue;
        json_object_put(item.val);
        rc = ACC_ERR_JSON_CREATE;
    }
    return rc;
}

const char *reply_text(json_object *obj)
{
    return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

void send_http_reply(evhttp_request *req, int code, const char *reason, evbuffer *body)
{
    if (evhttp_request_get_command(req) != EVHTTP_REQ_HEAD) {
        evhttp_send_reply(req, code, reason, body);
        return;
    }
    evkeyvalq *out = evhttp_request_get_output_headers(req);
    if (body && !evhttp_find_header(out, "Content-Length")) {
        char length[24];
        snprintf(length, sizeof(length), "%zu", evbuffer_get_length(body));
        evhttp_add_header(out, "Content-Length", length);
    }
    evhttp_send_reply(req, code, reason, nullptr);
}

void send_http_error(evhttp_request *req, int code, const char *reason)
{
    if (evhttp_request_get_command(req) == EVHTTP_REQ_HEAD)
        send_http_reply(req, code, reason ? reason : "Error", nullptr);
    else
        evhttp_send_error(req, code, reason);
}

void send_post_response(evhttp_request *req, const char *text)
{
    if (!req || !text) return;
    evkeyvalq *out = evhttp_request_get_output_headers(req);
    evhttp_add_header(out, "Content-Type", "application/json; charset=UTF-8");
    evhttp_add_header(out, "Connection", "close");
    add_cors_headers(req, out);
    evbuffer *buf = evbuffer_new();
    if (!buf) {
        LOG_E("[httpd] evbuffer_new failed!");
        send_http_error(req, HTTP_INTERNAL, nullptr);
        return;
    }
    evbuffer_add(buf, text, strlen(text));
    send_http_reply(req, HTTP_OK, "OK", buf);
    evbuffer_free(buf);
}

uint8_t send_route_reply(evhttp_request *req, json_object *reply, uint8_t rc, const route_texts &texts)
{
    const char *text = reply_text(reply);
    if (!text) {
        if (texts.no_text) LOG_E("%s", texts.no_text);
        rc = ACC_ERR_JSON_FORMAT;
    } else {
        if (texts.sent_length)
            LOG_D(texts.sent_fmt, static_cast<int>(strlen(text)), text);
        else
            LOG_D(texts.sent_fmt, text);
        send_post_response(req, text);
    }
    if (rc != 0 && texts.failed) LOG_E("%s", texts.failed);
    return rc;
}

void send_options_response(evhttp_request *req)
{
    if (!req || evhttp_request_get_command(req) != EVHTTP_REQ_OPTIONS) return;
    add_cors_headers(req, evhttp_request_get_output_headers(req));
    evhttp_send_reply(req, HTTP_OK, "OK", nullptr);
}

bool is_post_request(evhttp_request *req)
{
    return evhttp_request_get_command(req) == EVHTTP_REQ_POST;
}

bool is_options_request(evhttp_request *req)
{
    return evhttp_request_get_command(req) == EVHTTP_REQ_OPTIONS;
}

uint8_t read_request_body(evhttp_request *req, request_body *body, size_t max_len, bool quiet)
{
    evbuffer *in = evhttp_request_get_input_buffer(req);
    if (!in) {
        if (!quiet) LOG_E("get http request data failed!");
        return ACC_ERR_HTTP_DATA;
    }
    size_t len = evbuffer_get_length(in);
    if (max_len && len > max_len) len = max_len;
    size_t cap = (len / 1024) * 1024 + 1024;
    body->data.reset(new (std::nothrow) char[cap]());
    if (!body->data) {
        if (!quiet) LOG_E("malloc failed! errno : %d, msg : %s.", errno, strerror(errno));
        return ACC_ERR_NO_MEMORY;
    }
    ev_ssize_t got = evbuffer_copyout(in, body->data.get(), len);
    body->length = got > 0 ? static_cast<size_t>(got) : 0;
    body->capacity = cap;
    return 0;
}
