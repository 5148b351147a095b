#include "proxy/rule_store.h"

#include "common/elog.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "proxy/proxy_context.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>

bool acc_addr_key_less::operator()(const ACC_ADDR_KEY &a, const ACC_ADDR_KEY &b) const noexcept
{
    return std::memcmp(&a, &b, sizeof(ACC_ADDR_KEY)) < 0;
}

// ---- the domain map ---------------------------------------------------

namespace {

constexpr size_t LEAF_MAX = 32;
constexpr unsigned HASH_LEVELS = 16;  // 4 bits a level of a 64-bit hash

uint64_t key_hash(std::string_view key)
{
    return std::hash<std::string_view>{}(key);
}

unsigned slot_of(uint64_t h, unsigned depth)
{
    return static_cast<unsigned>(h >> (4 * depth)) & 15u;
}

// Makes slot's node editable by the write (copies it when an older write
// made it, i.e. when a published snapshot may hold it).
GAME_CFG_MAP::node &own_node(GAME_CFG_MAP::node_ptr &slot, uint64_t write_id)
{
    if (!slot) {
        slot = std::make_shared<GAME_CFG_MAP::node>();
        slot->owner = write_id;
    } else if (slot->owner != write_id) {
        auto copy = std::make_shared<GAME_CFG_MAP::node>(*slot);
        copy->owner = write_id;
        slot = std::move(copy);
    }
    return *slot;
}

bool trie_emplace(GAME_CFG_MAP::node_ptr &slot, uint64_t write_id, uint64_t h, unsigned depth,
                  std::string_view key, const GAME_CFG_INFO &cfg)
{
    GAME_CFG_MAP::node &n = own_node(slot, write_id);
    if (n.leaf) {
        for (size_t i = 0; i < n.count(); ++i)
            if (n.hashes[i] == h && n.key(i) == key) return false;
        if (n.count() < LEAF_MAX || depth + 1 >= HASH_LEVELS) {
            n.add(h, key, cfg);
            return true;
        }
        // A full leaf becomes a branch; its entries move one level down.
        GAME_CFG_MAP::node old = std::move(n);
        n = GAME_CFG_MAP::node{};
        n.owner = write_id;
        n.leaf = false;
        for (size_t i = 0; i < old.count(); ++i)
            own_node(n.kids[slot_of(old.hashes[i], depth)], write_id)
                .add(old.hashes[i], old.key(i), old.cfgs[i]);
    }
    return trie_emplace(n.kids[slot_of(h, depth)], write_id, h, depth + 1, key, cfg);
}

bool trie_erase(GAME_CFG_MAP::node_ptr &slot, uint64_t write_id, uint64_t h, unsigned depth,
                std::string_view key)
{
    if (!slot) return false;
    if (slot->leaf) {
        const GAME_CFG_MAP::node &n = *slot;
        size_t at = 0;
        while (at < n.count() && !(n.hashes[at] == h && n.key(at) == key)) ++at;
        if (at == n.count()) return false;
        // The leaf without entry at, as a new node (the old one may be
        // published).
        auto next = std::make_shared<GAME_CFG_MAP::node>();
        next->owner = write_id;
        for (size_t i = 0; i < n.count(); ++i)
            if (i != at) next->add(n.hashes[i], n.key(i), n.cfgs[i]);
        slot = std::move(next);
        return true;
    }
    if (!slot->kids[slot_of(h, depth)]) return false;
    // Copy the path only when the key is there.
    GAME_CFG_MAP::node_ptr kid = slot->kids[slot_of(h, depth)];
    if (!trie_erase(kid, write_id, h, depth + 1, key)) return false;
    own_node(slot, write_id).kids[slot_of(h, depth)] = std::move(kid);
    return true;
}

}  // namespace

