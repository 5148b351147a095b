// What the rule-store tests share: a fresh store per test with no
// script and no devices, addresses from text, a command's output.
#pragma once

#include "proxy/proxy_context.h"
#include "proxy/rule_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

inline uint32_t ip(const char *s)
{
    return inet_addr(s);
}

inline std::string run(const char *cmd)
{
    std::string out;
    FILE *f = popen(cmd, "r");
    if (!f) return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), f)) out += buf;
    pclose(f);
    return out;
}

inline std::string run(const std::string &cmd)
{
    return run(cmd.c_str());
}

class store_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(acc_cfg_init(), 0);
        g_proxy_ctx.ucScriptEnable = 0;
        for (auto &d : g_proxy_ctx.uiAccDev) d.store(0);
    }
    void TearDown() override { acc_cfg_destroy(); }
};
