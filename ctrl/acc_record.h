// The acceleration record: the last game and device accelerated
// successfully, in memory (ctrl_context::last_acc_record) and in the file
// at the "game-info" path, plus the user's history of past accelerations
// that the AccRecord route answers.
//
// File layout (one pretty-printed JSON object, replaced as a whole):
//   "gameId", "gameName", "gameType", "gameArea", "gameAreaName",
//   "serverid", "devMac", "devType", "zoneName", "serverName"
//       the last record, in this order;
//   "userId"   integer, the user the history belongs to;
//   "record"   a string holding a JSON array: the user's past
//              accelerations, newest last, at most ACC_RECORD_HISTORY_MAX,
//              each {"gameId","gameName","gameType","gameArea",
//              "gameAreaName","serverid","pkgLoss","stability","delay",
//              "accTime","devs":{"devType","devIpv4","devName","devMac"}}.
// A login of another user starts a new history.
//
// last_acc_record and the file are guarded by one mutex inside this
// module: the acceleration thread writes, the HTTP server thread reads.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

struct ctrl_context;

inline constexpr size_t ACC_RECORD_HISTORY_MAX = 20;
inline constexpr const char *ACC_RECORD_KEY_END_TIME = "endTime";  // of a history entry

// Result codes (the common codes of acc-ctrl).
enum acc_record_result : uint8_t {
    ACC_RECORD_OK = 0,
    ACC_RECORD_ERR = 1,
    ACC_RECORD_ERR_ARG = 2,
    ACC_RECORD_ERR_FILE_OPEN = 4,
    ACC_RECORD_ERR_NO_MEMORY = 18,
    ACC_RECORD_ERR_JSON_CREATE = 28,
    ACC_RECORD_ERR_DATA_LEN = 31,
    ACC_RECORD_ERR_READ = 32,
    ACC_RECORD_ERR_WRITE = 33,
};

// On every successful handshake (also after a re-connection). Writes the
// file when the game, area, server or device (MAC without regard to case)
// differs from the last record. 0, or 28.
[[nodiscard]] uint8_t save_acc_record(ctrl_context *ctx);

// Appends the ending acceleration (game, device, path quality, duration)
// to the history of the session's user and rewrites the file. Called when
// an acceleration that succeeded stops or fails. 0, or a code.
[[nodiscard]] uint8_t append_acc_history(ctrl_context *ctx);

// Adds "accRecord" to reply (the plug-in information route). 0, 2 or 28.
[[nodiscard]] uint8_t get_acc_record(ctrl_context *ctx, json_object *reply);

// Drops the memory copies (record and history) so that the next access
// reads the file again, as after a restart.
void acc_record_forget(ctrl_context *ctx);

// Reads the whole file at path into *buf (zero-filled, size rounded up to
// the next multiple of 1024; the caller frees it with free()), *len its
// size. 0; 2, 4, 1, 31, 18 or 32 and no buffer.
[[nodiscard]] uint8_t get_acc_game_record(const char *path, char **buf, size_t *len);
