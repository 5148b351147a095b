#include "proxy/dns_effects.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/ipset_ctrl.h"
#include "common/strutil.h"
#include "proxy/download_redirect.h"
#include "proxy/proxy_context.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

constexpr uint8_t IPSET_FAMILY_V4 = 2;
constexpr uint8_t IP_PROTO_TCP = 6;
constexpr uint8_t IP_PROTO_UDP = 17;

using steady = std::chrono::steady_clock;

const char *ipv4_text(uint32_t ip_host, char buf[INET_ADDRSTRLEN])
{
    const uint32_t n = htonl(ip_host);
    return inet_ntop(AF_INET, &n, buf, INET_ADDRSTRLEN);
}

bool known_list(uint8_t list)
{
    if (list == GAME_LIST_BLACK || list == GAME_LIST_GREY || list == GAME_LIST_WHITE) return true;
    LOG_E("game acc config list type is unknown!!");
    return false;
}

uint8_t add_to_set(const char *set, uint32_t ip_host, uint8_t proto, uint16_t port_host)
{
    IPSET_DATA d{htonl(ip_host), 32, proto, htons(port_host)};
    return ipset_ctrl_hash_net_port(g_proxy_ctx.zIpsetFd, set, &d, IPSET_FAMILY_V4,
                                    IPSET_CMD_ADD);
}

bool same_job(const DNS_DOWNLOAD_JOB &a, const DNS_DOWNLOAD_JOB &b)
{
    return a.uiDownloadIp == b.uiDownloadIp && a.dl.usDownloadPort == b.dl.usDownloadPort &&
           a.dl.ucType == b.dl.ucType && a.dl.usAccPort == b.dl.usAccPort &&
           a.ulEpoch == b.ulEpoch &&
           std::strcmp(a.dl.szDownloadDomain, b.dl.szDownloadDomain) == 0 &&
           std::strcmp(a.dl.szAccDomain, b.dl.szAccDomain) == 0;
}

void *dns_effect_worker(void *) noexcept;
struct effect_queue;
void stop_queue(effect_queue &q, bool wait_always);

// The worker and its queue. mu guards every field; the worker holds it
// only to take a job, never while it runs one. A worker told to retire
// ends as soon as it has nothing queued; a post gives it work again.
// stop_mu serialises the stops (the management thread's clears, exit).
struct effect_queue {
    std::mutex mu;
    std::condition_variable cv;       // work queued, or retire
    std::condition_variable cv_exit;  // a job is done, or the worker's body has ended
    DNS_DOWNLOAD_JOB ring[DNS_EFFECT_QUEUE_MAX];
    size_t head = 0;
    size_t count = 0;
    bool running = false;  // a worker thread exists and is not joined yet
    bool exited = false;   // its body has ended: joining it does not wait
    bool retire = false;   // end once nothing is queued
    pthread_t tid{};
    uint64_t accepted = 0, taken = 0, done = 0, discarded = 0, dropped = 0, coalesced = 0;
    uint64_t drops_unlogged = 0;
    bool drop_logged = false;
    steady::time_point last_drop_log{};
    std::mutex stop_mu;

    ~effect_queue() { stop_queue(*this, true); }
};

// Built by the first use, after the store's state, so it is destroyed
// (its worker joined) before that state at exit.
effect_queue &queue()
{
    static effect_queue q;
    return q;
}

void *dns_effect_worker(void *) noexcept
{
    effect_queue &q = queue();
    std::unique_lock lk(q.mu);
    for (;;) {
        q.cv.wait(lk, [&] { return q.retire || q.count > 0; });
        if (q.count == 0) break;
        const DNS_DOWNLOAD_JOB job = q.ring[q.head];
        q.head = (q.head + 1) % DNS_EFFECT_QUEUE_MAX;
        --q.count;
        ++q.taken;
        lk.unlock();
        (void)run_download_job(job);
        lk.lock();
        ++q.done;
        q.cv_exit.notify_all();
    }
    q.exited = true;
    q.cv_exit.notify_all();
    return nullptr;
}

// Joins a worker whose body has ended (q.mu held; it no longer needs it).
void reap_worker(effect_queue &q)
{
    if (!q.running || !q.exited) return;
    pthread_join(q.tid, nullptr);
    q.running = false;
    q.exited = false;
}

// A worker that takes jobs (q.mu held): the current one, or a new one
// after joining one that ended. False when no thread can be made.
bool have_worker(effect_queue &q)
{
    reap_worker(q);
    q.retire = false;
    if (q.running) return true;
    if (pthread_create(&q.tid, nullptr, dns_effect_worker, nullptr) != 0) return false;
    q.running = true;
    set_domain_clear_hook(stop_dns_effects);
    return true;
}

}  // namespace

