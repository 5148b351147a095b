// Log lines of one TCP connection: the connection's link id is the log
// tag ("link=N", written as "[link=N] " before the message), so one grep
// follows one connection; the message texts are those of LOG_x.
//
// Layer: logging helper. Includes the logger only.
#pragma once

#include "common/elog.h"

#include <cstdint>
#include <cstdio>

// The log tag of link id (empty for 0: no connection yet).
struct tcp_link_tag {
    char text[20];
    explicit tcp_link_tag(uint32_t id) noexcept
    {
        if (id == 0)
            text[0] = '\0';
        else
            std::snprintf(text, sizeof text, "link=%u", id);
    }
};
// Relay log lines: LOG_x with the connection's link id first. The tag is
// only formatted when the line passes the level filter.
#define TCP_LOG_IN_(lvl, id, func, ...)                                                 \
    do {                                                                                \
        if ((lvl) <= log_get_filter_level())                                            \
            log_emit((lvl), tcp_link_tag(id).text, __FILE__, (func), __LINE__,          \
                     __VA_ARGS__);                                                      \
    } while (0)
#define TCP_LOG_(lvl, id, ...) TCP_LOG_IN_(lvl, id, __func__, __VA_ARGS__)
#define TLOG_E(id, ...) TCP_LOG_(ELOG_LVL_ERROR, id, __VA_ARGS__)
#define TLOG_W(id, ...) TCP_LOG_(ELOG_LVL_WARN, id, __VA_ARGS__)
#define TLOG_I(id, ...) TCP_LOG_(ELOG_LVL_INFO, id, __VA_ARGS__)
#define TLOG_D(id, ...) TCP_LOG_(ELOG_LVL_DEBUG, id, __VA_ARGS__)
#define TLOG_V(id, ...) TCP_LOG_(ELOG_LVL_VERBOSE, id, __VA_ARGS__)
// The same with the function name given: for helpers that log for their
// caller, and for a thread's event handler written as a lambda, whose
// lines keep the thread's name.
#define TLOG_IN(lvl, func, id, ...) TCP_LOG_IN_(lvl, id, func, __VA_ARGS__)
#define TLOG_D_IN(func, id, ...) TCP_LOG_IN_(ELOG_LVL_DEBUG, id, func, __VA_ARGS__)
// An untagged line in the name of func.
#define LOG_IN(lvl, func, ...) log_emit((lvl), "", __FILE__, (func), __LINE__, __VA_ARGS__)
