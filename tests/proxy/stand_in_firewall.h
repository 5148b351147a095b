// A stand-in for the firewall tools that the download redirection runs:
// a directory put first in PATH with an "nft" that has no download chain
// (so "iptables" is used) and an "iptables" that records its call and
// then waits until the test opens the gate. It gives up after
// kGateLimitS and records that instead, so code that waits for it on the
// wrong thread shows up as a failure rather than a hang.
#pragma once

#include "proxy/dns_effects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace fw_stand_in {

// Polls pred until it holds or ms have passed; true when it held.
inline bool wait_for(const std::function<bool()> &pred, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The queued download work has nothing left to do.
inline bool effects_idle()
{
    const DNS_EFFECT_STATS s = get_dns_effect_stats();
    return s.ulAccepted == s.ulDone + s.ulDiscarded;
}

inline constexpr int kGateLimitS = 20;

class tools {
public:
    tools()
    {
        char tmpl[] = "/tmp/fw_stand_in.XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        write("nft", "#!/bin/sh\nexit 1\n");
        std::ostringstream ipt;
        ipt << "#!/bin/sh\n"
            << "echo \"start $*\" >> " << dir_ << "/calls\n"
            << "i=0\n"
            << "while [ ! -e " << dir_ << "/gate ]; do\n"
            << "  i=$((i+1)); [ $i -gt " << kGateLimitS * 100 << " ] && { echo timeout >> " << dir_
            << "/calls; exit 1; }\n"
            << "  sleep 0.01\n"
            << "done\n"
            << "echo end >> " << dir_ << "/calls\n";
        write("iptables", ipt.str());
        const char *p = getenv("PATH");
        old_path_ = p ? p : "/usr/sbin:/usr/bin:/sbin:/bin";
        setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    }
    ~tools()
    {
        open_gate();
        // No tool of ours may outlive the directory.
        stop_dns_effects();
        (void)wait_for([] { return !get_dns_effect_stats().bRunning; });
        setenv("PATH", old_path_.c_str(), 1);
        std::system(("rm -rf " + dir_).c_str());
    }
    tools(const tools &) = delete;
    tools &operator=(const tools &) = delete;

    void open_gate() { write("gate", ""); }
    void close_gate() { unlink((dir_ + "/gate").c_str()); }
    // The tool's record so far: "start <args>" per call, then "end"
    // (released) or "timeout".
    std::string calls() const
    {
        std::ifstream f(dir_ + "/calls");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    size_t count(const std::string &what) const
    {
        const std::string c = calls();
        size_t n = 0;
        for (size_t p = 0; (p = c.find(what, p)) != std::string::npos; p += what.size()) ++n;
        return n;
    }
    bool ok() const { return !dir_.empty(); }

private:
    void write(const char *name, const std::string &text)
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), 0755);
    }
    std::string dir_;
    std::string old_path_;
};

}  // namespace fw_stand_in
