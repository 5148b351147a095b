// The cloud exchanges' shared steps: the compact request text, the POST
// to an endpoint of the table, and the checks of a reply's "warnCode"
// and "warnMsg". Used by rule acquisition, node selection and login; it
// depends on neither, only on the HTTPS client and the acceleration
// state (where a reply's code and message are kept).
#pragma once

#include "common/c_owner.h"
#include "ctrl/https_client.h"
#include "ctrl/json_util.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Result codes of the exchanges and the acquisition built on them (the
// common codes of acc-ctrl).
enum acc_cfg_result : uint8_t {
    ACC_CFG_OK = 0,
    ACC_CFG_ERR = 1,
    ACC_CFG_ERR_EXCHANGE = 25,
    ACC_CFG_ERR_NOT_JSON = 26,
    ACC_CFG_ERR_KEY = 27,
    ACC_CFG_ERR_CREATE = 28,
    ACC_CFG_ERR_USER = 30,
};

inline constexpr size_t ACC_CLOUD_REQ_MAX = 1024;  // requests stay below this

// POST of len bytes of text to an endpoint of the table. 0 or 1.
[[nodiscard]] uint8_t cloud_post(uint8_t endpoint, const char *text, size_t len, https_rsp *rsp);

// Compact text of obj into *text; 1 when it is 1024 characters or more.
[[nodiscard]] uint8_t acc_cloud_request_text(json_object *obj, std::string *text);
// POST of text to a cloud endpoint. 0 or 1.
[[nodiscard]] uint8_t acc_cloud_post(uint8_t endpoint, const std::string &text, https_rsp *rsp);
// Reads the required "warnCode" and "warnMsg" of a reply and stores them
// in acc_info. 0 with *code set, or 27.
[[nodiscard]] uint8_t read_cloud_warn(json_object *reply, uint32_t *code, std::string *msg);
// As get_json_key, logging "cannot find <key> object." when it is null.
json_object *require_json_key(json_object *obj, const char *key, json_type type);

// The texts of one exchange's reply checks.
struct cloud_reply_texts {
    const char *not_json;  // the reply is not a JSON object
    uint8_t not_json_rc;   // the result then
    const char *refused;   // warnCode not 0; format of the code ("0x%x") and warnMsg ("%s")
};
// Parses a reply, stores its warnCode and warnMsg (read_cloud_warn) and
// checks the code. 0 with *obj the reply; texts.not_json_rc, 27, or 1
// when the cloud refused.
[[nodiscard]] uint8_t open_cloud_reply(std::string_view text, const cloud_reply_texts &texts,
                                       json_ptr *obj);
