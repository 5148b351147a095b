#include "proxy/rule_store.h"

#include "common/elog.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "proxy/proxy_context.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>

bool acc_addr_key_less::operator()(const ACC_ADDR_KEY &a, const ACC_ADDR_KEY &b) const noexcept
{
    return std::memcmp(&a, &b, sizeof(ACC_ADDR_KEY)) < 0;
}

namespace {

// ---- publication --------------------------------------------------------

// Serialises the writers (management thread, DNS answer path).
std::mutex g_write_mu;
// Guards g_rules itself while a reader copies the pointer; held only for
// that copy and for the writer's store.
std::mutex g_pub_mu;
acc_rules_ptr g_rules;
// Bumped after every publication; readers compare it with their cached
// generation and take g_pub_mu only when it moved.
std::atomic<uint64_t> g_gen{1};
// Bumped (under g_write_mu) by every clear of the domain configuration.
std::atomic<uint64_t> g_domain_epoch{1};
std::atomic<void (*)()> g_clear_hook{nullptr};

thread_local acc_rules_ptr t_rules;
thread_local uint64_t t_gen = 0;

acc_rules_ptr make_empty_rules()
{
    auto r = std::make_shared<ACC_RULES>();
    r->domains = std::make_shared<const GAME_CFG_MAP>();
    r->regexes = std::make_shared<const DOMAIN_REGEX_LIST>();
    r->downloads = std::make_shared<const DOWNLOAD_CFG_LIST>();
    r->cn2 = std::make_shared<const DOWNLOAD_CN2_MAP>();
    r->cdn = std::make_shared<const DOWNLOAD_CDN_MAP>();
    std::memset(&r->cfg, 0, sizeof(r->cfg));
    std::memset(&r->auth, 0, sizeof(r->auth));
    return r;
}

// The calling thread's view; the reference stays valid until this thread
// calls current_rules() again.
const ACC_RULES &current_rules()
{
    uint64_t gen = g_gen.load(std::memory_order_acquire);
    if (gen != t_gen || !t_rules) {
        std::lock_guard lk(g_pub_mu);
        if (!g_rules) g_rules = make_empty_rules();
        t_rules = g_rules;
        t_gen = gen;
    }
    return *t_rules;
}

// Writer side: the state to edit (caller holds g_write_mu).
ACC_RULES writer_copy()
{
    std::lock_guard lk(g_pub_mu);
    if (!g_rules) g_rules = make_empty_rules();
    return *g_rules;
}

void publish(ACC_RULES &&next)
{
    auto p = std::make_shared<const ACC_RULES>(std::move(next));
    {
        std::lock_guard lk(g_pub_mu);
        g_rules = std::move(p);
    }
    g_gen.fetch_add(1, std::memory_order_release);
}

// A writer's working copy: holds the writer lock from construction;
// commit() publishes the copy. Dropped uncommitted it changes nothing.
struct rules_writer {
    std::unique_lock<std::mutex> lock{g_write_mu};
    ACC_RULES next = writer_copy();
    void commit() { publish(std::move(next)); }
};

// Replaces one part of a working copy with a private copy and returns it
// for editing; the published snapshots keep the old part.
template <class T>
T &own(std::shared_ptr<const T> &part)
{
    auto copy = std::make_shared<T>(*part);
    T &ref = *copy;
    part = std::move(copy);
    return ref;
}

// Resets the domain map, its regexes, the download list and the CN2 and
// CDN maps of a working copy.
void clear_tables(ACC_RULES &r)
{
    g_domain_epoch.fetch_add(1, std::memory_order_acq_rel);
    acc_rules_ptr empty = make_empty_rules();
    r.domains = empty->domains;
    r.regexes = empty->regexes;
    r.downloads = empty->downloads;
    r.cn2 = empty->cn2;
    r.cdn = empty->cdn;
}

bool is_regex_key(std::string_view key)
{
    return key.size() >= 2 && key.substr(0, 2) == DOMAIN_REGEX_PREFIX;
}

std::shared_ptr<const DOMAIN_REGEX_LIST> build_regexes(const GAME_CFG_MAP &domains)
{
    auto list = std::make_shared<DOMAIN_REGEX_LIST>();
    // Byte-wise order puts every "][" key in one contiguous run.
    for (auto it = domains.lower_bound(DOMAIN_REGEX_PREFIX);
         it != domains.end() && is_regex_key(it->first); ++it) {
        regex_t re;
        if (regcomp(&re, it->first.c_str() + 2, REG_EXTENDED) != 0) {
            LOG_D("regular dns rule does not compile, pattern_domain:%s", it->first.c_str());
            continue;
        }
        auto rx = std::make_unique<DOMAIN_REGEX>(it->first, re);
        list->push_back(std::move(rx));
    }
    return list;
}

// ---- port white lists ---------------------------------------------------

struct port_list {
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> words[ACC_PORT_WORDS] = {};
};
port_list g_tcp_ports;
port_list g_udp_ports;

port_list &ports_of(uint8_t kind)
{
    return kind == PORT_LIST_TCP ? g_tcp_ports : g_udp_ports;
}

bool port_is_set(const port_list &pl, uint16_t port)
{
    if (port == 0 || pl.count.load(std::memory_order_relaxed) == 0) return false;
    return (pl.words[port / 32].load(std::memory_order_relaxed) >> (port % 32)) & 1u;
}

void port_add(port_list &pl, uint32_t port)
{
    pl.words[port / 32].fetch_or(1u << (port % 32), std::memory_order_relaxed);
    // The count only says "not empty"; saturate rather than wrap to 0.
    uint32_t c = pl.count.load(std::memory_order_relaxed);
    if (c != UINT32_MAX) pl.count.store(c + 1, std::memory_order_release);
}

void port_clear(port_list &pl)
{
    pl.count.store(0, std::memory_order_release);
    for (auto &w : pl.words) w.store(0, std::memory_order_relaxed);
}

void clear_ports()
{
    port_clear(g_tcp_ports);
    port_clear(g_udp_ports);
}

void run_clear_hook()
{
    if (void (*hook)() = g_clear_hook.load(std::memory_order_acquire)) hook();
}

// ---- edits on a working copy (caller holds g_write_mu) -----------------

void download_upsert(DOWNLOAD_CFG_LIST &list, const DOWNLOAD_CFG_INFO &cfg)
{
    LOG_D("type: %u, GameId: %u, AreaId: %u, download domain: %s, download port: %u, "
          "accelerate domain: %s, accelerate port: %u",
          cfg.ucType, cfg.uiGameId, cfg.uiAreaId, cfg.szDownloadDomain, cfg.usDownloadPort,
          cfg.szAccDomain, cfg.usAccPort);
    for (auto &e : list) {
        if (e.usDownloadPort == cfg.usDownloadPort &&
            std::strcmp(e.szDownloadDomain, cfg.szDownloadDomain) == 0) {
            std::memcpy(e.szAccDomain, cfg.szAccDomain, sizeof(e.szAccDomain));
            e.usAccPort = cfg.usAccPort;
            return;
        }
    }
    list.push_back(cfg);
}

// After an edit of r.domains: the compiled rules follow when a "][" key
// came or went.
void domains_edited(ACC_RULES &r, bool regex_changed)
{
    if (regex_changed) r.regexes = build_regexes(*r.domains);
}

// Member pointers of the nine set names, by manage::set_key::index().
using set_field = char (ACC_CFG_INFO::*)[ACC_SET_NAME_LEN];
constexpr set_field kSetFields[manage::SET_COUNT] = {
    &ACC_CFG_INFO::ucIpBNetT, &ACC_CFG_INFO::ucIpGNetT, &ACC_CFG_INFO::ucIpWNetT,
    &ACC_CFG_INFO::ucIpBNetU, &ACC_CFG_INFO::ucIpGNetU, &ACC_CFG_INFO::ucIpWNetU,
    &ACC_CFG_INFO::ucIpBNetP, &ACC_CFG_INFO::ucIpGNetP, &ACC_CFG_INFO::ucIpWNetP,
};

}  // namespace

