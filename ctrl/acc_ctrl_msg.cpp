#include "ctrl/acc_ctrl_msg.h"

#include "common/c_owner.h"
#include "common/strutil.h"
#include "ctrl/json_util.h"

#include <limits>

namespace {

namespace k = ctrl_proto::start_key;

bool read_u32(json_object *msg, const char *key, uint32_t *out)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(msg, key, &v) || !json_object_is_type(v, json_type_int)) return false;
    const int64_t x = json_object_get_int64(v);
    if (x < 0 || x > std::numeric_limits<uint32_t>::max()) return false;
    *out = static_cast<uint32_t>(x);
    return true;
}

bool read_u8(json_object *msg, const char *key, uint8_t *out)
{
    uint32_t v = 0;
    if (!read_u32(msg, key, &v) || v > std::numeric_limits<uint8_t>::max()) return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

bool read_text(json_object *msg, const char *key, char *dst, size_t size)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(msg, key, &v) || !json_object_is_type(v, json_type_string)) return false;
    acc_strlcpy(dst, json_object_get_string(v), size);
    return true;
}

bool add_request(json_object *o, const acc_request_t &r, uint32_t start_id)
{
    return json_add(o, k::START_ID, json_object_new_int64(start_id)) &&
           json_add(o, k::DEV_TYPE, json_object_new_int(r.devType)) &&
           json_add(o, k::GAME_TYPE, json_object_new_int64(r.gameType)) &&
           json_add(o, k::GAME_ID, json_object_new_int64(r.gameId)) &&
           json_add(o, k::GAME_AREA, json_object_new_int64(r.gameArea)) &&
           json_add(o, k::SERVER_ID, json_object_new_int64(r.serverid)) &&
           json_add(o, k::DEV_MAC, json_object_new_string(r.devMac)) &&
           json_add(o, k::DEV_NAME, json_object_new_string(r.devName)) &&
           json_add(o, k::DEV_IPV4, json_object_new_string(r.devIpv4)) &&
           json_add(o, k::GAME_NAME, json_object_new_string(r.gameName)) &&
           json_add(o, k::GAME_AREA_NAME, json_object_new_string(r.gameAreaName)) &&
           json_add(o, k::ZONE_NAME, json_object_new_string(r.zoneName)) &&
           json_add(o, k::SERVER_NAME, json_object_new_string(r.serverName));
}

}  // namespace

uint8_t build_acc_ctrl_msg(uint8_t subcmd, const acc_request_t *request, uint32_t start_id,
                           std::string *text)
{
    json_ptr obj(json_object_new_object());
    bool ok = obj && json_add(obj.get(), ctrl_proto::KEY_CMD, json_object_new_int(ACC_CMD_CONTROL)) &&
              json_add(obj.get(), ctrl_proto::KEY_SUBCMD, json_object_new_int(subcmd));
    if (ok && subcmd == ACC_SUBCMD_START) ok = request && add_request(obj.get(), *request, start_id);
    if (!ok) return ACC_CTRL_MSG_NO_MEMORY;
    size_t len = 0;
    const char *s = json_object_to_json_string_length(obj.get(), JSON_C_TO_STRING_PLAIN, &len);
    if (!s) return ACC_CTRL_MSG_NO_MEMORY;
    if (len >= ACC_CTRL_MSG_MAX) return ACC_CTRL_MSG_TOO_LONG;
    text->assign(s, len);
    return ACC_CTRL_MSG_OK;
}

uint8_t read_acc_ctrl_request(json_object *msg, acc_request_t *r, uint32_t *start_id)
{
    acc_request_t got{};
    got.ctrlType = ACC_SUBCMD_START;
    const bool ok = read_u32(msg, k::START_ID, start_id) && read_u8(msg, k::DEV_TYPE, &got.devType) &&
                    read_u32(msg, k::GAME_TYPE, &got.gameType) && read_u32(msg, k::GAME_ID, &got.gameId) &&
                    read_u32(msg, k::GAME_AREA, &got.gameArea) && read_u32(msg, k::SERVER_ID, &got.serverid) &&
                    read_text(msg, k::DEV_MAC, got.devMac, sizeof got.devMac) &&
                    read_text(msg, k::DEV_NAME, got.devName, sizeof got.devName) &&
                    read_text(msg, k::DEV_IPV4, got.devIpv4, sizeof got.devIpv4) &&
                    read_text(msg, k::GAME_NAME, got.gameName, sizeof got.gameName) &&
                    read_text(msg, k::GAME_AREA_NAME, got.gameAreaName, sizeof got.gameAreaName) &&
                    read_text(msg, k::ZONE_NAME, got.zoneName, sizeof got.zoneName) &&
                    read_text(msg, k::SERVER_NAME, got.serverName, sizeof got.serverName);
    if (!ok) return ACC_CTRL_MSG_MISSING;
    *r = got;
    return ACC_CTRL_MSG_OK;
}
