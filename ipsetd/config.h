// Command line and configuration file of acc-ipsetd, and its process
// record.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t IPSET_PATH_LEN = 128;  // paths of at most 127 characters
inline constexpr size_t IPSET_LOCAL_IP_LEN = 64;

// The process-wide record of acc-ipsetd (type prefixes: sz text, z socket).
struct IPSET_OPTIONS {
    char szCfgPath[IPSET_PATH_LEN];      // the "--config" argument
    char szLogPath[IPSET_PATH_LEN];      // "log"; empty selects the logger's default
    char szLocalIp[IPSET_LOCAL_IP_LEN];  // "local-ip"; kept, not used
    int zEpollFd;
    int zSockFd;  // the service socket on IPSET_FD_PATH
};

// Reads "log" and "local-ip" from the file; start-up messages go to stdout.
[[nodiscard]] uint8_t get_base_cfg_info(IPSET_OPTIONS *options, const char *path);
// Command line, configuration and logger, in that order.
[[nodiscard]] uint8_t init_cfg_options(IPSET_OPTIONS *options, int argc, char **argv);