namespace {

set_field set_field_of(manage::set_proto proto, uint8_t list)
{
    const auto l = static_cast<manage::set_list>(list);
    return kSetFields[manage::set_key{nullptr, proto, l}.index()];
}

}  // namespace

const char *acc_set_name(const ACC_CFG_INFO &cfg, manage::set_proto proto, uint8_t list)
{
    return cfg.*set_field_of(proto, list);
}

char *acc_set_name(ACC_CFG_INFO &cfg, manage::set_proto proto, uint8_t list)
{
    return cfg.*set_field_of(proto, list);
}

// ---- life cycle ---------------------------------------------------------

uint8_t acc_cfg_init()
{
    std::unique_lock wl(g_write_mu);
    g_domain_epoch.fetch_add(1, std::memory_order_acq_rel);
    acc_rules_ptr r = make_empty_rules();
    const struct {
        bool missing;
        const char *msg;
    } parts[] = {
        {!r->domains, "acc game cfg map create faild."},
        {!r->downloads, "acc download cfg list create faild."},
        {!r->cn2, "acc download cn2 cfg map create faild."},
        {!r->cdn, "acc download cdn cfg map create faild."},
    };
    for (const auto &p : parts) {
        if (p.missing) {
            LOG_E("%s", p.msg);
            return 1;
        }
    }
    publish(ACC_RULES(*r));
    clear_ports();
    wl.unlock();
    run_clear_hook();
    return 0;
}

