// The rule store of acc-proxy: what the current acceleration session
// says about domains, download hosts, white-listed ports, the flow rule,
// the nine set names and the node's DNS service, plus the session
// credentials. Every read and every write of it goes through this
// module. It only holds state: what a DNS answer causes outside it (set
// writes, resolves, firewall rules) is dns_effects.
//
// Layer: state store. Includes the contract headers and the context;
// never the set client, the commands, the threads or the management
// handlers.
//
// Field prefixes: uc u8, us u16, ui u32 (i32 where noted), sz text.
//
// Concurrency. Writers are the management thread, the DNS answer path
// (UDP response thread: CNAME aliases) and the DNS effects worker (CN2 /
// CDN entries); they serialise on one writer mutex inside the store.
// Readers (TCP/UDP threads, DNS interception, download proxies) never
// lock:
//  - the maps, the download list, ACC_CFG_INFO and the credentials live
//    in an immutable ACC_RULES snapshot. A writer copies the part it
//    changes (of the domain map only the paths to the keys it touches;
//    the pattern set is rebuilt from the compiled patterns it holds),
//    builds a new snapshot sharing the unchanged parts and publishes it
//    with one atomic store, once per message or DNS answer. A reader sees either the old or
//    the new snapshot, never a half-updated one. The lookups below keep a
//    per-thread cached reference, so the common read is one acquire load
//    of a generation counter (no allocation, no shared lock);
//  - the two port bitmaps are arrays of atomic words (a port is one bit;
//    ports are only ever added or all cleared), so the per-datagram port
//    test is one relaxed load.
// A snapshot obtained with get_acc_rules() stays valid while held; hold
// it for one decision, not longer.
#pragma once

#include "common/manage_proto.h"

#include "proxy/domain_patterns.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr size_t ACC_DOMAIN_LEN = 128;      // domain fields incl. NUL (<= 127 chars)
inline constexpr size_t ACC_SET_NAME_LEN = manage::SET_NAME_LEN;  // set names incl. NUL
inline constexpr size_t ACC_GAME_PORT_NUM = 10;    // ports kept per domain rule
inline constexpr size_t ACC_DEV_NUM = 2;           // accelerated device slots
inline constexpr size_t ACC_USERNAME_LEN = 64;
inline constexpr size_t ACC_PASSWORD_LEN = 32;
inline constexpr size_t ACC_PORT_WORDS = 65536 / 32;

// Domain-map keys that begin with this are POSIX extended regular
// expressions (the expression is the rest of the key).
inline constexpr const char DOMAIN_REGEX_PREFIX[] = "][";

// The list types are the management channel's set lists.
enum game_list_type : uint8_t {
    GAME_LIST_BLACK = manage::LIST_BLACK,
    GAME_LIST_GREY = manage::LIST_GREY,
    GAME_LIST_WHITE = manage::LIST_WHITE,
};
enum game_proto : uint8_t { GAME_PROTO_ALL = 0, GAME_PROTO_TCP = 1, GAME_PROTO_UDP = 2 };
enum download_type : uint8_t { DOWNLOAD_TYPE_CDN = 3, DOWNLOAD_TYPE_CN2 = 4 };
enum port_list_kind : uint8_t { PORT_LIST_TCP = 1, PORT_LIST_UDP = 2 };

// One domain rule.
struct GAME_CFG_INFO {
    uint8_t ucListType;                   // game_list_type
    uint8_t ucIsPollute;                  // 1: A/AAAA answered through the node's DNS service
    uint8_t ucProto;                      // game_proto
    uint8_t ucPortNum;                    // valid entries of usPorts, <= 10
    uint16_t usPorts[ACC_GAME_PORT_NUM];  // host order, never 0
    int32_t uiGameId;
    int32_t uiAreaId;
};
static_assert(sizeof(GAME_CFG_INFO) == 32);