const GAME_CFG_INFO *GAME_CFG_MAP::find(std::string_view key) const
{
    const uint64_t h = key_hash(key);
    const node *n = root_.get();
    for (unsigned depth = 0; n; ++depth) {
        if (n->leaf) {
            for (size_t i = 0; i < n->count(); ++i)
                if (n->hashes[i] == h && n->key(i) == key) return &n->cfgs[i];
            return nullptr;
        }
        n = n->kids[slot_of(h, depth)].get();
    }
    return nullptr;
}

std::vector<GAME_CFG_MAP::entry> GAME_CFG_MAP::in_key_order() const
{
    std::vector<entry> out;
    out.reserve(size_);
    if (root_) {
        std::vector<const node *> todo{root_.get()};
        while (!todo.empty()) {
            const node *n = todo.back();
            todo.pop_back();
            if (n->leaf) {
                for (size_t i = 0; i < n->count(); ++i) out.emplace_back(n->key(i), &n->cfgs[i]);
                continue;
            }
            for (const node_ptr &k : n->kids)
                if (k) todo.push_back(k.get());
        }
    }
    std::sort(out.begin(), out.end(),
              [](const entry &a, const entry &b) { return a.first < b.first; });
    return out;
}

bool GAME_CFG_MAP::emplace(uint64_t write_id, std::string_view key, const GAME_CFG_INFO &cfg)
{
    if (!trie_emplace(root_, write_id, key_hash(key), 0, key, cfg)) return false;
    ++size_;
    return true;
}

bool GAME_CFG_MAP::erase(uint64_t write_id, std::string_view key)
{
    if (!trie_erase(root_, write_id, key_hash(key), 0, key)) return false;
    --size_;
    return true;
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
    r->regexes = std::make_shared<const DOMAIN_PATTERN_SET>(std::vector<domain_pattern_ptr>{});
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

bool is_regex_key(std::string_view key)
{
    return key.size() >= 2 && key.substr(0, 2) == DOMAIN_REGEX_PREFIX;
}

// Serial of the writes, for GAME_CFG_MAP's node ownership (under
// g_write_mu).
uint64_t g_write_seq = 0;

// A writer's working copy: holds the writer lock from construction;
// commit() publishes the copy, once, whatever the number of edits. Dropped
// uncommitted it changes nothing.
struct rules_writer {
    std::unique_lock<std::mutex> lock{g_write_mu};
    ACC_RULES next = writer_copy();
    uint64_t id = ++g_write_seq;
    GAME_CFG_MAP *domains = nullptr;      // next.domains once owned
    std::set<std::string> touched_rx;  // "][" keys added or erased

    GAME_CFG_MAP &own_domains()
    {
        if (!domains) domains = &own(next.domains);
        return *domains;
    }
    bool add_domain(std::string_view key, const GAME_CFG_INFO &cfg)
    {
        if (next.domains->contains(key)) return false;
        own_domains().emplace(id, key, cfg);
        if (is_regex_key(key)) touched_rx.emplace(key);
        return true;
    }
    bool erase_domain(std::string_view key)
    {
        if (!next.domains->contains(key)) return false;
        own_domains().erase(id, key);
        if (is_regex_key(key)) touched_rx.emplace(key);
        return true;
    }
    // Resets the domain map, its patterns, the download list and the
    // CN2 and CDN maps.
    void clear_tables()
    {
        g_domain_epoch.fetch_add(1, std::memory_order_acq_rel);
        acc_rules_ptr empty = make_empty_rules();
        next.domains = empty->domains;
        next.regexes = empty->regexes;
        next.downloads = empty->downloads;
        next.cn2 = empty->cn2;
        next.cdn = empty->cdn;
        domains = nullptr;
        touched_rx.clear();
    }
    void commit()
    {
        if (!touched_rx.empty()) rebuild_patterns();
        publish(std::move(next));
    }

    // The pattern set follows the "][" keys that came or went; the
    // others keep their compiled form.
    void rebuild_patterns()
    {
        std::vector<domain_pattern_ptr> list;
        list.reserve(next.regexes->size() + touched_rx.size());
        for (const domain_pattern_ptr &p : next.regexes->patterns())
            if (!touched_rx.count(p->key)) list.push_back(p);
        for (const std::string &k : touched_rx)
            if (next.domains->contains(k)) list.push_back(compile_domain_pattern(k));
        std::sort(list.begin(), list.end(),
                  [](const domain_pattern_ptr &a, const domain_pattern_ptr &b) {
                      return a->key < b->key;
                  });
        next.regexes = std::make_shared<const DOMAIN_PATTERN_SET>(std::move(list));
    }
};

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
    const GAME_CFG_INFO *g = r.domains->find(domain);
    if (!g) return 1;
    *out = *g;
    return 0;
}

