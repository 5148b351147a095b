// Device, plug-in and maintenance routes of the local API:
// "/route/DevList", "/route/SetDevice", "/route/PlugInfo",
// "/route/Update", "/route/Uninstall". All run on the HTTP server thread.
#pragma once

#include "ctrl/ctrl_context.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

struct evhttp_request;

void get_dev_list_cb(evhttp_request *req, void *arg) noexcept;
void set_device_cb(evhttp_request *req, void *arg) noexcept;
void get_plugin_info_cb(evhttp_request *req, void *arg) noexcept;
void plugin_update_cb(evhttp_request *req, void *arg) noexcept;
void uninstall_cb(evhttp_request *req, void *arg) noexcept;

// Body checks on a NUL-terminated text (len bytes). 0 or a result code.
[[nodiscard]] uint8_t parse_get_device_list_request(ctrl_context *ctx, const char *body, size_t len);
[[nodiscard]] uint8_t parse_uninstall_request(ctrl_context *ctx, const char *body, size_t len);
// Stops the acceleration when its device is not in list (devMac and
// devIpv4, letter case aside). 0, or 27 for an entry without the keys.
[[nodiscard]] uint8_t check_acc_device(ctrl_context *ctx, json_object *list);
// "accInfo" of the plug-in overview for state (the caller's one reading). 0 or 28.
[[nodiscard]] uint8_t get_acc_info(ctrl_context *ctx, json_object *reply, uint8_t state);

// Thread body of an accepted upgrade; communicates through upgrade_state.
void *upgrade_thread(void *arg);