// One download host (CDN or CN2 list entry). Numbers in host order.
struct __attribute__((packed)) DOWNLOAD_CFG_INFO {
    uint8_t ucType;  // download_type
    uint32_t uiGameId;
    uint32_t uiAreaId;
    char szDownloadDomain[ACC_DOMAIN_LEN];
    uint16_t usDownloadPort;
    char szAccDomain[ACC_DOMAIN_LEN];
    uint16_t usAccPort;
};
static_assert(sizeof(DOWNLOAD_CFG_INFO) == 269);
static_assert(offsetof(DOWNLOAD_CFG_INFO, uiGameId) == 1);
static_assert(offsetof(DOWNLOAD_CFG_INFO, szDownloadDomain) == 9);
static_assert(offsetof(DOWNLOAD_CFG_INFO, usDownloadPort) == 137);
static_assert(offsetof(DOWNLOAD_CFG_INFO, szAccDomain) == 139);
static_assert(offsetof(DOWNLOAD_CFG_INFO, usAccPort) == 267);

// CN2 substitute destination; key (uiDownloadIp, usDownloadPort). Host order.
struct __attribute__((packed)) DOWNLOAD_CN2_CFG {
    uint32_t uiDownloadIp;
    uint16_t usDownloadPort;
    uint32_t uiAccIp;
    uint16_t usAccPort;
};
static_assert(sizeof(DOWNLOAD_CN2_CFG) == 12);

// CDN redirection; key (uiDownloadIp, usDownloadPort). Host order.
struct __attribute__((packed)) DOWNLOAD_CDN_CFG {
    char szDownloadDomain[ACC_DOMAIN_LEN];
    uint32_t uiDownloadIp;
    uint16_t usDownloadPort;
    char szAccDomain[ACC_DOMAIN_LEN];
    uint32_t uiAccIp;
    uint16_t usAccPort;
};
static_assert(sizeof(DOWNLOAD_CDN_CFG) == 268);
static_assert(offsetof(DOWNLOAD_CDN_CFG, uiDownloadIp) == 128);
static_assert(offsetof(DOWNLOAD_CDN_CFG, szAccDomain) == 134);
static_assert(offsetof(DOWNLOAD_CDN_CFG, uiAccIp) == 262);

// The acceleration configuration.
struct ACC_CFG_INFO {
    uint8_t ucFlowRule;      // flow rule of the classification
    uint8_t ucIsConfigured;  // 1 once set_acc_cfg_info succeeded
    char ucIpWNetT[ACC_SET_NAME_LEN];
    char ucIpGNetT[ACC_SET_NAME_LEN];
    char ucIpBNetT[ACC_SET_NAME_LEN];
    char ucIpWNetU[ACC_SET_NAME_LEN];
    char ucIpGNetU[ACC_SET_NAME_LEN];
    char ucIpBNetU[ACC_SET_NAME_LEN];
    char ucIpWNetP[ACC_SET_NAME_LEN];
    char ucIpGNetP[ACC_SET_NAME_LEN];
    char ucIpBNetP[ACC_SET_NAME_LEN];
    uint16_t usDnsPort;    // node DNS port, network order, 0 = none
    uint32_t uiDnsServer;  // node DNS address, network order, 0 = none
};
static_assert(sizeof(ACC_CFG_INFO) == 296);
static_assert(offsetof(ACC_CFG_INFO, usDnsPort) == 290);
static_assert(offsetof(ACC_CFG_INFO, uiDnsServer) == 292);

// The session fields as one consistent copy. The same values are also
// written to g_proxy_ctx (the atomics there may be read directly); the
// user name and password must be read from here on other threads.
struct ACC_AUTH_INFO {
    uint32_t uiProxyServer;          // node address, network order
    uint16_t usProxyTcpPort;         // network order
    uint16_t usProxyUdpPort;         // network order
    uint32_t uiAccDev[ACC_DEV_NUM];  // network order, 0 = empty slot
    char szUsername[ACC_USERNAME_LEN];
    char szPassword[ACC_PASSWORD_LEN];
};

// Key of the CN2 and CDN maps: (address, port) in host order, compared
// as the 6 packed bytes.
struct __attribute__((packed)) ACC_ADDR_KEY {
    uint32_t uiIp;
    uint16_t usPort;
};
static_assert(sizeof(ACC_ADDR_KEY) == 6);
struct acc_addr_key_less {
    bool operator()(const ACC_ADDR_KEY &a, const ACC_ADDR_KEY &b) const noexcept;
};

