// libFuzzer target: management-channel datagrams of acc-proxy. The
// input is a sequence of datagrams separated by 0x1e (so a set can be
// followed by its dump or its delete); each goes through the same entry
// the management thread uses, with a private reply socket. The store is
// emptied before every input so that a crash replays from its input
// alone; its invariants are checked after every datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "proxy/acc_cfg.h"
#include "proxy/startup.h"
#include "proxy/manage.h"
#include "proxy/proxy_context.h"

namespace {

fuzz::reply_sink *g_sink;

bool terminated(const char *s, size_t cap)
{
    return memchr(s, '\0', cap) != nullptr;
}

// What the store promises its readers, whatever the messages were.
void check_store()
{
    acc_rules_ptr r = get_acc_rules();
    if (!r || !r->domains || !r->regexes || !r->downloads || !r->cn2 || !r->cdn) abort();
    size_t entries = 0, patterns = 0;
    r->domains->for_each([&](std::string_view key, const GAME_CFG_INFO &cfg) {
        ++entries;
        if (key.size() >= ACC_DOMAIN_LEN || key.find('\0') != std::string_view::npos) abort();
        if (cfg.ucPortNum > ACC_GAME_PORT_NUM) abort();
        for (uint8_t i = 0; i < cfg.ucPortNum; ++i)
            if (cfg.usPorts[i] == 0) abort();
        if (key.compare(0, 2, DOMAIN_REGEX_PREFIX) == 0) ++patterns;
    });
    if (entries != r->domains->size()) abort();
    // The pattern set holds exactly the "][" keys of the map.
    if (r->regexes->size() != patterns) abort();
    for (const auto &p : r->regexes->patterns())
        if (!r->domains->contains(p->key)) abort();
    for (const auto &d : *r->downloads) {
        if (!terminated(d.szDownloadDomain, sizeof d.szDownloadDomain)) abort();
        if (!terminated(d.szAccDomain, sizeof d.szAccDomain)) abort();
    }
    const ACC_CFG_INFO &c = r->cfg;
    for (const manage::set_key &k : manage::SET_KEYS)
        if (!terminated(acc_set_name(c, k.proto, k.list), ACC_SET_NAME_LEN)) abort();
    if (!terminated(r->auth.szUsername, sizeof r->auth.szUsername)) abort();
    if (!terminated(r->auth.szPassword, sizeof r->auth.szPassword)) abort();
}

void one_datagram(const uint8_t *data, size_t size)
{
    // The thread refuses a datagram that fills its buffer.
    if (size >= manage::RECV_BUF_SIZE) return;
    // Exactly the datagram's bytes, no terminator: the handler must stay
    // inside them.
    auto buf = std::make_unique<char[]>(size ? size : 1);
    if (size) memcpy(buf.get(), data, size);
    (void)handle_manage_text(buf.get(), size, g_sink->fd(), g_sink->addr());
    for (const std::string &reply : g_sink->drain())
        if (reply.empty()) abort();
    check_store();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_PROXY);
    if (mutex_init(&g_proxy_ctx) != 0 || init_stl(&g_proxy_ctx) != 0) abort();
    g_sink = new fuzz::reply_sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)clear_all_resource(0, nullptr);
    log_set_filter_level(ELOG_LVL_VERBOSE);  // a message may have lowered it
    std::string_view in(reinterpret_cast<const char *>(data), size);
    for (;;) {
        size_t end = in.find('\x1e');
        one_datagram(reinterpret_cast<const uint8_t *>(in.data()), in.substr(0, end).size());
        if (end == std::string_view::npos) break;
        in.remove_prefix(end + 1);
    }
    return 0;
}