void acc_cfg_destroy()
{
    {
        std::lock_guard wl(g_write_mu);
        g_domain_epoch.fetch_add(1, std::memory_order_acq_rel);
        publish(ACC_RULES(*make_empty_rules()));
        clear_ports();
    }
    run_clear_hook();
}

// ---- readers ------------------------------------------------------------

acc_rules_ptr get_acc_rules()
{
    current_rules();
    return t_rules;
}

uint8_t find_domain_cfg(const char *domain, GAME_CFG_INFO *out)
{
    if (!domain || !out) return 1;
    const ACC_RULES &r = current_rules();
    auto it = r.domains->find(std::string_view(domain));
    if (it == r.domains->end()) return 1;
    *out = it->second;
    return 0;
}

uint8_t regular_match_dns_rule(const ACC_RULES &r, const char *name, GAME_CFG_INFO *out,
                               char *key)
{
    if (!name || !out) return 1;
    for (const auto &rx : *r.regexes) {
        regmatch_t m[1];
        if (regexec(&rx->re, name, 1, m, 0) != 0) continue;
        const auto hit = r.domains->find(rx->key);
        if (hit == r.domains->end()) continue;
        LOG_D("regular dns match success,domain:%s, pattern_domain:%s", name, rx->key.c_str());
        *out = hit->second;
        if (key) acc_strlcpy(key, hit->first.c_str(), ACC_DOMAIN_LEN);
        return 0;
    }
    return 1;
}

uint8_t find_domain_rule(const ACC_RULES &r, const char *name, GAME_CFG_INFO *out, char *key)
{
    if (!name || !out) return 1;
    const auto it = r.domains->find(std::string_view(name));
    if (it == r.domains->end()) return regular_match_dns_rule(r, name, out, key);
    *out = it->second;
    if (key) acc_strlcpy(key, it->first.c_str(), ACC_DOMAIN_LEN);
    return 0;
}

uint8_t find_dns_rule(const ACC_RULES &rules, const char *name, GAME_CFG_INFO *out)
{
    return find_domain_rule(rules, name, out);
}

uint8_t find_domain_rule(const char *name, GAME_CFG_INFO *out, char *key)
{
    return find_domain_rule(current_rules(), name, out, key);
}

namespace {

template <class Map>
uint8_t find_addr(const Map &m, uint32_t ip, uint16_t port, typename Map::mapped_type *out)
{
    if (!out) return 1;
    auto it = m.find(ACC_ADDR_KEY{ip, port});
    if (it == m.end()) return 1;
    *out = it->second;
    return 0;
}

}  // namespace

uint8_t find_download_cn2_cfg(uint32_t ip, uint16_t port, DOWNLOAD_CN2_CFG *out)
{
    return find_addr(*current_rules().cn2, ip, port, out);
}

uint8_t find_download_cdn_cfg(uint32_t ip, uint16_t port, DOWNLOAD_CDN_CFG *out)
{
    return find_addr(*current_rules().cdn, ip, port, out);
}

bool is_tcp_port_white(uint16_t port)
{
    return port_is_set(g_tcp_ports, port);
}

bool is_udp_port_white(uint16_t port)
{
    return port_is_set(g_udp_ports, port);
}

uint32_t get_ports_count(uint8_t kind)
{
    return ports_of(kind).count.load(std::memory_order_acquire);
}

uint32_t get_ports_word(uint8_t kind, size_t i)
{
    return i < ACC_PORT_WORDS ? ports_of(kind).words[i].load(std::memory_order_relaxed) : 0;
}

void copy_acc_cfg_info(ACC_CFG_INFO *out)
{
    if (out) *out = current_rules().cfg;
}

uint8_t get_acc_flow_rule()
{
    return current_rules().cfg.ucFlowRule;
}

uint8_t get_acc_is_configured()
{
    return current_rules().cfg.ucIsConfigured;
}

void copy_acc_auth_info(ACC_AUTH_INFO *out)
{
    if (out) *out = current_rules().auth;
}

// ---- writers --------------------------------------------------------------

