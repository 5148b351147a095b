// The client script: run with "client-online" when a session's devices
// are set and "client-offline" when the session is cleared, so the
// firewall follows the session.
//
// Layer: system commands. Includes the context only.
#pragma once

#include "proxy/proxy_context.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t CLIENT_SCRIPT_TEXT_LEN = 512;

// A MAC address "aa:bb:cc:dd:ee:ff" (either case, ':' or '-' between the
// six bytes) into out as lower-case with ':'. False for anything else.
[[nodiscard]] bool normalize_mac(const char *in, char out[18]);

// The script gets the five session arguments and, when a device's MAC
// address is known, a sixth, 'mac1=M1&mac2=M2' (M empty when unknown),
// so that its rules take the devices' traffic only from the devices.
// The shell command of the client script for online (1) or offline (0)
// into cmd (at least CLIENT_SCRIPT_TEXT_LEN bytes). 0, or 1 for a bad
// argument or a text that does not fit.
[[nodiscard]] uint8_t build_client_script_cmd(const PROXY_CONTEXT *ctx, uint8_t online, char *cmd,
                                              size_t size);
// Runs the client script (argument vector, no shell; its standard error
// to /dev/null) and waits for it; its exit status is not used.
// Does nothing when no script is configured.
[[nodiscard]] uint8_t client_script_callback(PROXY_CONTEXT *ctx, uint8_t online);
