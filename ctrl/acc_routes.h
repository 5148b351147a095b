// The acceleration routes of the local API: "/route/AccStatus",
// "/route/AccInfo", "/route/AccCtrl", "/route/AccRecord".
#pragma once

#include "ctrl/ctrl_context.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

struct evhttp_request;

void get_acc_status_cb(evhttp_request *req, void *arg) noexcept;
void get_acc_info_cb(evhttp_request *req, void *arg) noexcept;
void do_acc_control_cb(evhttp_request *req, void *arg) noexcept;
void get_acc_record_cb(evhttp_request *req, void *arg) noexcept;

// The control datagram {"Cmd":10,"Subcmd":cmd} to the acceleration
// thread through ctx->cmd_send_fd; a start (1) carries ctx->acc_request
// and ctx->acc_start_id (acc_ctrl_msg.h). cmd must be 1 or 2. 0 or 1,
// the cause logged here.
[[nodiscard]] uint8_t control_do_acc_game(ctrl_context *ctx, uint8_t cmd);

// The element builders of the status routes; devs adds the "devs" object.
// Adds one element for state (the caller's one reading of the state) when
// it is not idle. 0 or 28.
[[nodiscard]] uint8_t fill_acc_status_response_data(ctrl_context *ctx, json_object *arr,
                                                    bool devs, uint8_t state);

// Checks of "/route/AccCtrl" on a parsed body; fills ctx->acc_request.
[[nodiscard]] uint8_t parse_do_acc_request_data(ctrl_context *ctx, const char *body, size_t len);
[[nodiscard]] uint8_t check_now_acc_game_state(ctrl_context *ctx, int ctrl_type, uint32_t game_id);
