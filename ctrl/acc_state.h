// The one acceleration acc-ctrl runs at a time: the request that started
// it, the running acceleration and its state, and set_do_acc_state, the
// single operation that changes the state.
//
// Field prefixes follow the peers' JSON keys here (gameId, devMac, ...);
// texts are NUL-terminated and cut to their field.
//
// A state change is recorded at once, by any thread; its effects (sets,
// acc-proxy, reports, the master link) are carried out by the
// acceleration thread, which owns them, in the order the changes were
// recorded. Another thread's change wakes it.
//
// Who writes what, and what protects it:
// - acc_request: HTTP server thread only (the AccCtrl route); no lock.
//   The acceleration thread never reads it: a start's request travels in
//   its control datagram (acc_ctrl_msg.h).
// - acc_state (ctrl_context::acc_state, atomic): only set_do_acc_state
//   writes it, under a mutex that also orders the queue of changes.
// - acc_info scalars: atomics; any thread may read them, the
//   acceleration thread and its echo thread write them.
// - acc_info.texts and acc_node: guarded by an internal mutex; read and
//   write them only through the accessors below (copies in and out).
// This header is included by ctrl_context.h and so needs nothing of it.
#pragma once

#include "common/ctrl_proto.h"
#include "ctrl/json_util.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum acc_state_value : uint8_t {
    ACC_IDLE = 0,          // nothing running
    ACC_START = 1,         // the local API has asked for a start
    ACC_CFG_FAILED = 2,    // fetching nodes or rules failed
    ACC_DIALING = 3,       // the master link is being set up
    ACC_DIAL_TIMEOUT = 4,  // the set-up took too long
    ACC_LINK_FAILED = 6,   // the master link cannot be made or re-made
    ACC_SUCCESS = 8,       // accelerating
    ACC_STOP = 9,          // the local API has asked for a stop
    ACC_RECONNET = 11,     // the established link broke; being re-made
    ACC_REDIALING = 12,    // a re-made link is being set up
};
inline constexpr uint8_t ACC_STATE_MAX = 12;

// Results of set_do_acc_state and set_do_acc_state_if.
enum acc_state_result : uint8_t {
    ACC_STATE_OK = 0,
    ACC_STATE_ERR_VALUE = 2,  // a state above ACC_STATE_MAX; nothing changed
    ACC_STATE_MOVED_ON = 3,   // the state was no longer the expected one
};

// The control channel's numbers (common/ctrl_proto.h) by their local names.
enum acc_ctrl_cmd : uint8_t {
    ACC_CMD_LOG_LEVEL = ctrl_proto::CMD_LOG_LEVEL,
    ACC_CMD_CONTROL = ctrl_proto::CMD_CONTROL,
};
enum acc_ctrl_subcmd : uint8_t {
    ACC_SUBCMD_START = ctrl_proto::CONTROL_START,
    ACC_SUBCMD_STOP = ctrl_proto::CONTROL_STOP,
};

// Active: starting, running or stopping.
inline bool is_do_acc(uint8_t acc_state)
{
    switch (acc_state) {
    case ACC_START: case ACC_DIALING: case ACC_SUCCESS: case ACC_STOP:
    case ACC_RECONNET: case ACC_REDIALING: return true;
    default: return false;
    }
}

// Succeeded and running or recovering.
inline bool is_acc_success(uint8_t acc_state)
{
    return acc_state == ACC_SUCCESS || acc_state == ACC_RECONNET || acc_state == ACC_REDIALING;
}

// The predicates on the current state of g_ctrl_ctx.
bool is_do_acc();
bool is_acc_success();

inline constexpr size_t ACC_MAC_LEN = 18;
inline constexpr size_t ACC_NAME_LEN = 64;
inline constexpr size_t ACC_IPV4_LEN = 16;
inline constexpr size_t ACC_WARN_MSG_LEN = 512;

