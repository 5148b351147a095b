// The process-wide record of acc-proxy.
//
// Field prefixes: uc u8, us u16, ui u32, ul 64-bit counter or time,
// sz NUL-terminated text, z socket or epoll descriptor.
//
// Written during start-up and afterwards only by the management thread
// (the session fields uiProxyServer, usProxyTcpPort, usProxyUdpPort,
// szUsername, szPassword, uiAccDev); the relay threads read it without a
// lock. The session fields are therefore atomics where a reader could
// see a torn value, and the credentials are published through the rule
// store's snapshot (see rule_store.h) rather than read from here on the
// packet path.
#pragma once

#include <atomic>
#include <cstdint>

struct PROXY_CONTEXT {
    uint32_t uiLocalIp;                     // "local-ip", host order
    std::atomic<uint32_t> uiProxyServer;    // node address, network order
    char szLocalDomain[128];                // "local-domain"
    uint16_t usLocalPort;                   // "local-port", host order
    uint16_t usHttpPort;                    // "http-port", host order
    uint16_t usHttpsPort;                   // "https-port", host order
    std::atomic<uint16_t> usProxyTcpPort;   // node SOCKS5 port, network order
    std::atomic<uint16_t> usProxyUdpPort;   // node UDP relay port, network order
    uint8_t ucScriptEnable;                 // 1 when "script-cfg" is set
    char szLogPath[128];                    // "log"
    char szCfgPath[128];                    // configuration file path
    char szScriptPath[128];                 // "script-cfg"
    // The accelerated devices' MAC addresses ("aa:bb:cc:dd:ee:ff", "" =
    // unknown) for the client script; the management thread alone uses them.
    char szAccDevMac[2][18];
    char szCertFile[128];                   // "certificate-file"
    char szKeyFile[128];                    // "private-key-file"
    char szUsername[64];                    // SOCKS5 user, <= 63 chars
    char szPassword[32];                    // SOCKS5 password, <= 31 chars
    int zTcpListenFd;
    int zUdpListenFd;
    int zManageFd;
    int zIpsetFd;
    int zTcpReqEvFd;
    int zTcpRspEvFd;
    int zTcpConEvFd;
    int zUdpRspEvFd;
    std::atomic<uint32_t> uiAccDev[2];      // accelerated devices, network order, 0 = empty
};

// The one instance (proxy_context.cpp); zeroed before the configuration
// is read.
extern PROXY_CONTEXT g_proxy_ctx;
