// Runs a program from an argument vector, without a shell, and waits for
// it. The one way the daemons start the tools they drive (ipset,
// iptables, nft, the client script, the upgrade unpacker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum spawn_rc : uint8_t {
    SPAWN_OK = 0,        // ran and exited; *status is its exit status (may be non-zero)
    SPAWN_E_ARG = 1,     // no program given, or CAPTURE without an output string
    SPAWN_E_START = 2,   // could not be started; *status is the errno (ENOENT: not found)
    SPAWN_E_SIGNAL = 3,  // killed by a signal; *status is the signal number
    SPAWN_E_TIMEOUT = 4, // still running at the time-out; killed; *status is 0
    SPAWN_E_TOO_LONG = 5,// its captured output passed output_max; *status is its exit status
};

enum spawn_io : uint8_t {
    SPAWN_INHERIT = 0,  // the caller's descriptor
    SPAWN_DISCARD = 1,  // /dev/null
    SPAWN_CAPTURE = 2,  // into spawn_opts::output (stdout and stderr only)
};

struct spawn_opts {
    spawn_io in = SPAWN_INHERIT;  // INHERIT or DISCARD
    spawn_io out = SPAWN_INHERIT;
    spawn_io err = SPAWN_INHERIT;  // CAPTURE with out CAPTURE: both into the one string
    // Appended to; what passes output_max is read and dropped, so the
    // program never blocks on a full pipe. The output is read to its end:
    // a background child that keeps it open holds the call until the
    // time-out.
    std::string *output = nullptr;
    size_t output_max = 64 * 1024;
    // "NAME=value" entries, null-terminated, laid over the caller's
    // environment (a name given here replaces the inherited one).
    const char *const *env_add = nullptr;
    // Milliseconds; 0 waits for as long as the program runs. On expiry
    // the program gets SIGKILL and is reaped.
    unsigned timeout_ms = 0;
    // The program starts with every signal at its default action and none
    // blocked, whatever the caller's threads have set up.
    bool reset_signals = false;
};

// argv[0] is looked up in PATH. status (may be null) receives the number
// that goes with the code, as listed at spawn_rc.
[[nodiscard]] spawn_rc spawn_run(const char *const argv[], const spawn_opts &opts, int *status);
