// The shared text logger of the three daemons.
//
// All daemons append to one file and serialise their writes with a
// System V semaphore (key 0x19910612) that every process can reach.
// Lock order inside a process: logger mutex, then semaphore.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum elog_level : uint8_t {
    ELOG_LVL_ASSERT = 0,
    ELOG_LVL_ERROR = 1,
    ELOG_LVL_WARN = 2,
    ELOG_LVL_INFO = 3,
    ELOG_LVL_DEBUG = 4,
    ELOG_LVL_VERBOSE = 5,
};

inline constexpr const char *ELOG_DEFAULT_PATH = "/var/log/rk-proxy.log";
inline constexpr size_t ELOG_LINE_BUF_SIZE = 1024;
inline constexpr long ELOG_FILE_MAX_SIZE = 1048576;
inline constexpr int ELOG_SEM_KEY = 0x19910612;

// Opens (and truncates) the log file; an empty path selects the default.
// Returns 0 on success.
[[nodiscard]] int elog_init_cfg(const char *path);

// A non-empty tag is written as "[tag] " before the message; the
// daemons' own lines pass "" (LOG_x), so their lines carry none.
void log_emit(uint8_t level, const char *tag, const char *file, const char *function, long line,
              const char *format, ...) __attribute__((format(printf, 6, 7)));

// Also sends every line that passes the filters to the system log, as
// the daemon ident (LOG_DAEMON, with its pid), the level mapped to the
// syslog priority; null or "" stops it. The log file stays as it is.
void elog_set_syslog(const char *ident);

// A daemon's boolean configuration key for the syslog copy ("syslog"):
// true sends the lines to the system log as ident too (elog_set_syslog);
// absent or false leaves it off. 1 when the key is there but not a
// boolean.
[[nodiscard]] int elog_syslog_key(json_object *cfg, const char *key, const char *ident);

void log_set_filter_level(uint8_t level);
uint8_t log_get_filter_level();

void log_hex_dump(const char *name, uint8_t width, const void *data, size_t size);

// Handles a parsed log-level message ({"loglevel": n}): logs and applies
// it, or logs why not. Shared by the three daemons.
void log_proc_level_msg(json_object *msg);

#define ACC_LOG_(lvl, ...) log_emit((lvl), "", __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_A(...) ACC_LOG_(ELOG_LVL_ASSERT, __VA_ARGS__)
#define LOG_E(...) ACC_LOG_(ELOG_LVL_ERROR, __VA_ARGS__)
#define LOG_W(...) ACC_LOG_(ELOG_LVL_WARN, __VA_ARGS__)
#define LOG_I(...) ACC_LOG_(ELOG_LVL_INFO, __VA_ARGS__)
#define LOG_D(...) ACC_LOG_(ELOG_LVL_DEBUG, __VA_ARGS__)
#define LOG_V(...) ACC_LOG_(ELOG_LVL_VERBOSE, __VA_ARGS__)

// Start-up failures before (or about) the logger go to standard output.
#define PRINT_ERR(fmt, ...) \
    printf("[ERROR] [line:%d] [%s] " fmt, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