uint8_t add_domain_rules(const std::vector<DOMAIN_RULE_ENTRY> &rules,
                         const DOWNLOAD_CFG_LIST &downloads)
{
    rules_writer w;
    if (!rules.empty()) {
        GAME_CFG_MAP &m = own(w.next.domains);
        bool rx = false;
        for (const DOMAIN_RULE_ENTRY &e : rules)
            if (m.emplace(e.domain, e.cfg).second && is_regex_key(e.domain)) rx = true;
        domains_edited(w.next, rx);
    }
    if (!downloads.empty()) {
        DOWNLOAD_CFG_LIST &list = own(w.next.downloads);
        for (const DOWNLOAD_CFG_INFO &d : downloads) download_upsert(list, d);
    }
    w.commit();
    return 0;
}

uint8_t clear_domain_cfg()
{
    {
        rules_writer w;
        clear_tables(w.next);
        w.commit();
    }
    run_clear_hook();
    return 0;
}

uint8_t store_acc_cfg_info(const ACC_CFG_INFO &cfg)
{
    rules_writer w;
    const uint8_t rule = w.next.cfg.ucFlowRule;
    w.next.cfg = cfg;
    w.next.cfg.ucFlowRule = rule;
    w.next.cfg.ucIsConfigured = 1;
    w.commit();
    return 0;
}

uint8_t store_acc_flow_rule(uint8_t rule)
{
    rules_writer w;
    w.next.cfg.ucFlowRule = rule;
    w.commit();
    return 0;
}

uint8_t clear_acc_cfg_info()
{
    {
        rules_writer w;
        clear_tables(w.next);
        std::memset(&w.next.cfg, 0, sizeof(w.next.cfg));
        clear_ports();
        w.commit();
    }
    run_clear_hook();
    return 0;
}

void store_acc_auth_info(const ACC_AUTH_INFO &a, unsigned steps)
{
    rules_writer w;
    w.next.auth = a;
    // The context mirrors the steps that were applied, in their order.
    PROXY_CONTEXT &c = g_proxy_ctx;
    unsigned step = 0;
    if (step++ < steps) std::memcpy(c.szUsername, a.szUsername, sizeof(a.szUsername));
    if (step++ < steps) std::memcpy(c.szPassword, a.szPassword, sizeof(a.szPassword));
    if (step++ < steps) c.uiProxyServer.store(a.uiProxyServer, std::memory_order_relaxed);
    if (step++ < steps) c.usProxyTcpPort.store(a.usProxyTcpPort, std::memory_order_relaxed);
    if (step++ < steps) c.usProxyUdpPort.store(a.usProxyUdpPort, std::memory_order_relaxed);
    for (size_t i = 0; i < ACC_DEV_NUM; ++i)
        if (step++ < steps) c.uiAccDev[i].store(a.uiAccDev[i], std::memory_order_relaxed);
    w.commit();
}

void clear_acc_session()
{
    rules_writer w;
    for (size_t i = 0; i < ACC_DEV_NUM; ++i) {
        w.next.auth.uiAccDev[i] = 0;
        g_proxy_ctx.uiAccDev[i].store(0, std::memory_order_relaxed);
    }
    std::memset(w.next.auth.szUsername, 0, sizeof(w.next.auth.szUsername));
    std::memset(w.next.auth.szPassword, 0, sizeof(w.next.auth.szPassword));
    std::memset(g_proxy_ctx.szUsername, 0, sizeof(g_proxy_ctx.szUsername));
    std::memset(g_proxy_ctx.szPassword, 0, sizeof(g_proxy_ctx.szPassword));
    w.commit();
}

void add_white_ports(uint8_t kind, uint32_t lo, uint32_t hi)
{
    port_list &pl = ports_of(kind);
    std::lock_guard wl(g_write_mu);
    for (uint32_t p = lo; p <= hi && p <= 65535; ++p) port_add(pl, p);
}

uint8_t add_acc_domain_cfg(const char *domain, const GAME_CFG_INFO *cfg)
{
    ACC_REQUIRE_ARG(domain && cfg && std::strlen(domain) < ACC_DOMAIN_LEN);
    rules_writer w;
    if (w.next.domains->count(std::string_view(domain))) return 0;
    own(w.next.domains).emplace(domain, *cfg);
    domains_edited(w.next, is_regex_key(domain));
    w.commit();
    return 0;
}