// ---- the answer path ---------------------------------------------------

uint8_t write_net_to_ipset_v4(const ACC_CFG_INFO &cfg, const GAME_CFG_INFO &rule, uint32_t ip)
{
    if (!known_list(rule.ucListType)) return 1;
    const char *tcp = acc_set_name(cfg, manage::PROTO_TCP, rule.ucListType);
    const char *udp = acc_set_name(cfg, manage::PROTO_UDP, rule.ucListType);
    unsigned sum = 0;
    if (rule.ucProto != GAME_PROTO_UDP) sum += add_to_set(tcp, ip, IP_PROTO_TCP, 0);
    if (rule.ucProto != GAME_PROTO_TCP) sum += add_to_set(udp, ip, IP_PROTO_UDP, 0);
    return sum != 0 ? 1 : 0;
}

uint8_t write_net_port_to_ipset_v4(const ACC_CFG_INFO &cfg, const GAME_CFG_INFO &rule,
                                   uint32_t ip)
{
    if (!known_list(rule.ucListType)) return 1;
    const char *netport = acc_set_name(cfg, manage::PROTO_NETPORT, rule.ucListType);
    uint8_t ret = 0;
    const size_t n = rule.ucPortNum < ACC_GAME_PORT_NUM ? rule.ucPortNum : ACC_GAME_PORT_NUM;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t port = rule.usPorts[i];
        if (port == 0) continue;
        if (rule.ucProto == GAME_PROTO_ALL || rule.ucProto == GAME_PROTO_UDP)
            ret = add_to_set(netport, ip, IP_PROTO_UDP, port);
        if (rule.ucProto == GAME_PROTO_ALL || rule.ucProto == GAME_PROTO_TCP)
            ret = add_to_set(netport, ip, IP_PROTO_TCP, port);
    }
    return ret;
}

uint8_t proc_dns_answer_addr(const char *name, uint32_t ip)
{
    if (!name) return 0;
    // The epoch before the rules: work derived from a snapshot older than
    // a clear is then always recognised as stale.
    const uint64_t epoch = get_domain_epoch();
    const acc_rules_ptr rules = get_acc_rules();
    if (rules->cfg.ucIsConfigured != 1) return 0;
    GAME_CFG_INFO rule;
    if (find_dns_rule(*rules, name, &rule) != 0) return 0;
    const uint8_t ret = rule.ucPortNum == 0 ? write_net_to_ipset_v4(rules->cfg, rule, ip)
                                            : write_net_port_to_ipset_v4(rules->cfg, rule, ip);
    for (const DOWNLOAD_CFG_INFO &dl : *rules->downloads) {
        if (std::strcmp(dl.szDownloadDomain, name) != 0) continue;
        if (dl.ucType != DOWNLOAD_TYPE_CN2 && dl.ucType != DOWNLOAD_TYPE_CDN) continue;
        (void)post_download_job(DNS_DOWNLOAD_JOB{dl, ip, epoch});
    }
    return ret;
}

// ---- the queued work -----------------------------------------------------

dns_effect_post post_download_job(const DNS_DOWNLOAD_JOB &job)
{
    effect_queue &q = queue();
    uint64_t report = 0;
    bool no_thread = false;
    {
        std::lock_guard lk(q.mu);
        // Derived from rules that a clear removed: no worker is started
        // for it.
        if (job.ulEpoch != get_domain_epoch()) {
            ++q.dropped;
            return DNS_EFFECT_DROPPED;
        }
        for (size_t i = 0; i < q.count; ++i) {
            if (same_job(q.ring[(q.head + i) % DNS_EFFECT_QUEUE_MAX], job)) {
                ++q.coalesced;
                return DNS_EFFECT_COALESCED;
            }
        }
        if (q.count < DNS_EFFECT_QUEUE_MAX && have_worker(q)) {
            q.ring[(q.head + q.count) % DNS_EFFECT_QUEUE_MAX] = job;
            ++q.count;
            ++q.accepted;
            q.cv.notify_one();
            return DNS_EFFECT_QUEUED;
        }
        no_thread = !q.running;
        ++q.dropped;
        ++q.drops_unlogged;
        const steady::time_point now = steady::now();
        if (!q.drop_logged ||
            now - q.last_drop_log >= std::chrono::milliseconds(DNS_EFFECT_DROP_LOG_MS)) {
            report = q.drops_unlogged;
            q.drops_unlogged = 0;
            q.drop_logged = true;
            q.last_drop_log = now;
        }
    }
    if (report != 0) {
        if (no_thread)
            LOG_E("[dns] create download worker pthread failed, %llu download jobs dropped "
                  "(last %s:%u).",
                  static_cast<unsigned long long>(report), job.dl.szDownloadDomain,
                  static_cast<unsigned>(job.dl.usDownloadPort));
        else
            LOG_W("[dns] download work queue full, %llu download jobs dropped (last %s:%u).",
                  static_cast<unsigned long long>(report), job.dl.szDownloadDomain,
                  static_cast<unsigned>(job.dl.usDownloadPort));
    }
    return DNS_EFFECT_DROPPED;
}

