// The remote-control relay: while the router is bound, poll the cloud
// for a queued command, replay it against acc-ctrl's own local API and
// post the local answer back. Runs on the timer-loop thread.
#pragma once

#include "ctrl/ctrl_context.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t REMOTE_SESSIONID_MAX = 255;
inline constexpr size_t REMOTE_COMMAND_MAX = 63;
inline constexpr size_t REMOTE_LOCAL_URL_MAX = 127;

// Delays of the next poll, in microseconds.
inline constexpr unsigned int REMOTE_FIRST_POLL_US = 5000000;
inline constexpr unsigned int REMOTE_RELAYED_US = 500000;
inline constexpr unsigned int REMOTE_IDLE_US = 1000000;
inline constexpr unsigned int REMOTE_FAILED_US = 5000000;

// One command as the cloud handed it out.
struct remote_ctrl_cmd {
    int32_t warnCode;    // 0: a command is waiting
    char sessionid[REMOTE_SESSIONID_MAX + 1];
    int32_t userid;
    char command[REMOTE_COMMAND_MAX + 1];  // a local route path, checked
};

// Outcome of one poll; internal, it only chooses the next delay.
enum remote_ctrl_result : uint8_t {
    REMOTE_OK = 0,              // relayed and answered
    REMOTE_NOT_BOUND = 1,
    REMOTE_EXCHANGE = 3,        // a cloud or local exchange failed
    REMOTE_NO_REPLY = 4,        // missing reply, or no request object
    REMOTE_NO_COMMAND = 5,      // the cloud's warnCode is not 0
    REMOTE_NOTHING = 8,
    REMOTE_DELIVER = 9,         // the answer did not reach the cloud
    REMOTE_NOT_JSON = 10,
    REMOTE_KEY_MISSING = 11,
    REMOTE_BAD_COMMAND = 13,    // empty, or not a local route path
    REMOTE_PARAM = 15,          // "param" cannot be serialised
};

// The cloud writes "param" as an object inside double quotes without
// escaping it; dropping every `"{` and `}"` of the raw answer makes it
// JSON again. The whole text is rewritten, string values included.
std::string remote_ctrl_unquote_param(std::string_view answer);

// True for "/route/<Name>" with an optional query of plain URL
// characters, at most REMOTE_COMMAND_MAX long: glued behind the local
// "http://addr:port", nothing in it can change scheme, host or port.
bool remote_ctrl_is_local_route(std::string_view command);

// "http://<httpd-svr>:<httpd-port><command>" into buf. 0, or 1 when the
// address does not fit (at most REMOTE_LOCAL_URL_MAX characters).
[[nodiscard]] uint8_t remote_ctrl_local_url(const ctrl_context *ctx, const char *command,
                                            char *buf, size_t size);

// Parses a router-request answer (raw text, before the replacement) into
// cmd and the compact text of "param". *command_seen is set once the
// answer named a command, so that failures from then on wait longer.
[[nodiscard]] uint8_t remote_ctrl_request_parse(const char *text, size_t len,
                                                remote_ctrl_cmd *cmd, std::string *param,
                                                bool *command_seen);
// Posts the local answer of cmd to the cloud. 0 or REMOTE_DELIVER.
[[nodiscard]] uint8_t remote_ctrl_response(const remote_ctrl_cmd *cmd, const char *answer,
                                           size_t len);
// The cloud's answer to a router response: 0 when its warnCode is 0.
[[nodiscard]] uint8_t remote_ctrl_response_parse(const char *text, size_t len);

// One poll. *command_seen as for remote_ctrl_request_parse.
[[nodiscard]] uint8_t remote_ctrl_request(ctrl_context *ctx, bool *command_seen);

// Delay before the poll that follows one with result r.
unsigned int remote_ctrl_next_delay_us(uint8_t r, bool command_seen);

// Timer handler: one poll, then registers itself again. first_arg is
// the ctrl_context.
void remote_ctrl_timeout(void *first_arg, void *second_arg);

// Registers the first poll, REMOTE_FIRST_POLL_US after now. Called by
// the main thread before the timer-loop thread starts. 0 or -1.
[[nodiscard]] int remote_ctrl_start(ctrl_context *ctx);
