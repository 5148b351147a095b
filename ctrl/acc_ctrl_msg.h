// The control datagram from the local API to the acceleration thread:
// {"Cmd":10,"Subcmd":1 or 2} and, for a start, the request it starts, so
// the thread never reads the route's own record. "Cmd" 7 (a log level)
// shares the socket.
#pragma once

#include "ctrl/acc_state.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The datagram's keys, named once.
namespace acc_ctrl_key {
inline constexpr const char *CMD = "Cmd";
inline constexpr const char *SUBCMD = "Subcmd";
inline constexpr const char *START_ID = "startId";
inline constexpr const char *DEV_TYPE = "devType";
inline constexpr const char *GAME_TYPE = "gameType";
inline constexpr const char *GAME_ID = "gameId";
inline constexpr const char *GAME_AREA = "gameArea";
inline constexpr const char *SERVER_ID = "serverid";
inline constexpr const char *DEV_MAC = "devMac";
inline constexpr const char *DEV_NAME = "devName";
inline constexpr const char *DEV_IPV4 = "devIpv4";
inline constexpr const char *GAME_NAME = "gameName";
inline constexpr const char *GAME_AREA_NAME = "gameAreaName";
inline constexpr const char *ZONE_NAME = "zoneName";
inline constexpr const char *SERVER_NAME = "serverName";
}  // namespace acc_ctrl_key

// A datagram's text is shorter than this.
inline constexpr size_t ACC_CTRL_MSG_MAX = 1024;

enum acc_ctrl_msg_result : uint8_t {
    ACC_CTRL_MSG_OK = 0,
    ACC_CTRL_MSG_NO_MEMORY = 1,
    ACC_CTRL_MSG_TOO_LONG = 2,   // 1024 bytes or more
    ACC_CTRL_MSG_MISSING = 3,    // a start without its request
};

// The compact text of a control datagram: with a start (subcmd 1) the
// request and start id follow "Cmd" and "Subcmd". Not logged here.
[[nodiscard]] uint8_t build_acc_ctrl_msg(uint8_t subcmd, const acc_request_t *request,
                                         uint32_t start_id, std::string *text);
// The request and start id of a start datagram. Every key the builder
// writes must be there with its type. Not logged here.
[[nodiscard]] uint8_t read_acc_ctrl_request(json_object *msg, acc_request_t *request,
                                            uint32_t *start_id);
