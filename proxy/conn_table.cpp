#include "proxy/conn_table.h"

#include "common/elog.h"
#include "common/socket_info.h"
#include "proxy/link_log.h"
#include "proxy/proxy_context.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <new>

namespace {

// Byte-wise ordering of packed keys.
template <typename T>
struct bytes_less {
    bool operator()(const T &a, const T &b) const noexcept
    {
        return memcmp(&a, &b, sizeof(T)) < 0;
    }
};

using tcp_map = std::map<int, std::shared_ptr<TCP_CONNTRACK_INFO>>;
using udp_four_map =
    std::map<IP_FOUR_TUPLE, std::shared_ptr<UDP_FOUR_TUPLE_INFO>, bytes_less<IP_FOUR_TUPLE>>;
using udp_rsp_map = std::map<int, std::shared_ptr<UDP_TWO_TUPLE_INFO>>;
using udp_two_map =
    std::map<IP_TWO_TUPLE, std::shared_ptr<UDP_TWO_TUPLE_INFO>, bytes_less<IP_TWO_TUPLE>>;

// The five tables; null until init_conntrack_tables has created them.
struct conntrack_tables {
    std::unique_ptr<tcp_map> tcp_req;
    std::unique_ptr<tcp_map> tcp_rsp;
    std::unique_ptr<udp_four_map> udp_req;
    std::unique_ptr<udp_rsp_map> udp_rsp;
    std::unique_ptr<udp_two_map> udp_two;
};
conntrack_tables g_tables;

pthread_mutex_t g_tcp_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_udp_lock = PTHREAD_MUTEX_INITIALIZER;

class lock_guard {
public:
    explicit lock_guard(pthread_mutex_t *m) noexcept : m_(m) { pthread_mutex_lock(m_); }
    ~lock_guard() { pthread_mutex_unlock(m_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

private:
    pthread_mutex_t *m_;
};

// A flow silent for longer than this many seconds is released by the sweep.
constexpr uint64_t kUdpIdleMax = 29;

std::atomic<uint32_t> g_udp_per_dev{UDP_FLOWS_PER_DEV_DEFAULT};
std::atomic<uint32_t> g_udp_per_source{UDP_SENDERS_PER_FLOW_DEFAULT};
std::atomic<uint32_t> g_udp_unanswered_s{UDP_UNANSWERED_TIMEOUT_DEFAULT_S};
// Flows per client address, UDP lock held.
std::map<uint32_t, uint32_t> g_udp_dev_flows;

// Evictions since the last log line; UDP lock held.
struct evict_log {
    uint64_t last = 0;
    unsigned flows = 0;
    unsigned refused = 0;
};
evict_log g_evict_log;
constexpr uint64_t kEvictLogPeriodS = 10;

void note_eviction(bool refused)
{
    ++(refused ? g_evict_log.refused : g_evict_log.flows);
    const uint64_t now = conntrack_now();
    if (g_evict_log.last != 0 && now < g_evict_log.last + kEvictLogPeriodS) return;
    LOG_W("[udp] flow caps reached (%u per device, %u senders per source): %u unanswered flows "
          "evicted, %u senders refused.",
          g_udp_per_dev.load(), g_udp_per_source.load(), g_evict_log.flows, g_evict_log.refused);
    g_evict_log = evict_log{now, 0, 0};
}

bool answered(const UDP_FOUR_TUPLE_INFO &r)
{
    return r.uiFromClient.load(std::memory_order_relaxed) > 0 &&
           r.uiToClient.load(std::memory_order_relaxed) > 0;
}

uint64_t wall_clock() { return static_cast<uint64_t>(time(nullptr)); }
std::atomic<conntrack_clock_fn> g_clock{wall_clock};

// The release messages name the public operation that asked for them.
#define LOG_D_IN(func, ...) log_emit(ELOG_LVL_DEBUG, "", __FILE__, (func), __LINE__, __VA_ARGS__)

template <typename M>
int map_size(const std::unique_ptr<M> &m)
{
    return m ? static_cast<int>(m->size()) : 0;
}

void unregister(int ep_fd, int fd)
{
    if (ep_fd > 0 && fd > 0) (void)epoll_ctl_event(ep_fd, fd, 0, EVENT_OP_DEL);
}

// Both TCP releases, TCP lock held. by_client: the key is the client
// socket (request table first), else the remote socket.
void release_tcp(int fd, bool by_client, const char *func)
{
    tcp_map *first = by_client ? g_tables.tcp_req.get() : g_tables.tcp_rsp.get();
    tcp_map *second = by_client ? g_tables.tcp_rsp.get() : g_tables.tcp_req.get();
    if (!first) return;
    auto it = first->find(fd);
    if (it == first->end()) return;
    std::shared_ptr<TCP_CONNTRACK_INFO> rec = std::move(it->second);
    first->erase(it);

    int other = by_client ? rec->zTcpProxyFd.get() : rec->zTcpReqFd.get();
    auto jt = second ? second->find(other) : tcp_map::iterator{};
    if (!second || jt == second->end() || jt->second != rec) {
        if (by_client) TLOG_D_IN(func, rec->uiLinkId, "not find zTcpRspFd\n");
        else TLOG_D_IN(func, rec->uiLinkId, "not find zTcpReqFd\n");
    } else {
        second->erase(jt);
    }

    destroy_tcp_resource(rec.get());
    const uint32_t id = rec->uiLinkId;
    if (by_client) {
        TLOG_D_IN(func, id,
                  "[tcp] request free memory : 0x%lx, zTcpReqFd : %d, zTcpProxyFd : %d.",
                  reinterpret_cast<unsigned long>(rec.get()), rec->zTcpReqFd.get(),
                  rec->zTcpProxyFd.get());
    } else {
        TLOG_D_IN(func, id,
                  "[tcp] passivity free memory : 0x%lx, zTcpReqFd : %d, zTcpProxyFd : %d.",
                  reinterpret_cast<unsigned long>(rec.get()), rec->zTcpReqFd.get(),
                  rec->zTcpProxyFd.get());
    }
    rec.reset();
    if (by_client)
        TLOG_D_IN(func, id,
                  "[tcp] request conntrack list size : %d, response conntrack list size : %d.",
                  map_size(g_tables.tcp_req), map_size(g_tables.tcp_rsp));
    else
        TLOG_D_IN(func, id,
                  "[tcp] passivity free resource, request list size : %d, response list size : %d.",
                  map_size(g_tables.tcp_req), map_size(g_tables.tcp_rsp));
}

// Takes a two-tuple record's request socket out of the UDP response
// instance; the socket closes with the record.
void retire_two_tuple(UDP_TWO_TUPLE_INFO &two)
{
    unregister(g_proxy_ctx.zUdpRspEvFd, two.zUdpReqFd.get());
    two.bReleased = true;
}

// Release of one UDP flow, UDP lock held.
void release_udp_flow(const IP_FOUR_TUPLE &key, const char *func)
{
    if (!g_tables.udp_req) return;
    auto it = g_tables.udp_req->find(key);
    if (it == g_tables.udp_req->end()) return;
    std::shared_ptr<UDP_FOUR_TUPLE_INFO> rec = it->second;

    if (g_tables.udp_two) {
        IP_TWO_TUPLE tk{rec->uiSrcIp, rec->usSrcPort};
        auto tt = g_tables.udp_two->find(tk);
        // A flow only ever gives back a use of its own source record.
        if (tt != g_tables.udp_two->end() && (!rec->pTwoTuple || tt->second == rec->pTwoTuple)) {
            std::shared_ptr<UDP_TWO_TUPLE_INFO> two = tt->second;
            if (two->usUseFdNum <= 1) {
                LOG_D_IN(func, "[udp] free two tuple memory address : 0x%lx, zUdpReqFd : %d.",
                         reinterpret_cast<unsigned long>(two.get()), two->zUdpReqFd.get());
                retire_two_tuple(*two);
                g_tables.udp_two->erase(tt);
                auto rt = g_tables.udp_rsp ? g_tables.udp_rsp->find(two->zUdpReqFd.get())
                                           : udp_rsp_map::iterator{};
                if (!g_tables.udp_rsp || rt == g_tables.udp_rsp->end() || rt->second != two)
                    LOG_D_IN(func, "map not find the key.");
                else
                    g_tables.udp_rsp->erase(rt);
            } else {
                --two->usUseFdNum;
                LOG_D_IN(func,
                         "[udp] two tuple memory address : 0x%lx, zUdpReqFd : %d, useReqFdNum : %d.",
                         reinterpret_cast<unsigned long>(two.get()), two->zUdpReqFd.get(),
                         static_cast<int>(two->usUseFdNum.load()));
            }
        }
    }

    g_tables.udp_req->erase(it);
    if (auto dc = g_udp_dev_flows.find(rec->uiSrcIp); dc != g_udp_dev_flows.end()) {
        if (dc->second <= 1)
            g_udp_dev_flows.erase(dc);
        else
            --dc->second;
    }
    rec->bReleased = true;
    LOG_D_IN(func, "[udp] free four tuple memory address : 0x%lx, zUdpReqFd : %d, zUdpRspFd : %d.",
             reinterpret_cast<unsigned long>(rec.get()), rec->zUdpReqFd, rec->zUdpRspFd.get());
    rec.reset();
    LOG_D_IN(func, "[udp] request list size : %d, response list size : %d, udp two tuple size : %d.",
             map_size(g_tables.udp_req), map_size(g_tables.udp_rsp), map_size(g_tables.udp_two));
}

// Gives back one use of a two-tuple record, UDP lock held.
void release_two_tuple(const IP_TWO_TUPLE &key, const char *func)
{
    if (!g_tables.udp_two) return;
    auto it = g_tables.udp_two->find(key);
    if (it == g_tables.udp_two->end()) return;
    UDP_TWO_TUPLE_INFO &two = *it->second;
    if (two.usUseFdNum <= 1) {
        char ip[16];
        LOG_D_IN(func, "[udp] udp two tuple -> %s:%u.", ip_to_str(two.uiSrcIp, ip),
                 static_cast<unsigned>(ntohs(two.usSrcPort)));
        retire_two_tuple(two);
        g_tables.udp_two->erase(it);
    } else {
        --two.usUseFdNum;
    }
}

bool type_ok(uint8_t type, const void *key)
{
    if (!key || type > CONNTRACK_TYPE_END) {
        LOG_E("the argument is error!");
        return false;
    }
    return true;
}

pthread_mutex_t *lock_of(uint8_t type)
{
    return type <= CONNTRACK_TCP_RSP ? &g_tcp_lock : &g_udp_lock;
}

}  // namespace

uint64_t conntrack_now() { return g_clock.load()(); }

void set_conntrack_clock(conntrack_clock_fn fn) { g_clock = fn ? fn : wall_clock; }

uint8_t conntrack_lock_init()
{
    for (pthread_mutex_t *m : {&g_tcp_lock, &g_udp_lock}) {
        int rc = pthread_mutex_init(m, nullptr);
        if (rc != 0) {
            LOG_E("%s.", strerror(rc));
            return 1;
        }
    }
    return 0;
}

void conntrack_lock_destroy()
{
    for (pthread_mutex_t *m : {&g_tcp_lock, &g_udp_lock}) {
        int rc = pthread_mutex_destroy(m);
        if (rc != 0) LOG_E("%s.", strerror(rc));
    }
}

uint8_t init_conntrack_tables()
{
    if (!(g_tables.tcp_req = std::unique_ptr<tcp_map>(new (std::nothrow) tcp_map))) {
        LOG_E("tcp req map create faild.");
        return 1;
    }
    if (!(g_tables.tcp_rsp = std::unique_ptr<tcp_map>(new (std::nothrow) tcp_map))) {
        LOG_E("tcp rsp map create faild.");
        return 1;
    }
    if (!(g_tables.udp_req = std::unique_ptr<udp_four_map>(new (std::nothrow) udp_four_map))) {
        LOG_E("udp req cfg map create faild.");
        return 1;
    }
    if (!(g_tables.udp_rsp = std::unique_ptr<udp_rsp_map>(new (std::nothrow) udp_rsp_map))) {
        LOG_E("udp rsp map create faild.");
        return 1;
    }
    if (!(g_tables.udp_two = std::unique_ptr<udp_two_map>(new (std::nothrow) udp_two_map))) {
        LOG_E("udp mark map create faild.");
        return 1;
    }
    return 0;
}

void destroy_conntrack_tables()
{
    release_all_conntrack_info();
    {
        lock_guard g(&g_tcp_lock);
        g_tables.tcp_req.reset();
        g_tables.tcp_rsp.reset();
    }
    lock_guard g(&g_udp_lock);
    g_tables.udp_req.reset();
    g_tables.udp_rsp.reset();
    g_tables.udp_two.reset();
    g_udp_dev_flows.clear();
}

uint8_t add_connntrack_info(uint8_t type, const void *key, const conntrack_ref &rec)
{
    if (!type_ok(type, key)) return 1;
    if (type == CONNTRACK_TYPE_END) return 1;
    bool kind_ok = (type <= CONNTRACK_TCP_RSP && rec.tcp) ||
                   (type == CONNTRACK_UDP_REQ && rec.four) ||
                   (type >= CONNTRACK_UDP_RSP && type <= CONNTRACK_UDP_TWO_TUPLE && rec.two);
    if (!kind_ok) {
        LOG_E("the argument is error!");
        return 1;
    }
    lock_guard g(lock_of(type));
    switch (type) {
    case CONNTRACK_TCP_REQ:
    case CONNTRACK_TCP_RSP: {
        tcp_map *m = type == CONNTRACK_TCP_REQ ? g_tables.tcp_req.get() : g_tables.tcp_rsp.get();
        if (!m) return 1;
        m->try_emplace(*static_cast<const int *>(key), rec.tcp);
        return 0;
    }
    case CONNTRACK_UDP_REQ:
        if (!g_tables.udp_req) return 1;
        if (g_tables.udp_req->try_emplace(*static_cast<const IP_FOUR_TUPLE *>(key), rec.four)
                .second)
            ++g_udp_dev_flows[rec.four->uiSrcIp];
        return 0;
    case CONNTRACK_UDP_RSP:
        if (!g_tables.udp_rsp) return 1;
        g_tables.udp_rsp->try_emplace(*static_cast<const int *>(key), rec.two);
        return 0;
    default:
        if (!g_tables.udp_two) return 1;
        g_tables.udp_two->try_emplace(*static_cast<const IP_TWO_TUPLE *>(key), rec.two);
        return 0;
    }
}

conntrack_ref find_conntrack_info(uint8_t type, const void *key)
{
    if (!type_ok(type, key) || type == CONNTRACK_TYPE_END) return {};
    lock_guard g(lock_of(type));
    auto lookup = [](const auto &m, const auto &k) -> conntrack_ref {
        if (!m) return {};
        auto it = m->find(k);
        if (it == m->end()) return {};
        return conntrack_ref(it->second);
    };
    switch (type) {
    case CONNTRACK_TCP_REQ: return lookup(g_tables.tcp_req, *static_cast<const int *>(key));
    case CONNTRACK_TCP_RSP: return lookup(g_tables.tcp_rsp, *static_cast<const int *>(key));
    case CONNTRACK_UDP_REQ:
        return lookup(g_tables.udp_req, *static_cast<const IP_FOUR_TUPLE *>(key));
    case CONNTRACK_UDP_RSP: return lookup(g_tables.udp_rsp, *static_cast<const int *>(key));
    default: return lookup(g_tables.udp_two, *static_cast<const IP_TWO_TUPLE *>(key));
    }
}

uint8_t del_conntrack_info(uint8_t type, const void *key)
{
    if (!type_ok(type, key)) return 1;
    switch (type) {
    case CONNTRACK_TCP_REQ: {
        lock_guard g(&g_tcp_lock);
        release_tcp(*static_cast<const int *>(key), true, "free_tcp_conntrack_info");
        break;
    }
    case CONNTRACK_TCP_RSP: {
        lock_guard g(&g_tcp_lock);
        release_tcp(*static_cast<const int *>(key), false, "free_tcp_conntrack_pasv");
        break;
    }
    case CONNTRACK_UDP_REQ: {
        lock_guard g(&g_udp_lock);
        release_udp_flow(*static_cast<const IP_FOUR_TUPLE *>(key), "free_udp_conntrack_info");
        break;
    }
    case CONNTRACK_UDP_TWO_TUPLE: {
        lock_guard g(&g_udp_lock);
        release_two_tuple(*static_cast<const IP_TWO_TUPLE *>(key), "free_udp_two_tuple_info");
        break;
    }
    default: break;
    }
    return 0;
}

namespace {

// The least recently used flow of client address ip that got no answer
// (with two, only those of that source the client never sent on), UDP
// lock held; with any, the least recently used one of all when every
// flow was answered. The table is ordered by client address first.
udp_four_map::iterator eviction_victim(uint32_t ip, const UDP_TWO_TUPLE_INFO *two, bool any)
{
    const auto end = g_tables.udp_req->end();
    IP_FOUR_TUPLE lo{};
    lo.uiSrcIp = ip;
    auto best = end, oldest = end;
    for (auto it = g_tables.udp_req->lower_bound(lo); it != end && it->first.uiSrcIp == ip; ++it) {
        const UDP_FOUR_TUPLE_INFO &r = *it->second;
        if (oldest == end || r.ulStartTime < oldest->second->ulStartTime) oldest = it;
        if (two ? (r.pTwoTuple.get() != two || r.uiFromClient.load() > 0) : answered(r)) continue;
        if (best == end || r.ulStartTime < best->second->ulStartTime) best = it;
    }
    return best != end || !any ? best : oldest;
}

uint32_t dev_flows(uint32_t ip)
{
    auto it = g_udp_dev_flows.find(ip);
    return it == g_udp_dev_flows.end() ? 0 : it->second;
}

}  // namespace

void set_udp_flow_limits(uint32_t per_dev, uint32_t per_source, uint32_t unanswered_s)
{
    g_udp_per_dev = per_dev > 0 ? per_dev : UDP_FLOWS_PER_DEV_DEFAULT;
    // A source keeps room for the flow its client sent on and one sender.
    g_udp_per_source = per_source >= 2 ? per_source : 2;
    g_udp_unanswered_s = unanswered_s > 0 ? unanswered_s : UDP_UNANSWERED_TIMEOUT_DEFAULT_S;
}

uint32_t udp_unanswered_timeout_s() { return g_udp_unanswered_s.load(); }

uint32_t udp_flows_per_device() { return g_udp_per_dev.load(); }

bool udp_sender_room(const UDP_TWO_TUPLE_INFO &two)
{
    lock_guard g(&g_udp_lock);
    if (!g_tables.udp_req) return false;
    if (two.usUseFdNum < g_udp_per_source && dev_flows(two.uiSrcIp) < g_udp_per_dev) return true;
    const bool ok = eviction_victim(two.uiSrcIp, two.usUseFdNum < g_udp_per_source ? nullptr : &two,
                                    false) != g_tables.udp_req->end();
    if (!ok) note_eviction(true);
    return ok;
}

uint8_t add_udp_flow(const IP_FOUR_TUPLE &key, const std::shared_ptr<UDP_FOUR_TUPLE_INFO> &rec,
                     const std::shared_ptr<UDP_TWO_TUPLE_INFO> &two, bool two_is_new,
                     bool set_last, std::shared_ptr<UDP_FOUR_TUPLE_INFO> *existing)
{
    if (!rec || !two) {
        LOG_E("the argument is error!");
        return 1;
    }
    lock_guard g(&g_udp_lock);
    if (!g_tables.udp_req || !g_tables.udp_two || !g_tables.udp_rsp) return 1;
    if (auto it = g_tables.udp_req->find(key); it != g_tables.udp_req->end()) {
        if (existing) *existing = it->second;
        return UDP_FLOW_ADD_EXISTS;
    }
    // A flow of the client itself (set_last) may take the place of an
    // answered one; a sender the client never sent to may not.
    if (!set_last && !two_is_new && two->usUseFdNum >= g_udp_per_source) {
        auto v = eviction_victim(key.uiSrcIp, two.get(), false);
        if (v == g_tables.udp_req->end()) {
            note_eviction(true);
            return UDP_FLOW_ADD_FULL;
        }
        const IP_FOUR_TUPLE vk = v->first;
        release_udp_flow(vk, __func__);
        note_eviction(false);
    }
    while (dev_flows(key.uiSrcIp) >= g_udp_per_dev) {
        auto v = eviction_victim(key.uiSrcIp, nullptr, set_last);
        if (v == g_tables.udp_req->end()) {
            note_eviction(true);
            return UDP_FLOW_ADD_FULL;
        }
        const IP_FOUR_TUPLE vk = v->first;
        release_udp_flow(vk, __func__);
        note_eviction(false);
    }
    const IP_TWO_TUPLE tk{two->uiSrcIp, two->usSrcPort};
    if (two_is_new) {
        auto [tt, fresh] = g_tables.udp_two->try_emplace(tk, two);
        if (!fresh) return UDP_FLOW_ADD_GONE;  // the source has another record
        if (!g_tables.udp_rsp->try_emplace(two->zUdpReqFd.get(), two).second) {
            g_tables.udp_two->erase(tt);
            return UDP_FLOW_ADD_GONE;
        }
        two->usUseFdNum = 1;
    } else {
        auto tt = g_tables.udp_two->find(tk);
        if (two->bReleased || tt == g_tables.udp_two->end() || tt->second != two)
            return UDP_FLOW_ADD_GONE;
        ++two->usUseFdNum;
    }
    if (set_last) {
        two->uiLastDstIp = key.uiDstIp;
        two->usLastDstPort = key.usDstPort;
    }
    g_tables.udp_req->emplace(key, rec);
    ++g_udp_dev_flows[key.uiSrcIp];
    return 0;
}

conntrack_ref find_udp_query_flow(const IP_FOUR_TUPLE &key, bool dns)
{
    lock_guard g(&g_udp_lock);
    if (!g_tables.udp_req) return {};
    auto it = g_tables.udp_req->find(key);
    if (it == g_tables.udp_req->end()) return {};
    if (dns && it->second->usDnsPending < UINT16_MAX) ++it->second->usDnsPending;
    return conntrack_ref(it->second);
}

void end_udp_dns_exchange(const IP_FOUR_TUPLE &key, const UDP_FOUR_TUPLE_INFO *rec)
{
    lock_guard g(&g_udp_lock);
    if (!g_tables.udp_req || !rec) return;
    auto it = g_tables.udp_req->find(key);
    if (it == g_tables.udp_req->end() || it->second.get() != rec) return;
    if (it->second->usDnsPending > 0) --it->second->usDnsPending;
    if (it->second->usDnsPending == 0) release_udp_flow(key, "free_udp_conntrack_info");
}

uint8_t retire_udp_source(int req_fd)
{
    lock_guard g(&g_udp_lock);
    if (!g_tables.udp_rsp || !g_tables.udp_req) return 1;
    auto rt = g_tables.udp_rsp->find(req_fd);
    if (rt == g_tables.udp_rsp->end()) return 1;
    std::shared_ptr<UDP_TWO_TUPLE_INFO> two = rt->second;
    for (auto it = g_tables.udp_req->begin(); it != g_tables.udp_req->end();) {
        auto cur = it++;
        if (cur->second->pTwoTuple != two) continue;
        const IP_FOUR_TUPLE key = cur->first;
        release_udp_flow(key, __func__);
    }
    // A use count that did not match its flows must not keep it listed.
    if (!two->bReleased) {
        retire_two_tuple(*two);
        IP_TWO_TUPLE tk{two->uiSrcIp, two->usSrcPort};
        if (auto tt = g_tables.udp_two->find(tk); tt != g_tables.udp_two->end() && tt->second == two)
            g_tables.udp_two->erase(tt);
    }
    if (auto rt2 = g_tables.udp_rsp->find(req_fd);
        rt2 != g_tables.udp_rsp->end() && rt2->second == two)
        g_tables.udp_rsp->erase(rt2);
    return 0;
}

void free_udp_conntrack_info_timeout()
{
    lock_guard g(&g_udp_lock);
    if (!g_tables.udp_req) return;
    const uint64_t now = conntrack_now();
    for (auto it = g_tables.udp_req->begin(); it != g_tables.udp_req->end();) {
        auto cur = it++;
        uint64_t last = cur->second->ulStartTime;
        const IP_FOUR_TUPLE key = cur->first;  // the release erases the node
        const UDP_FOUR_TUPLE_INFO &r = *cur->second;
        // A query sent again from the same port is no answer either.
        const bool unanswered =
            !answered(r) && (r.uiFromClient.load() <= 1 || r.usDnsPending > 0);
        const uint64_t max_idle = unanswered ? g_udp_unanswered_s.load() : kUdpIdleMax + 1;
        if (now > last && now - last >= max_idle) release_udp_flow(key, __func__);
    }
}

void destroy_tcp_resource(TCP_CONNTRACK_INFO *rec)
{
    if (!rec) return;
    const PROXY_CONTEXT &c = g_proxy_ctx;
    // A socket can sit on more than one instance (output interest while a
    // pending chunk waits, connect completion), so all are cleared.
    if (int fd = rec->zTcpReqFd.get(); fd > 0) {
        unregister(c.zTcpReqEvFd, fd);
        unregister(c.zTcpRspEvFd, fd);
        shutdown(fd, SHUT_RDWR);
    }
    if (int fd = rec->zTcpProxyFd.get(); fd > 0) {
        unregister(c.zTcpRspEvFd, fd);
        unregister(c.zTcpConEvFd, fd);
        unregister(c.zTcpReqEvFd, fd);
        shutdown(fd, SHUT_RDWR);
    }
    rec->bReleased = true;
}

tcp_tables_guard::tcp_tables_guard() { pthread_mutex_lock(&g_tcp_lock); }
tcp_tables_guard::~tcp_tables_guard() { pthread_mutex_unlock(&g_tcp_lock); }

void release_all_conntrack_info()
{
    {
        lock_guard g(&g_tcp_lock);
        if (g_tables.tcp_req)
            for (auto &[fd, rec] : *g_tables.tcp_req) destroy_tcp_resource(rec.get());
        if (g_tables.tcp_rsp)
            for (auto &[fd, rec] : *g_tables.tcp_rsp) destroy_tcp_resource(rec.get());
        if (g_tables.tcp_req) g_tables.tcp_req->clear();
        if (g_tables.tcp_rsp) g_tables.tcp_rsp->clear();
    }
    lock_guard g(&g_udp_lock);
    if (g_tables.udp_req) {
        for (auto &[key, rec] : *g_tables.udp_req) rec->bReleased = true;
        g_tables.udp_req->clear();
    }
    g_udp_dev_flows.clear();
    if (g_tables.udp_rsp) {
        for (auto &[fd, two] : *g_tables.udp_rsp) retire_two_tuple(*two);
        g_tables.udp_rsp->clear();
    }
    if (g_tables.udp_two) {
        for (auto &[key, two] : *g_tables.udp_two) retire_two_tuple(*two);
        g_tables.udp_two->clear();
    }
}

size_t get_conntrack_size(uint8_t type)
{
    if (type >= CONNTRACK_TYPE_END) return 0;
    lock_guard g(lock_of(type));
    switch (type) {
    case CONNTRACK_TCP_REQ: return map_size(g_tables.tcp_req);
    case CONNTRACK_TCP_RSP: return map_size(g_tables.tcp_rsp);
    case CONNTRACK_UDP_REQ: return map_size(g_tables.udp_req);
    case CONNTRACK_UDP_RSP: return map_size(g_tables.udp_rsp);
    default: return map_size(g_tables.udp_two);
    }
}

void walk_tcp_conntrack(const std::function<void(int, const TCP_CONNTRACK_INFO &)> &fn)
{
    lock_guard g(&g_tcp_lock);
    if (!g_tables.tcp_req) return;
    for (const auto &[fd, rec] : *g_tables.tcp_req) fn(fd, *rec);
}

void walk_udp_four_tuple(
    const std::function<void(const IP_FOUR_TUPLE &, const UDP_FOUR_TUPLE_INFO &)> &fn)
{
    lock_guard g(&g_udp_lock);
    if (!g_tables.udp_req) return;
    for (const auto &[key, rec] : *g_tables.udp_req) fn(key, *rec);
}

void walk_udp_two_tuple(
    const std::function<void(const IP_TWO_TUPLE &, const UDP_TWO_TUPLE_INFO &)> &fn)
{
    lock_guard g(&g_udp_lock);
    if (!g_tables.udp_two) return;
    for (const auto &[key, rec] : *g_tables.udp_two) fn(key, *rec);
}