uint8_t regular_match_dns_rule(const ACC_RULES &r, const char *name, GAME_CFG_INFO *out,
                               char *key)
{
    if (!name || !out) return 1;
    const DOMAIN_PATTERN *p = r.regexes->match(name);
    if (!p) return 1;
    const GAME_CFG_INFO *g = r.domains->find(p->key);
    if (!g) return 1;  // the set and the map come from one snapshot
    LOG_D("regular dns match success,domain:%s, pattern_domain:%s", name, p->key.c_str());
    *out = *g;
    if (key) acc_strlcpy(key, p->key.c_str(), ACC_DOMAIN_LEN);
    return 0;
}

uint8_t find_domain_rule(const ACC_RULES &r, const char *name, GAME_CFG_INFO *out, char *key)
{
    if (!name || !out) return 1;
    const GAME_CFG_INFO *g = r.domains->find(name);
    if (!g) return regular_match_dns_rule(r, name, out, key);
    *out = *g;
    if (key) acc_strlcpy(key, name, ACC_DOMAIN_LEN);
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
    for (const DOMAIN_RULE_ENTRY &e : rules) (void)w.add_domain(e.domain, e.cfg);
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
        w.clear_tables();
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
        w.clear_tables();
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
    if (!w.add_domain(domain, *cfg)) return 0;
    w.commit();
    return 0;
}

uint8_t del_domain_data(const char *domain)
{
    if (!domain) return 0;
    return del_domain_rules({std::string(domain)});
}

uint8_t del_domain_rules(const std::vector<std::string> &domains)
{
    rules_writer w;
    bool changed = false;
    for (const std::string &d : domains) {
        const GAME_CFG_INFO *g = w.next.domains->find(d);
        if (!g) continue;
        LOG_I("erase domain cfg : %s, size : %d, ucListType : %d.", d.c_str(),
              static_cast<int>(w.next.domains->size()), g->ucListType);
        (void)w.erase_domain(d);
        LOG_I("size : %d.", static_cast<int>(w.next.domains->size()));
        changed = true;
    }
    if (changed) w.commit();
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
    if (!alias) return 0;
    return inherit_domain_cfgs(name, {std::string(alias)});
}

uint8_t inherit_domain_cfgs(const char *name, const std::vector<std::string> &aliases)
{
    if (!name || aliases.empty()) return 0;
    auto wanted = [&](const GAME_CFG_MAP &m, const std::string &a) {
        return a.size() < ACC_DOMAIN_LEN && !m.contains(a);
    };
    // Most answers change nothing: check on the lock-free view first.
    {
        const ACC_RULES &r = current_rules();
        if (!r.domains->contains(name) ||
            std::none_of(aliases.begin(), aliases.end(),
                         [&](const std::string &a) { return wanted(*r.domains, a); }))
            return 0;
    }
    rules_writer w;
    const GAME_CFG_INFO *g = w.next.domains->find(name);
    if (!g) return 0;
    const GAME_CFG_INFO cfg = *g;
    bool changed = false;
    for (const std::string &a : aliases)
        if (wanted(*w.next.domains, a)) changed |= w.add_domain(a, cfg);
    if (changed) w.commit();
    return 0;
}