// The last accepted "/route/AccCtrl" request; never cleared, so a key a
// request leaves out keeps the value of an earlier request.
struct acc_request_t {
    uint8_t devType;        // application device type code
    uint8_t ctrlType;       // 1 start, 2 stop
    uint32_t gameType;
    uint32_t gameId;
    uint32_t gameArea;
    uint32_t serverid;      // "gameArea" when the request has none
    char devMac[ACC_MAC_LEN];
    char devName[ACC_NAME_LEN];  // no request key; stays empty
    char devIpv4[ACC_IPV4_LEN];
    char gameName[ACC_NAME_LEN];
    char gameAreaName[ACC_NAME_LEN];
    char zoneName[ACC_NAME_LEN];
    char serverName[ACC_NAME_LEN];
};

// Texts of acc_info; guarded, see get_acc_texts.
struct acc_texts_t {
    char gameName[ACC_NAME_LEN];
    char gameAreaName[ACC_NAME_LEN];
    char devMac[ACC_MAC_LEN];
    char devName[ACC_NAME_LEN];
    char devIpv4[ACC_IPV4_LEN];
    char warnMsg[ACC_WARN_MSG_LEN];  // message of the last cloud reply
    char zoneName[ACC_NAME_LEN];
    char serverName[ACC_NAME_LEN];
};

// The running acceleration; cleared as a whole when the state returns to
// idle. Times are seconds since the epoch. The state itself is
// ctrl_context::acc_state.
struct acc_info_t {
    std::atomic<int> master_fd;           // master link socket, 0 when none
    std::atomic<uint8_t> master_state;    // handshake state of the master link
    std::atomic<uint16_t> node_count;     // entries in the node table
    std::atomic<uint64_t> chosen_node;    // the chosen-node value
    std::atomic<int64_t> last_heartbeat;  // when the last heartbeat was sent
    std::atomic<int64_t> last_received;   // last data from the node; 0 until then
    std::atomic<uint8_t> gameType;
    std::atomic<uint8_t> pkgLoss;         // lost echo probes among the last 100
    std::atomic<uint8_t> stability;       // path grade 0 (good) .. 4 (bad)
    std::atomic<uint32_t> gameId;
    std::atomic<uint32_t> gameArea;
    std::atomic<uint32_t> serverid;
    std::atomic<uint32_t> delay;          // average echo round trip, ms
    std::atomic<int64_t> dial_time;       // set-up step of the current link done
    std::atomic<int64_t> start_time;      // first success; kept across re-links
    std::atomic<uint8_t> devType;
    std::atomic<uint32_t> warnCode;       // code of the last cloud reply, 0 success
    acc_texts_t texts;                    // guarded: use the accessors
};

// The node the cloud granted for this acceleration; guarded.
struct acc_node_t {
    int id;                    // leading decimal number of serverCode
    char ip[ACC_IPV4_LEN];
    char userName[ACC_NAME_LEN];
    char vpnPassword[ACC_NAME_LEN];
    char serverCode[ACC_NAME_LEN];
};

// The last game and device accelerated successfully (see acc_record.h).
struct acc_record_t {
    uint8_t gameType;
    uint32_t gameId;
    uint32_t gameArea;
    uint32_t serverid;
    char gameName[ACC_NAME_LEN];
    char gameAreaName[ACC_NAME_LEN];
    char devMac[ACC_MAC_LEN];
    uint8_t devType;
    char zoneName[ACC_NAME_LEN];
    char serverName[ACC_NAME_LEN];
};

// Records the new state of g_ctrl_ctx.acc_state; the effects of the
// change follow on the acceleration thread (at once when the caller is
// that thread, or when none runs yet), in order:
//   0  (only from a non-zero state) destroy the nine sets, clear acc_info,
//      acc_node, the node table and the kept lists (proxy_cfg.h)
//   1  none here: the start's control datagram brings the request, and
//      begin_acc_start applies it
//   2, 4, 6, 11  failure report with the state as reason, close the
//      master link, clear acc-proxy's rules
//   3, 12  nothing
//   8  start_time (unless coming from 12), delay 0; coming from 12 the
//      kept lists again, since 11 cleared them; then flow rule,
//      acceleration and authentication configuration to acc-proxy;
//      success report, or on a failed message the stop sequence
//   9  stop report, then the stop sequence (close the link, destroy the
//      sets, clear acc-proxy, state 0); nothing when coming from 9 (a
//      second stop recorded before the first was carried out)
// Returns 0; 2 for a state above 12 (nothing changes). Never waits on
// another thread's effects; on the acceleration thread it blocks for
// the management and report exchanges of the effects.
[[nodiscard]] uint8_t set_do_acc_state(uint8_t state);
// The same, but only while the state is still `expected` (tested under the
// same lock), so a stop from another thread during a long step is not
// overwritten. 0 when changed, 3 when the state had moved on.
[[nodiscard]] uint8_t set_do_acc_state_if(uint8_t expected, uint8_t state);