// The domain map of the rule store: domain key -> GAME_CFG_INFO, as a
// persistent hash trie. A copy is one pointer; an edit copies only the
// path from the root to the key's leaf (a few nodes of 16 children and
// one leaf of at most 32 entries), sharing everything else with the
// snapshots already published. So a list message costs its own rules,
// and an answer's alias costs the same at 10 rules as at 50,000.
//
// Nodes are immutable once published. A writer edits a map it owns (its
// working copy) and passes its write id: nodes stamped with that id were
// made by this write and are edited in place, the others are copied
// first. Write ids are never reused.
//
// Lookups are by hash; key order (byte-wise as unsigned bytes, as
// std::string compares) is available as a sorted copy, for the rare
// walks that need it.
class GAME_CFG_MAP {
public:
    // A key (NUL-terminated behind its end) and its record, both inside
    // the map's nodes: valid while this map is.
    using entry = std::pair<std::string_view, const GAME_CFG_INFO *>;

    // The record of key, or null. Valid while this map is.
    const GAME_CFG_INFO *find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // f(std::string_view key, const GAME_CFG_INFO &) for every entry, in
    // no particular order.
    template <class F>
    void for_each(F &&f) const
    {
        if (root_) walk(*root_, f);
    }
    // Every entry in ascending key order.
    std::vector<entry> in_key_order() const;

    // Writer side. Inserts unless key exists (the record stays); true
    // when inserted.
    bool emplace(uint64_t write_id, std::string_view key, const GAME_CFG_INFO &cfg);
    // True when key was there.
    bool erase(uint64_t write_id, std::string_view key);

    struct node;
    using node_ptr = std::shared_ptr<node>;
    struct node {
        uint64_t owner = 0;  // write id that made it
        bool leaf = true;
        // Leaf: entry i is hashes[i] (its key's hash), cfgs[i] and the key
        // at keys[offs[i]], NUL-terminated; keys distinct, in no order.
        // One buffer of keys, so that copying a leaf is a few copies of
        // contiguous bytes.
        std::vector<uint64_t> hashes;
        std::vector<uint32_t> offs;
        std::vector<GAME_CFG_INFO> cfgs;
        std::string keys;
        std::array<node_ptr, 16> kids{};  // branch: by 4 bits of the hash

        size_t count() const { return hashes.size(); }
        std::string_view key(size_t i) const
        {
            const size_t end = i + 1 < offs.size() ? offs[i + 1] : keys.size();
            return {keys.data() + offs[i], end - offs[i] - 1};
        }
        void add(uint64_t h, std::string_view k, const GAME_CFG_INFO &cfg)
        {
            hashes.push_back(h);
            offs.push_back(static_cast<uint32_t>(keys.size()));
            cfgs.push_back(cfg);
            keys.append(k);
            keys.push_back('\0');
        }
    };

private:
    template <class F>
    static void walk(const node &n, F &f)
    {
        if (n.leaf) {
            for (size_t i = 0; i < n.count(); ++i) f(n.key(i), n.cfgs[i]);
            return;
        }
        for (const node_ptr &k : n.kids)
            if (k) walk(*k, f);
    }
    node_ptr root_;
    size_t size_ = 0;
};

using DOWNLOAD_CFG_LIST = std::vector<DOWNLOAD_CFG_INFO>;
using DOWNLOAD_CN2_MAP = std::map<ACC_ADDR_KEY, DOWNLOAD_CN2_CFG, acc_addr_key_less>;
using DOWNLOAD_CDN_MAP = std::map<ACC_ADDR_KEY, DOWNLOAD_CDN_CFG, acc_addr_key_less>;