uint8_t run_download_job(const DNS_DOWNLOAD_JOB &job)
{
    const DOWNLOAD_CFG_INFO &dl = job.dl;
    if (job.ulEpoch != get_domain_epoch()) {
        LOG_D("[dns] download %s:%u of a cleared configuration dropped.", dl.szDownloadDomain,
              static_cast<unsigned>(dl.usDownloadPort));
        return 1;
    }
    uint32_t acc_ip = 0;
    if (name_to_addr(dl.szAccDomain, &acc_ip) != 0) {
        // Without the accelerating server's address the redirection
        // would send the device nowhere; keep the plain download.
        LOG_E("[dns] accelerate domain %s not resolved, download %s:%u skipped.", dl.szAccDomain,
              dl.szDownloadDomain, static_cast<unsigned>(dl.usDownloadPort));
        return 1;
    }
    if (dl.ucType == DOWNLOAD_TYPE_CN2)
        return add_download_cn2_cfg_in(
            job.ulEpoch, DOWNLOAD_CN2_CFG{job.uiDownloadIp, dl.usDownloadPort, acc_ip, dl.usAccPort},
            nullptr);
    DOWNLOAD_CDN_CFG v = {};
    acc_strlcpy(v.szDownloadDomain, dl.szDownloadDomain, sizeof(v.szDownloadDomain));
    acc_strlcpy(v.szAccDomain, dl.szAccDomain, sizeof(v.szAccDomain));
    v.uiDownloadIp = job.uiDownloadIp;
    v.usDownloadPort = dl.usDownloadPort;
    v.uiAccIp = acc_ip;
    v.usAccPort = dl.usAccPort;
    bool inserted = false;
    if (store_download_cdn_cfg_in(job.ulEpoch, v, &inserted) != 0) return 1;
    // A clear between the entry and its rule: the session that wanted the
    // rule is over.
    if (inserted && job.ulEpoch == get_domain_epoch())
        install_cdn_redirect(job.uiDownloadIp, dl.usDownloadPort);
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
    bool inserted = false;
    (void)store_download_cdn_cfg(v, &inserted);
    if (inserted) install_cdn_redirect(dl_ip, dl_port);
    return 0;
}

uint8_t name_to_addr(const char *name, uint32_t *addr)
{
    if (!name || !addr) return 1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *raw = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &raw);
    addrinfo_ptr res(raw);
    if (rc != 0) {
        LOG_E("error %d: %s\n", rc, gai_strerror(rc));
        return 1;
    }
    uint8_t ret = 1;
    if (res && res->ai_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
        *addr = ntohl(sin->sin_addr.s_addr);
        char buf[INET_ADDRSTRLEN];
        LOG_D("domain: %s, ip: %s", name, ipv4_text(*addr, buf));
        ret = 0;
    }
    return ret;
}

// ---- the worker -------------------------------------------------------------

namespace {

void stop_queue(effect_queue &q, bool wait_always)
{
    std::lock_guard sg(q.stop_mu);
    size_t dropped;
    bool busy = false;
    {
        std::unique_lock lk(q.mu);
        if (!q.running) return;
        dropped = q.count;
        q.discarded += q.count;
        q.count = 0;
        q.head = 0;
        q.retire = true;
        q.cv.notify_all();
        // Ended; or past the job it was in, with work posted since (a post
        // ends the retirement): that work is the next session's.
        const uint64_t in_flight = q.taken;
        const auto ended = [&] { return q.exited || (q.done >= in_flight && !q.retire); };
        if (wait_always)
            q.cv_exit.wait(lk, ended);
        else
            busy = !q.cv_exit.wait_for(lk, std::chrono::milliseconds(DNS_EFFECT_STOP_WAIT_MS),
                                       ended);
        reap_worker(q);
    }
    if (dropped != 0) LOG_I("[dns] download worker stopped, %zu queued jobs dropped.", dropped);
    // Joined by the next post, stop or the exit.
    if (busy) LOG_W("[dns] download worker still busy with one job, it ends after it.");
}

}  // namespace

void stop_dns_effects()
{
    stop_queue(queue(), false);
}

DNS_EFFECT_STATS get_dns_effect_stats()
{
    effect_queue &q = queue();
    std::lock_guard lk(q.mu);
    return DNS_EFFECT_STATS{q.running && !q.exited, q.count,   q.accepted, q.done,
                            q.discarded,            q.dropped, q.coalesced};
}