// The acceleration thread: carries out the effects of every change
// recorded so far, oldest first. Called when it is woken and once per
// pass of its loop.
void apply_acc_state_changes();
// The owner of the effects. Before the threads start, wake_fd (an
// eventfd in the acceleration thread's epoll set) is registered: from
// then on a change on another thread only records and wakes. The
// acceleration thread marks itself when it runs. Until a wake descriptor
// is registered (start-up, tests) the caller applies the effects itself.
void set_acc_wake_fd(int wake_fd);
void mark_acc_thread();
// Forgets the owner (tests).
void unmark_acc_thread();

// A start's effects, on the acceleration thread when its control
// datagram arrives: copy the request into acc_info, forget the node and
// kept lists of an earlier start, flush and create the nine sets, clear
// acc-proxy's rules. 0, or 2 when the request holds no game.
[[nodiscard]] uint8_t begin_acc_start(const acc_request_t &request);
// Copies the game and device fields of request into acc_info. 0, or 2
// when the request holds no game.
[[nodiscard]] uint8_t fill_acc_ing_game_info(const acc_request_t &request);
// Clears acc_info, acc_node and the node table (through the hook below).
void clear_acc_info();
// Closes the master link if it is open (the effects' thread only). 0, or
// 1 when close fails.
[[nodiscard]] uint8_t do_acc_stop();
// Every change of acc_info.master_fd goes through these two.
void set_master_fd(int fd);
// Takes the link out of acc_info; the caller closes what it returns.
int take_master_fd();

// The node selection module registers the function that empties its node
// table; clear_acc_info calls it. Null: nothing to clear.
using acc_clear_hook_fn = void (*)();
void set_acc_clear_hook(acc_clear_hook_fn fn);

// The six keys naming the game, in the cloud's order: gameId, gameName,
// gameType, gameArea, gameAreaName, serverid. Numbers come from ids,
// texts from names (an acc_record_t is both). False when out of memory.
template <class Ids, class Names>
[[nodiscard]] bool add_game_keys(json_object *p, const Ids &ids, const Names &names)
{
    return json_add(p, "gameId", json_object_new_int64(ids.gameId)) &&
           json_add(p, "gameName", json_object_new_string(names.gameName)) &&
           json_add(p, "gameType", json_object_new_int(ids.gameType)) &&
           json_add(p, "gameArea", json_object_new_int64(ids.gameArea)) &&
           json_add(p, "gameAreaName", json_object_new_string(names.gameAreaName)) &&
           json_add(p, "serverid", json_object_new_int64(ids.serverid));
}

// The game fields every acceleration report carries, in their order:
// gameId, gameName, gameType, gameArea, gameAreaName, serverid, pkgLoss,
// stability, delay, then accTime as given. False when out of memory.
[[nodiscard]] bool add_acc_game_fields(json_object *obj, const acc_info_t &info,
                                       const acc_texts_t &t, int64_t acc_time);
// Adds "devs": devType, devIpv4, devName, devMac. False when out of memory.
[[nodiscard]] bool add_acc_devs(json_object *obj, const acc_info_t &info, const acc_texts_t &t);

// Guarded parts of acc_info and acc_node, copied in and out.
acc_texts_t get_acc_texts();
// Stores the cloud's reply code and message (message cut to 511 bytes).
void set_acc_warn(uint32_t code, const char *msg);
acc_node_t get_acc_node();
void set_acc_node(const acc_node_t &node);
void clear_acc_node();

// Registers the session-drop handler (a login that replaces the user
// stops the running acceleration). Called once during start-up.
void acc_state_init();