// One published state of the store. Never changed after publication;
// the parts are never null.
struct ACC_RULES {
    std::shared_ptr<const GAME_CFG_MAP> domains;
    std::shared_ptr<const DOMAIN_PATTERN_SET> regexes;  // the "][" keys of domains
    std::shared_ptr<const DOWNLOAD_CFG_LIST> downloads;
    std::shared_ptr<const DOWNLOAD_CN2_MAP> cn2;
    std::shared_ptr<const DOWNLOAD_CDN_MAP> cdn;
    ACC_CFG_INFO cfg;
    ACC_AUTH_INFO auth;
};
using acc_rules_ptr = std::shared_ptr<const ACC_RULES>;

// The set name of (protocol, list) in cfg.
const char *acc_set_name(const ACC_CFG_INFO &cfg, manage::set_proto proto, uint8_t list);
char *acc_set_name(ACC_CFG_INFO &cfg, manage::set_proto proto, uint8_t list);

// The refusal of a missing argument, the same at every entry point. A
// macro so that the log line names the entry point.
#define ACC_REQUIRE_ARG(ok)                       \
    do {                                          \
        if (!(ok)) {                              \
            LOG_E("the argument point is NULL."); \
            return 1;                             \
        }                                         \
    } while (0)

// ---- life cycle --------------------------------------------------------

// Creates the empty store (domain map, download list, CN2 and CDN maps).
// Logs "acc game cfg map create faild." etc. and returns 1 on failure.
[[nodiscard]] uint8_t acc_cfg_init();
// Drops every entry; the store stays usable (empty).
void acc_cfg_destroy();

// ---- readers (any thread, lock-free) ----------------------------------

// The current snapshot, for readers that need several consistent looks
// (e.g. walking the domain map or the download list).
acc_rules_ptr get_acc_rules();

// Exact lookup of a domain-map key. 0 and *out filled when present, 1
// when absent.
[[nodiscard]] uint8_t find_domain_cfg(const char *domain, GAME_CFG_INFO *out);
// The rule of a query name: exact lookup, else the first "][" key in key
// order whose expression matches the name (unanchored regexec, keys that
// do not compile are skipped). 0 and *out filled (and, when key is given,
// the matching key copied into key[ACC_DOMAIN_LEN]) when found, 1 when
// not. The second form searches a snapshot the caller holds.
[[nodiscard]] uint8_t find_domain_rule(const char *name, GAME_CFG_INFO *out,
                                       char *key = nullptr);
[[nodiscard]] uint8_t find_domain_rule(const ACC_RULES &rules, const char *name,
                                       GAME_CFG_INFO *out, char *key = nullptr);
// The DNS code's names of the same search: find_dns_rule is
// find_domain_rule on a held snapshot; regular_match_dns_rule its "]["
// part alone.
[[nodiscard]] uint8_t find_dns_rule(const ACC_RULES &rules, const char *name,
                                    GAME_CFG_INFO *out);
[[nodiscard]] uint8_t regular_match_dns_rule(const ACC_RULES &rules, const char *name,
                                             GAME_CFG_INFO *out, char *key = nullptr);

// CN2 / CDN lookups by (address, port) in host order; 0 found, 1 absent.
[[nodiscard]] uint8_t find_download_cn2_cfg(uint32_t ip, uint16_t port, DOWNLOAD_CN2_CFG *out);
[[nodiscard]] uint8_t find_download_cdn_cfg(uint32_t ip, uint16_t port, DOWNLOAD_CDN_CFG *out);

// True when port (host order) is not 0, the list's count is not 0 and
// the port's bit is set.
bool is_tcp_port_white(uint16_t port);
bool is_udp_port_white(uint16_t port);
// The list's count (ports added, duplicates included).
uint32_t get_ports_count(uint8_t kind);
// Word i (< ACC_PORT_WORDS) of the list's bitmap: ports 32 i .. 32 i + 31.
uint32_t get_ports_word(uint8_t kind, size_t i);

// Copies of the small records.
void copy_acc_cfg_info(ACC_CFG_INFO *out);
uint8_t get_acc_flow_rule();
uint8_t get_acc_is_configured();
void copy_acc_auth_info(ACC_AUTH_INFO *out);

// ---- writers (management thread, DNS answer path and its worker) -------

