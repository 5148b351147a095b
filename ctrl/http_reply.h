// The local API's replies: the result codes and their texts, the reply
// envelope, the CORS headers, the request body copy and the frame every
// route is served in. Used by the route files; knows nothing of the
// server or of any route.
#pragma once

#include "common/c_owner.h"
#include "common/elog.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

struct evbuffer;
struct evhttp_request;

// Result codes of the processing functions and the local API.
enum acc_result : uint8_t {
    ACC_OK = 0,
    ACC_ERR_GENERAL = 1,
    ACC_ERR_ARG = 2,
    ACC_ERR_THREAD = 3,
    ACC_ERR_FILE_OPEN = 4,
    ACC_ERR_PARAM_LEN = 6,
    ACC_ERR_PARAM = 12,
    ACC_ERR_NO_MEMORY = 18,
    ACC_ERR_RESOURCES = 21,
    ACC_ERR_HTTP_METHOD = 22,
    ACC_ERR_HTTP_DATA = 23,
    ACC_ERR_HTTP_TIMEOUT = 24,
    ACC_ERR_HTTP_RSP = 25,
    ACC_ERR_JSON_FORMAT = 26,
    ACC_ERR_JSON_KEY = 27,
    ACC_ERR_JSON_CREATE = 28,
    ACC_ERR_LOGIN = 29,
    ACC_ERR_USER_ID = 30,
    ACC_ERR_DATA_LEN = 31,
    ACC_ERR_READ = 32,
    ACC_ERR_WRITE = 33,
    ACC_ERR_ACC_STATE = 34,
    ACC_ERR_LOGIN_STATE = 35,
    ACC_ERR_BOUND = 36,
    ACC_ERR_URI = 37,
    ACC_ERR_TIMEOUT = 38,
};

inline constexpr uint32_t WARN_CODE_BASE = 0x02010000;
inline constexpr size_t WARN_MSG_SIZE = 256;

const char *get_status_msg(uint8_t code);
uint32_t get_warn_code(uint8_t code);
// Writes the user-facing text into buf; -1 (nothing written) when buf is
// missing or smaller than 256 bytes.
int get_warn_msg(uint8_t code, char *buf, size_t size);

// Adds "status", "msg", "warnCode", "warnMsg", "ifVers" to obj. With
// warn_msg set, warn_code and warn_msg replace the derived pair.
[[nodiscard]] uint8_t add_reply_envelope(json_object *obj, uint8_t code, int64_t warn_code = 0,
                                         const char *warn_msg = nullptr);

// Compact text of a reply object, as sent.
const char *reply_text(json_object *obj);

void send_post_response(evhttp_request *req, const char *text);
// evhttp_send_reply, and evhttp_send_error with its page; a HEAD request
// gets the headers alone (with the body's length): evhttp sends the body
// of any method.
void send_http_reply(evhttp_request *req, int code, const char *reason, evbuffer *body);
void send_http_error(evhttp_request *req, int code, const char *reason);
void send_options_response(evhttp_request *req);

// True for POST. Routes with a body accept nothing else.
bool is_post_request(evhttp_request *req);
bool is_options_request(evhttp_request *req);

// A request body, copied into a zero-filled buffer of
// (length rounded down to 1024) + 1024 bytes; the copy is always
// followed by a zero byte.
struct request_body {
    std::unique_ptr<char[]> data;
    size_t length;
    size_t capacity;
};
// 0, 23 (no input buffer) or 18 (no memory). max_len cuts the copy
// (0: the whole body). Logs the failure with the generic texts unless
// quiet (a route with texts of its own logs it).
[[nodiscard]] uint8_t read_request_body(evhttp_request *req, request_body *body, size_t max_len = 0,
                                        bool quiet = false);

// The log texts of one route's reply.
struct route_texts {
    const char *no_object;  // the reply object, or a part of it, cannot be made
    const char *sent_fmt;   // debug line of the sent reply: its text ("%s"),
    bool sent_length;       // or with this set its length ("%d") and text
    const char *no_text;    // the reply cannot be serialised; null: not logged
    const char *failed;     // the route's result is not 0; null: not logged
};

// Sends a built reply. Returns rc, or 26 (nothing sent) when the reply
// cannot be serialised; texts.failed is logged for a non-zero result.
uint8_t send_route_reply(evhttp_request *req, json_object *reply, uint8_t rc, const route_texts &texts);

// The frame of a local-API route: a preflight is answered, any other
// request gets a reply object that fill completes with the envelope and
// the route's fields, and that is sent. fill returns the route's result,
// or nullopt when the reply cannot be made (then nothing is sent).
// Returns 0 only when the route succeeded and its reply went out.
template <typename Fill>
uint8_t serve_route(evhttp_request *req, const route_texts &texts, Fill &&fill)
{
    if (is_options_request(req)) {
        send_options_response(req);
        return ACC_ERR_HTTP_METHOD;
    }
    json_ptr reply(json_object_new_object());
    std::optional<uint8_t> rc;
    if (reply) rc = fill(reply.get());
    if (!rc) {
        LOG_E("%s", texts.no_object);
        return ACC_ERR_JSON_CREATE;
    }
    return send_route_reply(req, reply.get(), *rc, texts);
}
