// The control datagram from the local API to the acceleration thread:
// {"Cmd":10,"Subcmd":1 or 2} and, for a start, the request it starts, so
// the thread never reads the route's own record. "Cmd" 7 (a log level)
// shares the socket.
#pragma once

#include "common/ctrl_proto.h"
#include "ctrl/acc_state.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>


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