// One domain rule parsed from a management message.
struct DOMAIN_RULE_ENTRY {
    std::string domain;
    GAME_CFG_INFO cfg;
};
// Adds the rules (a key that exists keeps its record) and the download
// hosts (a host and port that exist get the new accelerate target) in
// one publication. Returns 0.
uint8_t add_domain_rules(const std::vector<DOMAIN_RULE_ENTRY> &rules,
                         const DOWNLOAD_CFG_LIST &downloads);
// Empties the domain map, its regexes, the download list and the CN2 and
// CDN maps. Returns 0.
uint8_t clear_domain_cfg();
// The configuration of a session: the flow rule stays, ucIsConfigured
// becomes 1. Returns 0.
uint8_t store_acc_cfg_info(const ACC_CFG_INFO &cfg);
uint8_t store_acc_flow_rule(uint8_t rule);
// Empties the tables, the configuration and both port lists. Returns 0.
uint8_t clear_acc_cfg_info();
// The session record. Its fields are set in steps (user name, password,
// node address, TCP port, UDP port, then one per device slot); the first
// `steps` of them are also written to g_proxy_ctx, so a message that
// failed part-way leaves the context as far as it got.
inline constexpr unsigned ACC_AUTH_STEPS = 5 + ACC_DEV_NUM;
void store_acc_auth_info(const ACC_AUTH_INFO &auth, unsigned steps);
// End of a session: devices and credentials zeroed here and in
// g_proxy_ctx; the node address and ports stay.
void clear_acc_session();
// Ports lo..hi (host order, lo <= hi) into the list of kind
// (PORT_LIST_TCP or PORT_LIST_UDP).
void add_white_ports(uint8_t kind, uint32_t lo, uint32_t hi);

// Inserts unless the key exists (the existing record stays). 0, or 1 for
// a bad argument.
uint8_t add_acc_domain_cfg(const char *domain, const GAME_CFG_INFO *cfg);
uint8_t del_domain_data(const char *domain);
// del_domain_data of every domain of one message, in one publication.
uint8_t del_domain_rules(const std::vector<std::string> &domains);
uint8_t add_download_domain_cfg(const DOWNLOAD_CFG_INFO *cfg);
// Numbers in host order. Insert unless the key exists.
uint8_t add_download_cn2_cfg(uint32_t dl_ip, uint16_t dl_port, uint32_t acc_ip,
                             uint16_t acc_port);
// Insert, or replace the value of an existing key; *inserted (may be
// null) tells which. The redirection that goes with a new entry is
// add_download_cdn_cfg (dns_effects.h).
uint8_t store_download_cdn_cfg(const DOWNLOAD_CDN_CFG &v, bool *inserted);
// If name is a key and alias is not, alias gets a copy of name's record.
uint8_t inherit_domain_cfg(const char *name, const char *alias);
// The same for every alias of one answer, in one publication. Aliases of
// ACC_DOMAIN_LEN bytes or more are skipped. Returns 0.
uint8_t inherit_domain_cfgs(const char *name, const std::vector<std::string> &aliases);

// ---- the epoch of the domain configuration -----------------------------
// Work derived from the rules outside the store (the download entries a
// DNS answer registers later, on a thread of its own) carries the epoch
// it was derived in, and lands only while that epoch lasts: every clear
// of the domain configuration starts a new one.

uint64_t get_domain_epoch();
// As add_download_cn2_cfg and store_download_cdn_cfg, but only while the
// domain configuration is that of epoch: 0 done (*inserted as above),
// 1 the configuration was cleared since (nothing written).
[[nodiscard]] uint8_t add_download_cn2_cfg_in(uint64_t epoch, const DOWNLOAD_CN2_CFG &v,
                                              bool *inserted);
[[nodiscard]] uint8_t store_download_cdn_cfg_in(uint64_t epoch, const DOWNLOAD_CDN_CFG &v,
                                                bool *inserted);
// Called on the clearing thread after every clear of the domain
// configuration (clear_domain_cfg, clear_acc_cfg_info, acc_cfg_init and
// acc_cfg_destroy), outside the store's locks, so the owner of such
// work can drop it. One hook; null removes it.
void set_domain_clear_hook(void (*hook)());
