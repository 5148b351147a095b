// Sends the logger to a private file so a test can look for a line.
#pragma once

#include "common/elog.h"

#include <fstream>
#include <sstream>
#include <string>

inline const char *kTestLogPath = "/tmp/ctrl_unit_test.log";

inline void open_test_log()
{
    static bool done = false;
    if (!done) {
        if (elog_init_cfg(kTestLogPath) != 0) return;
        done = true;
    }
    log_set_filter_level(ELOG_LVL_DEBUG);
}

inline std::string read_test_log()
{
    std::ifstream in(kTestLogPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
