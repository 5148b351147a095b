// acc-ctrl's control channel: datagrams to the acceleration thread's
// socket bound to CTRL_FD_PATH (socket_info.h), from the local API
// (start and stop) and from acc-logsend (log level). One compact JSON
// object per datagram, in the management channel's envelope; no reply.
#pragma once

#include "common/manage_proto.h"

#include <cstdint>

namespace ctrl_proto {

using manage::KEY_CMD;
using manage::KEY_SUBCMD;
using manage::KEY_LOGLEVEL;  // of CMD_LOG_LEVEL

// "Cmd"; any other value is ignored.
enum cmd : uint8_t {
    CMD_LOG_LEVEL = 7,
    CMD_CONTROL = 10,
};

// "Subcmd" of CMD_CONTROL: a start or stop request's "ctrlType".
enum control_sub : uint8_t {
    CONTROL_START = 1,
    CONTROL_STOP = 2,
};

// Keys of a CONTROL_START datagram after "Cmd" and "Subcmd": the start's
// number and the request it starts.
namespace start_key {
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
}  // namespace start_key

}  // namespace ctrl_proto
