// libFuzzer target: the entry grammars of acc-proxy's rule store, as
// they arrive inside the domain and port lists ("gid:aid:domain:
// pollute:proto:[ports]", "gid:aid:dl-domain:dl-port:acc-domain:
// acc-port", "port" and "lo-hi"). A parsed entry, written back in its
// canonical form, must parse to the same record; an accepted port text
// must leave its ports white-listed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "proxy/acc_cfg.h"

namespace {

std::string format_dns_entry(const char *domain, const GAME_CFG_INFO &c)
{
    std::string s = std::to_string(static_cast<uint32_t>(c.uiGameId)) + ":" +
                     std::to_string(static_cast<uint32_t>(c.uiAreaId)) + ":" + domain + ":" +
                     std::to_string(c.ucIsPollute) + ":" + std::to_string(c.ucProto) + ":[";
    for (uint8_t i = 0; i < c.ucPortNum; ++i) {
        if (i) s += ',';
        s += std::to_string(c.usPorts[i]);
    }
    return s + "]";
}

void check_dns_entry(const char *text)
{
    char domain[ACC_DOMAIN_LEN];
    GAME_CFG_INFO a{};
    if (parse_dns_cfg_string(text, domain, &a) != 0) return;
    if (!memchr(domain, '\0', sizeof domain) || !domain[0]) abort();
    if (a.ucPortNum > ACC_GAME_PORT_NUM) abort();
    std::string again = format_dns_entry(domain, a);
    char domain2[ACC_DOMAIN_LEN];
    GAME_CFG_INFO b{};
    if (parse_dns_cfg_string(again.c_str(), domain2, &b) != 0) abort();
    if (strcmp(domain, domain2) != 0 || a.uiGameId != b.uiGameId || a.uiAreaId != b.uiAreaId ||
        a.ucIsPollute != b.ucIsPollute || a.ucProto != b.ucProto || a.ucPortNum != b.ucPortNum ||
        memcmp(a.usPorts, b.usPorts, a.ucPortNum * sizeof a.usPorts[0]) != 0)
        abort();
}

void check_download_entry(const char *text)
{
    DOWNLOAD_CFG_INFO a{};
    if (parse_download_cfg_string(text, &a) != 0) return;
    if (!memchr(a.szDownloadDomain, '\0', sizeof a.szDownloadDomain)) abort();
    if (!memchr(a.szAccDomain, '\0', sizeof a.szAccDomain)) abort();
    std::string again = std::to_string(a.uiGameId) + ":" + std::to_string(a.uiAreaId) + ":" +
                        a.szDownloadDomain + ":" + std::to_string(a.usDownloadPort) + ":" +
                        a.szAccDomain + ":" + std::to_string(a.usAccPort);
    DOWNLOAD_CFG_INFO b{};
    if (parse_download_cfg_string(again.c_str(), &b) != 0) abort();
    if (a.uiGameId != b.uiGameId || a.uiAreaId != b.uiAreaId ||
        strcmp(a.szDownloadDomain, b.szDownloadDomain) != 0 ||
        a.usDownloadPort != b.usDownloadPort || strcmp(a.szAccDomain, b.szAccDomain) != 0 ||
        a.usAccPort != b.usAccPort)
        abort();
}

void check_ports(const char *text)
{
    (void)clear_acc_cfg_info();
    if (save_ports_config(text, PORT_LIST_TCP) != 0) {
        if (get_ports_count(PORT_LIST_TCP) != 0) abort();  // refused, nothing added
        return;
    }
    if (get_ports_count(PORT_LIST_TCP) == 0) abort();
    char *end = nullptr;
    long lo = strtol(text, &end, 10);
    long hi = lo;
    if (end && *end == '-') hi = strtol(end + 1, nullptr, 10);
    // Only texts strtol reads the same way are checked further.
    if (lo < 0 || hi > 65535 || lo > hi) return;
    for (long p : {lo, hi})
        if (p != 0 && !is_tcp_port_white(static_cast<uint16_t>(p))) abort();
    if (is_udp_port_white(static_cast<uint16_t>(lo))) abort();  // the other list is untouched
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_PROXY);
    if (acc_cfg_init() != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024) return 0;
    std::string text = fuzz::as_text(data, size);
    check_dns_entry(text.c_str());
    check_download_entry(text.c_str());
    check_ports(text.c_str());
    return 0;
}