uint8_t del_domain_data(const char *domain)
{
    if (!domain) return 0;
    rules_writer w;
    auto it = w.next.domains->find(std::string_view(domain));
    if (it == w.next.domains->end()) return 0;
    LOG_I("erase domain cfg : %s, size : %d, ucListType : %d.", domain,
          static_cast<int>(w.next.domains->size()), it->second.ucListType);
    GAME_CFG_MAP &m = own(w.next.domains);
    m.erase(std::string(domain));
    LOG_I("size : %d.", static_cast<int>(m.size()));
    domains_edited(w.next, is_regex_key(domain));
    w.commit();
    return 0;
}

uint8_t add_download_domain_cfg(const DOWNLOAD_CFG_INFO *cfg)
{
    ACC_REQUIRE_ARG(cfg);
    rules_writer w;
    download_upsert(own(w.next.downloads), *cfg);
    w.commit();
    return 0;
}

namespace {

// The CN2 / CDN writes; epoch null writes in whatever epoch is current.
uint8_t cn2_insert(const uint64_t *epoch, const DOWNLOAD_CN2_CFG &v, bool *inserted)
{
    if (inserted) *inserted = false;
    LOG_D("add download cn2 config, download ip: 0x%08x, download port %u, accelerate ip: "
          "0x%08x, accelerate port: %u.",
          v.uiDownloadIp, v.usDownloadPort, v.uiAccIp, v.usAccPort);
    rules_writer w;
    if (epoch && g_domain_epoch.load(std::memory_order_acquire) != *epoch) return 1;
    const ACC_ADDR_KEY key{v.uiDownloadIp, v.usDownloadPort};
    if (w.next.cn2->count(key)) return 0;
    own(w.next.cn2).emplace(key, v);
    w.commit();
    if (inserted) *inserted = true;
    return 0;
}

uint8_t cdn_upsert(const uint64_t *epoch, const DOWNLOAD_CDN_CFG &v, bool *inserted)
{
    if (inserted) *inserted = false;
    bool added;
    {
        rules_writer w;
        if (epoch && g_domain_epoch.load(std::memory_order_acquire) != *epoch) return 1;
        added = own(w.next.cdn)
                    .insert_or_assign(ACC_ADDR_KEY{v.uiDownloadIp, v.usDownloadPort}, v)
                    .second;
        w.commit();
    }
    char dl_s[16], acc_s[16];
    ip_to_str(htonl(v.uiDownloadIp), dl_s);
    ip_to_str(htonl(v.uiAccIp), acc_s);
    LOG_D("%s download cdn config, download domain: %s, download ip: %s, download port %u, "
          "accelerate domain: %s, accelerate ip: %s, accelerate port: %u.",
          added ? "add" : "update", v.szDownloadDomain, dl_s, v.usDownloadPort, v.szAccDomain,
          acc_s, v.usAccPort);
    if (inserted) *inserted = added;
    return 0;
}

}  // namespace

uint8_t add_download_cn2_cfg(uint32_t dl_ip, uint16_t dl_port, uint32_t acc_ip,
                             uint16_t acc_port)
{
    return cn2_insert(nullptr, DOWNLOAD_CN2_CFG{dl_ip, dl_port, acc_ip, acc_port}, nullptr);
}

uint8_t store_download_cdn_cfg(const DOWNLOAD_CDN_CFG &v, bool *inserted)
{
    return cdn_upsert(nullptr, v, inserted);
}

uint64_t get_domain_epoch()
{
    return g_domain_epoch.load(std::memory_order_acquire);
}

uint8_t add_download_cn2_cfg_in(uint64_t epoch, const DOWNLOAD_CN2_CFG &v, bool *inserted)
{
    return cn2_insert(&epoch, v, inserted);
}

uint8_t store_download_cdn_cfg_in(uint64_t epoch, const DOWNLOAD_CDN_CFG &v, bool *inserted)
{
    return cdn_upsert(&epoch, v, inserted);
}

void set_domain_clear_hook(void (*hook)())
{
    g_clear_hook.store(hook, std::memory_order_release);
}

uint8_t inherit_domain_cfg(const char *name, const char *alias)
{
    if (!name || !alias || std::strlen(alias) >= ACC_DOMAIN_LEN) return 0;
    // Most answers change nothing: check on the lock-free view first.
    {
        const ACC_RULES &r = current_rules();
        if (!r.domains->count(std::string_view(name)) || r.domains->count(std::string_view(alias)))
            return 0;
    }
    rules_writer w;
    auto it = w.next.domains->find(std::string_view(name));
    if (it == w.next.domains->end() || w.next.domains->count(std::string_view(alias))) return 0;
    const GAME_CFG_INFO cfg = it->second;
    own(w.next.domains).emplace(alias, cfg);
    domains_edited(w.next, is_regex_key(alias));
    w.commit();
    return 0;
}


