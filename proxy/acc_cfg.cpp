#include "proxy/acc_cfg.h"

#include "common/elog.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "proxy/config.h"
#include "proxy/conn_table.h"
#include "proxy/proxy_context.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

extern char **environ;

// The refusal of a missing argument, the same at every entry point. A
// macro so that the log line names the entry point.
#define ACC_REQUIRE_ARG(ok)                       \
    do {                                          \
        if (!(ok)) {                              \
            LOG_E("the argument point is NULL."); \
            return 1;                             \
        }                                         \
    } while (0)

bool acc_addr_key_less::operator()(const ACC_ADDR_KEY &a, const ACC_ADDR_KEY &b) const noexcept
{
    return std::memcmp(&a, &b, sizeof(ACC_ADDR_KEY)) < 0;
}

namespace {

// Chain of the download redirections; the nftables client script puts it
// into its own table.
constexpr const char *DL_CHAIN = "VEZERIZEV";
constexpr const char *NFT_DL_TABLE = "tavuro_acc";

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

// ---- download proxies ---------------------------------------------------

std::mutex g_ops_mu;
DOWNLOAD_PROXY_OPS g_ops = {};

DOWNLOAD_PROXY_OPS load_ops()
{
    std::lock_guard lk(g_ops_mu);
    return g_ops;
}

bool start_detached(void *(*body)(void *))
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

// ---- parsing helpers ----------------------------------------------------

// The leading-number rule of atoi, without its undefined overflow.
long long atoi_rule(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (v < (LLONG_MAX - 9) / 10) v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

bool has_leading_number(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Splits "f1:f2:...:f6[:...]" into six non-empty fields, each within its
// limit. Text after a seventh ":" is ignored, as a scanf with six
// conversions would.
bool split_six(const char *text, std::string_view out[6], const size_t limits[6])
{
    std::string_view rest(text);
    for (int i = 0; i < 6; ++i) {
        size_t end = rest.find(':');
        std::string_view f = rest.substr(0, end);
        if (f.empty() || f.size() > limits[i]) return false;
        out[i] = f;
        if (end == std::string_view::npos) {
            if (i != 5) return false;
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return true;
}

void copy_field(char *dst, size_t size, std::string_view f)
{
    size_t n = f.size() < size - 1 ? f.size() : size - 1;
    std::memcpy(dst, f.data(), n);
    dst[n] = '\0';
}

// A member of msg, null when absent or JSON null.
json_object *member(json_object *msg, const char *key)
{
    json_object *v = nullptr;
    return json_object_object_get_ex(msg, key, &v) ? v : nullptr;
}

// A string member of msg, or null; a missing key or another type is logged.
const char *get_string(json_object *msg, const char *key)
{
    json_object *v = member(msg, key);
    if (v && json_object_is_type(v, json_type_string)) return json_object_get_string(v);
    if (!v)
        LOG_E("%s is not exist!", key);
    else
        LOG_E("%s is not a string!", key);
    return nullptr;
}

bool get_int(json_object *msg, const char *key, int64_t *out)
{
    json_object *v = member(msg, key);
    if (v && json_object_is_type(v, json_type_int)) {
        *out = json_object_get_int64(v);
        return true;
    }
    if (!v)
        LOG_E("%s is not exist!", key);
    else
        LOG_E("%s is not an integer!", key);
    return false;
}

bool parse_ipv4(const char *text, uint32_t *net)
{
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *net = a.s_addr;
    return true;
}

// An array member, null when absent; a present non-array is logged.
json_object *get_array(json_object *msg, const char *key)
{
    json_object *v = member(msg, key);
    if (v && !json_object_is_type(v, json_type_array)) {
        LOG_E("%s is not an array!", key);
        return nullptr;
    }
    return v;
}

// The elements of a JSON array (null: none) in order, each as its text,
// or null for an element that is not a string:
//   for (const char *s : array_strings(arr)) ...
// The caller's loop keeps its own messages (and its name in the log).
class array_strings {
public:
    explicit array_strings(json_object *arr) : arr_(arr) {}
    class iterator {
    public:
        iterator(json_object *arr, size_t i) : arr_(arr), i_(i) {}
        const char *operator*() const
        {
            json_object *e = json_object_array_get_idx(arr_, i_);
            return e && json_object_is_type(e, json_type_string) ? json_object_get_string(e)
                                                                 : nullptr;
        }
        iterator &operator++()
        {
            ++i_;
            return *this;
        }
        bool operator!=(const iterator &o) const { return i_ != o.i_; }

    private:
        json_object *arr_;
        size_t i_;
    };
    iterator begin() const { return {arr_, 0}; }
    iterator end() const { return {arr_, arr_ ? json_object_array_length(arr_) : 0}; }

private:
    json_object *arr_;
};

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

// Loads one domain array into m. Returns true when a "][" key was added.
bool load_domain_array(GAME_CFG_MAP &m, json_object *msg, const char *key, uint8_t type,
                       const char *fail_msg)
{
    bool regex_added = false;
    for (const char *s : array_strings(get_array(msg, key))) {
        char domain[ACC_DOMAIN_LEN] = {};
        GAME_CFG_INFO cfg = {};
        if (!s || parse_dns_cfg_string(s, domain, &cfg) != 0) {
            LOG_E("%s", fail_msg);
            break;
        }
        cfg.ucListType = type;
        if (m.emplace(domain, cfg).second && is_regex_key(domain)) regex_added = true;
    }
    return regex_added;
}

// Loads one download array into the download list of r.
void load_download_array(ACC_RULES &r, json_object *arr, uint8_t type, const char *fail_msg)
{
    DOWNLOAD_CFG_LIST &list = own(r.downloads);
    for (const char *s : array_strings(arr)) {
        DOWNLOAD_CFG_INFO cfg = {};
        if (!s || parse_download_cfg_string(s, &cfg) != 0) {
            LOG_E("%s", fail_msg);
            break;
        }
        cfg.ucType = type;
        download_upsert(list, cfg);
    }
}

uint8_t send_text(int fd, const sockaddr_un *addr, const char *text, size_t len)
{
    ssize_t n = sendto(fd, text, len, 0, reinterpret_cast<const sockaddr *>(addr), UNIX_ADDR_LEN);
    return n == static_cast<ssize_t>(len) ? 0 : 1;
}

// Runs one command from an argument vector and waits for it. Returns its
// exit status, -1 when it could not run or did not exit normally. quiet
// sends its output to /dev/null and logs a missing program at debug level
// only (a probe).
int run_argv(const char *const argv[], bool quiet = false)
{
    posix_spawn_file_actions_t fa;
    bool use_fa = quiet && posix_spawn_file_actions_init(&fa) == 0;
    if (use_fa) {
        (void)posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        (void)posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], use_fa ? &fa : nullptr, nullptr,
                          const_cast<char *const *>(argv), environ);
    if (use_fa) posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        if (quiet && rc == ENOENT)
            LOG_D("run %s failed! error code : %d, msg : %s.", argv[0], rc, strerror(rc));
        else
            LOG_E("run %s failed! error code : %d, msg : %s.", argv[0], rc, strerror(rc));
        return -1;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The nftables client script keeps the download chain in a table of its
// own, out of the iptables command's reach. Asked at every new CDN entry,
// so a firewall (re)started while acc-proxy runs is followed.
bool nft_download_chain_present()
{
    const char *argv[] = {"nft", "list", "chain", "ip", NFT_DL_TABLE, DL_CHAIN, nullptr};
    return run_argv(argv, true) == 0;
}

void install_cdn_redirect(uint32_t dl_ip, uint16_t dl_port)
{
    char dev[16], dst[16], local[16], port[8], to[24];
    ip_to_str(htonl(dl_ip), dst);
    ip_to_str(htonl(g_proxy_ctx.uiLocalIp), local);
    std::snprintf(port, sizeof(port), "%u", dl_port);
    uint16_t to_port = dl_port == 443 ? g_proxy_ctx.usHttpsPort : g_proxy_ctx.usHttpPort;
    std::snprintf(to, sizeof(to), "%s:%u", local, to_port);
    bool any_dev = false;
    for (size_t i = 0; i < ACC_DEV_NUM; ++i)
        any_dev = any_dev || g_proxy_ctx.uiAccDev[i].load(std::memory_order_relaxed) != 0;
    if (!any_dev) return;
    const bool nft = nft_download_chain_present();
    for (size_t i = 0; i < ACC_DEV_NUM; ++i) {
        uint32_t d = g_proxy_ctx.uiAccDev[i].load(std::memory_order_relaxed);
        if (d == 0) continue;
        ip_to_str(d, dev);
        if (nft) {
            const char *argv[] = {"nft",   "insert", "rule",  "ip",    NFT_DL_TABLE, DL_CHAIN,
                                  "ip",    "saddr",  dev,     "ip",    "daddr",      dst,
                                  "tcp",   "dport",  port,    "dnat",  "to",         to,
                                  nullptr};
            LOG_I("nft insert rule ip %s %s ip saddr %s ip daddr %s tcp dport %s dnat to %s",
                  NFT_DL_TABLE, DL_CHAIN, dev, dst, port, to);
            if (int st = run_argv(argv); st != 0)
                LOG_E("nft insert rule into %s failed: %d", DL_CHAIN, st);
            continue;
        }
        const char *argv[] = {"iptables", "-t",  "nat",  "-I", "VEZERIZEV", "-s",
                              dev,        "-d",  dst,    "-p", "tcp",       "--dport",
                              port,       "-j",  "DNAT", "--to-destination", to, nullptr};
        LOG_I("iptables -t nat -I VEZERIZEV -s %s -d %s -p tcp --dport %s -j DNAT "
              "--to-destination %s",
              dev, dst, port, to);
        (void)run_argv(argv);
    }
}

}  // namespace

// ---- life cycle ---------------------------------------------------------

uint8_t acc_cfg_init()
{
    std::lock_guard wl(g_write_mu);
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
    return 0;
}

void acc_cfg_destroy()
{
    std::lock_guard wl(g_write_mu);
    publish(ACC_RULES(*make_empty_rules()));
    clear_ports();
}

void set_download_proxy_ops(const DOWNLOAD_PROXY_OPS &ops)
{
    std::lock_guard lk(g_ops_mu);
    g_ops = ops;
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

uint8_t find_domain_rule(const ACC_RULES &r, const char *name, GAME_CFG_INFO *out, char *key)
{
    if (!name || !out) return 1;
    auto it = r.domains->find(std::string_view(name));
    if (it == r.domains->end()) {
        for (const auto &rx : *r.regexes) {
            regmatch_t m[1];
            if (regexec(&rx->re, name, 1, m, 0) != 0) continue;
            auto hit = r.domains->find(rx->key);
            if (hit == r.domains->end()) continue;
            LOG_D("regular dns match success,domain:%s, pattern_domain:%s", name,
                  rx->key.c_str());
            it = hit;
            break;
        }
        if (it == r.domains->end()) return 1;
    }
    *out = it->second;
    if (key) acc_strlcpy(key, it->first.c_str(), ACC_DOMAIN_LEN);
    return 0;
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

// ---- inner operations -----------------------------------------------------

uint8_t parse_dns_cfg_string(const char *text, char *domain, GAME_CFG_INFO *out)
{
    static constexpr size_t limits[6] = {15, 15, ACC_DOMAIN_LEN - 1, 15, 15, 255};
    std::string_view f[6];
    if (!text || !domain || !out || !split_six(text, f, limits)) {
        LOG_E("sscanf domain data failed!");
        return 1;
    }
    out->ucIsPollute = static_cast<uint8_t>(atoi_rule(f[3]));
    out->ucProto = static_cast<uint8_t>(atoi_rule(f[4]));
    out->uiGameId = static_cast<int32_t>(atoi_rule(f[0]));
    out->uiAreaId = static_cast<int32_t>(atoi_rule(f[1]));
    copy_field(domain, ACC_DOMAIN_LEN, f[2]);

    std::string_view ports = f[5];
    if (!ports.empty() && ports.back() == ']') ports.remove_suffix(1);
    if (!ports.empty() && ports.front() == '[') ports.remove_prefix(1);
    out->ucPortNum = 0;
    while (out->ucPortNum < ACC_GAME_PORT_NUM) {
        size_t comma = ports.find(',');
        auto p = static_cast<uint16_t>(atoi_rule(ports.substr(0, comma)) & 0xffff);
        if (p != 0) out->usPorts[out->ucPortNum++] = p;
        if (comma == std::string_view::npos) break;
        ports.remove_prefix(comma + 1);
    }
    return 0;
}

uint8_t parse_download_cfg_string(const char *text, DOWNLOAD_CFG_INFO *out)
{
    static constexpr size_t limits[6] = {15, 15, ACC_DOMAIN_LEN - 1, 15, ACC_DOMAIN_LEN - 1, 15};
    std::string_view f[6];
    if (!text || !out || !split_six(text, f, limits)) {
        LOG_E("sscanf download config data failed!");
        return 1;
    }
    out->uiGameId = static_cast<uint32_t>(atoi_rule(f[0]));
    out->uiAreaId = static_cast<uint32_t>(atoi_rule(f[1]));
    copy_field(out->szDownloadDomain, sizeof(out->szDownloadDomain), f[2]);
    out->usDownloadPort = static_cast<uint16_t>(atoi_rule(f[3]));
    copy_field(out->szAccDomain, sizeof(out->szAccDomain), f[4]);
    out->usAccPort = static_cast<uint16_t>(atoi_rule(f[5]));
    return 0;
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

uint8_t save_ports_config(const char *text, uint8_t kind)
{
    ACC_REQUIRE_ARG(text && (kind == PORT_LIST_TCP || kind == PORT_LIST_UDP));
    port_list &pl = ports_of(kind);
    std::string_view s(text);
    size_t dash = s.find('-');
    if (dash == std::string_view::npos) {
        long long p = atoi_rule(s);
        if (has_leading_number(s) && p >= 0 && p <= 65535) {
            LOG_D("port : %d.", static_cast<int>(p));
            std::lock_guard wl(g_write_mu);
            port_add(pl, static_cast<uint32_t>(p));
            return 0;
        }
    } else {
        std::string_view lo_s = s.substr(0, dash), hi_s = s.substr(dash + 1);
        long long lo = atoi_rule(lo_s), hi = atoi_rule(hi_s);
        if (has_leading_number(lo_s) && has_leading_number(hi_s) && lo >= 0 && lo < hi &&
            hi <= 65535) {
            LOG_D("zPortMin : %d, zPortMax : %d.", static_cast<int>(lo), static_cast<int>(hi));
            std::lock_guard wl(g_write_mu);
            for (long long p = lo; p <= hi; ++p) port_add(pl, static_cast<uint32_t>(p));
            return 0;
        }
    }
    LOG_E("port is error! data : %s.", text);
    return 1;
}

uint8_t add_download_cn2_cfg(uint32_t dl_ip, uint16_t dl_port, uint32_t acc_ip,
                             uint16_t acc_port)
{
    LOG_D("add download cn2 config, download ip: 0x%08x, download port %u, accelerate ip: "
          "0x%08x, accelerate port: %u.",
          dl_ip, dl_port, acc_ip, acc_port);
    rules_writer w;
    ACC_ADDR_KEY key{dl_ip, dl_port};
    if (w.next.cn2->count(key)) return 0;
    own(w.next.cn2).emplace(key, DOWNLOAD_CN2_CFG{dl_ip, dl_port, acc_ip, acc_port});
    w.commit();
    return 0;
}

uint8_t add_download_cdn_cfg(const char *dl_domain, uint32_t dl_ip, uint16_t dl_port,
                             const char *acc_domain, uint32_t acc_ip, uint16_t acc_port)
{
    DOWNLOAD_CDN_CFG v = {};
    acc_strlcpy(v.szDownloadDomain, dl_domain ? dl_domain : "", sizeof(v.szDownloadDomain));
    acc_strlcpy(v.szAccDomain, acc_domain ? acc_domain : "", sizeof(v.szAccDomain));
    v.uiDownloadIp = dl_ip;
    v.usDownloadPort = dl_port;
    v.uiAccIp = acc_ip;
    v.usAccPort = acc_port;
    ACC_ADDR_KEY key{dl_ip, dl_port};
    char dl_s[16], acc_s[16];
    ip_to_str(htonl(dl_ip), dl_s);
    ip_to_str(htonl(acc_ip), acc_s);

    bool inserted;
    {
        rules_writer w;
        inserted = own(w.next.cdn).insert_or_assign(key, v).second;
        w.commit();
    }
    LOG_D("%s download cdn config, download domain: %s, download ip: %s, download port %u, "
          "accelerate domain: %s, accelerate ip: %s, accelerate port: %u.",
          inserted ? "add" : "update", v.szDownloadDomain, dl_s, dl_port, v.szAccDomain, acc_s,
          acc_port);
    // Outside the writer lock: the commands take milliseconds.
    if (inserted) install_cdn_redirect(dl_ip, dl_port);
    return 0;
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

// ---- setters ---------------------------------------------------------------

uint8_t set_dns_cfg(json_object *msg)
{
    ACC_REQUIRE_ARG(msg);
    rules_writer w;
    GAME_CFG_MAP &m = own(w.next.domains);
    bool rx = false;
    rx |= load_domain_array(m, msg, "black", GAME_LIST_BLACK, "parse dns black list failed!");
    rx |= load_domain_array(m, msg, "grey", GAME_LIST_GREY, "parse dns grey list failed!");
    rx |= load_domain_array(m, msg, "white", GAME_LIST_WHITE, "parse dns white list failed!");
    domains_edited(w.next, rx);

    json_object *cdn = get_array(msg, "cdn");
    json_object *cn2 = get_array(msg, "cn2");
    if (cdn) load_download_array(w.next, cdn, DOWNLOAD_TYPE_CDN, "parse cdn list failed!");
    w.commit();
    w.lock.unlock();

    if (cdn) {
        DOWNLOAD_PROXY_OPS ops = load_ops();
        if (ops.http_proxy && !start_detached(ops.http_proxy)) {
            LOG_E("create http proxy pthread failed!");
            return 1;
        }
        if (ops.https_proxy && !start_detached(ops.https_proxy)) {
            LOG_E("create https proxy pthread failed!");
            return 1;
        }
    }
    if (cn2) {
        rules_writer w2;
        load_download_array(w2.next, cn2, DOWNLOAD_TYPE_CN2, "parse cn2 list failed!");
        w2.commit();
    }
    return 0;
}

uint8_t del_domain_cfg(json_object *msg)
{
    ACC_REQUIRE_ARG(msg);
    for (const char *s : array_strings(get_array(msg, "domain"))) {
        if (!s) {
            LOG_E("domain is not a string!");
            continue;
        }
        LOG_I("del white dns  = [%s].", s);
        del_domain_data(s);
    }
    return 0;
}

uint8_t clear_domain_cfg()
{
    rules_writer w;
    clear_tables(w.next);
    w.commit();
    return 0;
}

uint8_t set_acc_cfg_info(json_object *msg)
{
    ACC_REQUIRE_ARG(msg);
    ACC_CFG_INFO cfg = {};
    // The node's DNS service is optional; present, it must be valid.
    if (member(msg, "dns-addr")) {
        const char *s = get_string(msg, "dns-addr");
        if (!s || !parse_ipv4(s, &cfg.uiDnsServer)) {
            LOG_E("dns server address is error!");
            return 1;
        }
    } else {
        LOG_W("dns server address is not exist!");
    }
    if (member(msg, "dns-port")) {
        int64_t port;
        if (!get_int(msg, "dns-port", &port)) return 1;
        cfg.usDnsPort = htons(static_cast<uint16_t>(port));
    } else {
        LOG_W("dns server port is not exist!");
    }
    struct {
        const char *key;
        char *dst;
    } names[] = {
        {"ipWNetT", cfg.ucIpWNetT}, {"ipGNetT", cfg.ucIpGNetT}, {"ipBNetT", cfg.ucIpBNetT},
        {"ipWNetU", cfg.ucIpWNetU}, {"ipGNetU", cfg.ucIpGNetU}, {"ipBNetU", cfg.ucIpBNetU},
        {"ipWNetP", cfg.ucIpWNetP}, {"ipGNetP", cfg.ucIpGNetP}, {"ipBNetP", cfg.ucIpBNetP},
    };
    for (auto &n : names) {
        const char *s = get_string(msg, n.key);
        if (!s) return 1;
        // A cut set name would name another set: refuse it.
        if (std::strlen(s) >= ACC_SET_NAME_LEN) {
            LOG_E("%s is too long!", n.key);
            return 1;
        }
        acc_strlcpy(n.dst, s, ACC_SET_NAME_LEN);
    }
    rules_writer w;
    cfg.ucFlowRule = w.next.cfg.ucFlowRule;
    cfg.ucIsConfigured = 1;
    w.next.cfg = cfg;
    w.commit();
    return 0;
}

uint8_t set_acc_flow_rule(json_object *msg)
{
    ACC_REQUIRE_ARG(msg);
    int64_t rule;
    if (!get_int(msg, "flowRule", &rule)) return 1;
    rules_writer w;
    w.next.cfg.ucFlowRule = static_cast<uint8_t>(rule & 0xff);
    w.commit();
    return 0;
}

uint8_t set_ports_cfg(json_object *msg)
{
    ACC_REQUIRE_ARG(msg);
    struct {
        const char *key;
        uint8_t kind;
        const char *fmt;
    } lists[] = {{"udp-ports", PORT_LIST_UDP, "udp port  = [%s]."},
                 {"tcp-ports", PORT_LIST_TCP, "tcp port  = [%s]."}};
    for (auto &l : lists) {
        for (const char *s : array_strings(get_array(msg, l.key))) {
            if (!s || std::strlen(s) >= 32) {
                LOG_E("port is error! data : %.31s.", s ? s : "(not a string)");
                continue;
            }
            LOG_D(l.fmt, s);
            (void)save_ports_config(s, l.kind);
        }
    }
    return 0;
}

uint8_t clear_acc_cfg_info()
{
    rules_writer w;
    clear_tables(w.next);
    std::memset(&w.next.cfg, 0, sizeof(w.next.cfg));
    clear_ports();
    w.commit();
    return 0;
}

uint8_t set_acc_auth_info(json_object *msg)
{
    ACC_REQUIRE_ARG(msg);
    rules_writer w;
    ACC_AUTH_INFO &a = w.next.auth;
    // Steps that succeeded stay applied when a later one fails.
    auto fail = [&]() -> uint8_t {
        w.commit();
        return 1;
    };

    // Longer texts are cut (with a warning), not refused.
    const struct {
        const char *key;
        const char *cut_msg;
        char *dst;
        char *ctx;
        size_t size;
    } texts[] = {
        {"username", "username is too long, cut to 63 characters!", a.szUsername,
         g_proxy_ctx.szUsername, sizeof(a.szUsername)},
        {"password", "password is too long, cut to 31 characters!", a.szPassword,
         g_proxy_ctx.szPassword, sizeof(a.szPassword)},
    };
    for (const auto &t : texts) {
        const char *s = get_string(msg, t.key);
        if (!s) return fail();
        if (std::strlen(s) >= t.size) LOG_W("%s", t.cut_msg);
        std::memset(t.dst, 0, t.size);
        acc_strlcpy(t.dst, s, t.size);
        std::memcpy(t.ctx, t.dst, t.size);
    }

    const char *s = get_string(msg, "proxy-server");
    if (!s) return fail();
    uint32_t server;
    if (!parse_ipv4(s, &server)) {
        LOG_E("proxy-server address is error!");
        return fail();
    }
    a.uiProxyServer = server;
    g_proxy_ctx.uiProxyServer.store(server, std::memory_order_relaxed);

    const struct {
        const char *key;
        uint16_t *dst;
        std::atomic<uint16_t> *ctx;
    } ports[] = {
        {"proxy-tcp-port", &a.usProxyTcpPort, &g_proxy_ctx.usProxyTcpPort},
        {"proxy-udp-port", &a.usProxyUdpPort, &g_proxy_ctx.usProxyUdpPort},
    };
    for (const auto &p : ports) {
        int64_t port;
        if (!get_int(msg, p.key, &port)) return fail();
        *p.dst = htons(static_cast<uint16_t>(port));
        p.ctx->store(*p.dst, std::memory_order_relaxed);
    }

    json_object *dev = member(msg, "dev");
    if (!dev) {
        LOG_E("acc dev config is not exist!");
        return fail();
    }
    if (!json_object_is_type(dev, json_type_array)) {
        LOG_E("dev is not an array!");
        return fail();
    }
    size_t i = 0;
    for (const char *d : array_strings(dev)) {
        if (i == ACC_DEV_NUM) {
            LOG_W("get acc dev ipv4 address more than default dev num.");
            break;
        }
        uint32_t ip;
        if (!d || !parse_ipv4(d, &ip)) {
            LOG_E("acc dev ipv4 address is error!");
            return fail();
        }
        a.uiAccDev[i] = ip;
        g_proxy_ctx.uiAccDev[i++].store(ip, std::memory_order_relaxed);
    }
    w.commit();
    w.lock.unlock();
    (void)client_script_callback(&g_proxy_ctx, 1);
    return 0;
}

uint8_t clear_all_resource(int fd, const sockaddr_un *addr)
{
    (void)client_script_callback(&g_proxy_ctx, 0);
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
    DOWNLOAD_PROXY_OPS ops = load_ops();
    if (ops.stop_http_proxy) ops.stop_http_proxy();
    if (ops.stop_https_proxy) ops.stop_https_proxy();
    clear_acc_cfg_info();
    release_all_conntrack_info();
    if (fd > 0 && addr && send_text(fd, addr, "0", 1) != 0)
        LOG_E("send clear all config response failed! error code : %d, msg : %s.", errno,
              strerror(errno));
    return 0;
}

// ---- dumps ----------------------------------------------------------------------

uint8_t get_acc_cfg_info(int fd, const sockaddr_un *addr)
{
    ACC_CFG_INFO c = current_rules().cfg;
    char dns[16];
    ip_to_str(c.uiDnsServer, dns);
    char buf[1024];
    int len = std::snprintf(
        buf, sizeof(buf),
        "[acc cfg] ucFlowRule : [%d], dns server : [%s], dns port : [%d].\n"
        "[tcp table] ucIpWNetT : [%s], ucIpGNetT : [%s], ucIpBNetT : [%s].\n"
        "[udp table] ucIpWNetU : [%s], ucIpGNetU : [%s], ucIpBNetU : [%s].\n"
        "[net port]  ucIpWNetP : [%s], ucIpGNetP : [%s], ucIpBNetP : [%s].\n",
        c.ucFlowRule, dns, ntohs(c.usDnsPort), c.ucIpWNetT, c.ucIpGNetT, c.ucIpBNetT, c.ucIpWNetU,
        c.ucIpGNetU, c.ucIpBNetU, c.ucIpWNetP, c.ucIpGNetP, c.ucIpBNetP);
    if (send_text(fd, addr, buf, static_cast<size_t>(len)) != 0) {
        LOG_E("send query acc cfg info failed! error code : %d, msg : %s.", errno,
              strerror(errno));
        return 1;
    }
    return 0;
}

namespace {

uint8_t dump_ports(int fd, const sockaddr_un *addr, const port_list &pl, const char *name,
                   const char *too_long, const char *send_fail)
{
    uint32_t count = pl.count.load(std::memory_order_acquire);
    if (count == 0) return 0;
    char buf[1200];
    size_t len = static_cast<size_t>(std::snprintf(
        buf, sizeof(buf), "[acc cfg] %s ports white list -> size : [%u], ports list : [", name,
        count));
    for (size_t i = 0; i < ACC_PORT_WORDS; ++i) {
        uint32_t w = pl.words[i].load(std::memory_order_relaxed);
        if (w == 0) continue;
        len += static_cast<size_t>(
            std::snprintf(buf + len, sizeof(buf) - len, "%d:%u, ", static_cast<int>(i), w));
        if (len > 1000) {
            LOG_W("%s", too_long);
            break;
        }
    }
    buf[len - 2] = ']';
    buf[len - 1] = '\n';
    if (send_text(fd, addr, buf, len) != 0) {
        LOG_E(send_fail, errno, strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

uint8_t get_udp_ports_cfg(int fd, const sockaddr_un *addr)
{
    return dump_ports(fd, addr, g_udp_ports, "udp", "udp ports information too long!",
                      "send udp ports list info failed! error code : %d, msg : %s.");
}

uint8_t get_tcp_ports_cfg(int fd, const sockaddr_un *addr)
{
    return dump_ports(fd, addr, g_tcp_ports, "tcp", "tcp ports information too long!",
                      "send tcp ports list failed! error code : %d, msg : %s.");
}

uint8_t get_domain_cfg_list(int fd, const sockaddr_un *addr)
{
    acc_rules_ptr r = get_acc_rules();
    static const char *const kType[] = {"black", "grey", "white"};
    for (const auto &[domain, c] : *r->domains) {
        char ports[ACC_GAME_PORT_NUM * 6 + 1] = "";
        size_t pl = 0;
        for (uint8_t i = 0; i < c.ucPortNum && i < ACC_GAME_PORT_NUM; ++i)
            pl += static_cast<size_t>(std::snprintf(ports + pl, sizeof(ports) - pl, "%s%u",
                                                    i ? "," : "", c.usPorts[i]));
        char buf[512];
        int len = std::snprintf(buf, sizeof(buf),
                                "domain : [%s], ucListType : [%s], ucIsPollute : [%d], ucProto "
                                ": [%d], ports num : [%d], port : [%s].\n",
                                domain.c_str(), c.ucListType < 3 ? kType[c.ucListType] : "unknown",
                                c.ucIsPollute, c.ucProto, c.ucPortNum, ports);
        if (send_text(fd, addr, buf, static_cast<size_t>(len)) != 0) {
            LOG_E("send query dns info failed! error code : %d, msg : %s.", errno,
                  strerror(errno));
            return 1;
        }
    }
    return 0;
}
