#include "ctrl/capture.h"

#include "common/elog.h"
#include "common/strutil.h"
#include "ctrl/sys_helpers.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr size_t kEthHeaderLen = 14;
constexpr size_t kIpv4MinFrame = 34;   // Ethernet + IPv4 header
constexpr size_t kIpv6MinFrame = 54;   // Ethernet + IPv6 header
constexpr size_t kIpv4HeaderLen = 20;
constexpr size_t kIpv6HeaderLen = 40;
constexpr size_t kIpv6MinSize = 8;
constexpr size_t kTcpHeaderLen = 20;
constexpr size_t kUdpHeaderLen = 8;
constexpr uint16_t kEtherArp = 0x0806;
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86DD;
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kDhcpClientPort = 68;
constexpr uint8_t kTcpFin = 0x01, kTcpAck = 0x10;

std::atomic<uint32_t> g_flow_id{0};

// Guards a running workflow's stop flag and handle swaps against
// break_pcap_loop from another thread; the wait before a reopen sleeps
// on g_capture_wake.
std::mutex g_capture_mutex;
// never destroyed: a capture thread may wait on it while the process ends
std::condition_variable &g_capture_wake = *new std::condition_variable;

pcap_t *open_live(const char *name, char *errbuf)
{
    return pcap_open_live(name, CAPTURE_SNAPLEN, 1, CAPTURE_TIMEOUT_MS, errbuf);
}

// Waits with back-off until the interface opens again and swaps the new
// handle in. false when the loop was broken meanwhile.
bool reopen_live(ndpi_workflow *wf)
{
    for (uint32_t attempt = 0;; ++attempt) {
        {
            std::unique_lock lock(g_capture_mutex);
            auto wait = std::chrono::milliseconds(
                backoff_delay_ms(attempt, CAPTURE_REOPEN_FIRST_MS, CAPTURE_REOPEN_MAX_MS));
            if (g_capture_wake.wait_for(lock, wait, [wf] { return wf->stop; })) return false;
        }
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        pcap_t *handle = open_live(wf->source, errbuf);
        if (!handle) continue;
        pcap_t *old;
        {
            std::lock_guard lock(g_capture_mutex);
            if (wf->stop) {
                pcap_close(handle);
                return false;
            }
            old = wf->pcap_handle;
            wf->pcap_handle = handle;
        }
        pcap_close(old);
        ++wf->reopens;
        LOG_I("capture on %s is back after %u attempts.", wf->source, attempt + 1);
        return true;
    }
}

uint16_t load_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

int compare_addr(const flow_addr &a, const flow_addr &b, uint32_t ip_version)
{
    return ip_version == 0 ? memcmp(&a.v4, &b.v4, 4) : memcmp(a.v6, b.v6, 16);
}

// Tree order: hash, protocol, version, then addresses and ports. The MAC
// addresses are not part of a flow's identity.
int flow_compare(const void *x, const void *y)
{
    auto *a = static_cast<const ndpi_flow_info *>(x);
    auto *b = static_cast<const ndpi_flow_info *>(y);
    if (a->hashval != b->hashval) return a->hashval < b->hashval ? -1 : 1;
    if (a->protocol != b->protocol) return a->protocol < b->protocol ? -1 : 1;
    if (a->ip_version != b->ip_version) return a->ip_version < b->ip_version ? -1 : 1;
    if (int c = compare_addr(a->src_ip, b->src_ip, a->ip_version)) return c;
    if (int c = compare_addr(a->dst_ip, b->dst_ip, a->ip_version)) return c;
    if (a->src_port != b->src_port) return a->src_port < b->src_port ? -1 : 1;
    if (a->dst_port != b->dst_port) return a->dst_port < b->dst_port ? -1 : 1;
    return 0;
}

void free_flow(void *p)
{
    auto *flow = static_cast<ndpi_flow_info *>(p);
    if (!flow) return;
    if (flow->ndpi_flow) ndpi_free_flow(flow->ndpi_flow);
    free(flow->dhcp);
    free(flow);
}

// Direction-independent, so a reply lands in the same bucket. nDPI's own
// flow hash needs a buffer larger than the 8 bytes kept here and would
// always fail into this sum.
uint64_t flow_hash(const ndpi_flow_info &k)
{
    uint64_t h;
    if (k.ip_version == 0)
        h = uint64_t{k.src_ip.v4} + k.dst_ip.v4;
    else
        h = k.src_ip.v6_half[0] + k.src_ip.v6_half[1] + k.dst_ip.v6_half[0] + k.dst_ip.v6_half[1];
    return h + k.protocol + k.src_port + k.dst_port;
}

void collect_idle(const void *node, ndpi_VISIT which, int /*depth*/, void *user)
{
    auto *wf = static_cast<ndpi_workflow *>(user);
    if (which != ndpi_preorder && which != ndpi_leaf) return;
    if (wf->num_idle_flows >= wf->max_idle_flows) return;
    auto *flow = *static_cast<ndpi_flow_info *const *>(node);
    bool closed = (flow->flags & (FLOW_FIN_ACK | FLOW_LAST_ACK)) == (FLOW_FIN_ACK | FLOW_LAST_ACK);
    if (closed || flow->last_seen + wf->flow_idle_ms < wf->last_time)
        wf->idle_flows[wf->num_idle_flows++] = flow;
}

void maybe_scan_idle(ndpi_workflow *wf)
{
    if (wf->last_idle_scan_time + IDLE_SCAN_PERIOD_MS < wf->last_time) scan_idle_flows(wf);
}

// Finds the flow of a packet or creates it. *reverse tells that the packet
// travels from the flow's destination to its source.
ndpi_flow_info *get_flow(ndpi_workflow *wf, const ndpi_flow_info &key, const uint8_t *eth)
{
    uint64_t bucket = key.hashval % wf->num_roots;
    void **root = &wf->ndpi_flows_root[bucket];
    if (void *hit = ndpi_tfind(&key, root, flow_compare)) return *static_cast<ndpi_flow_info **>(hit);
    ndpi_flow_info rev = key;
    rev.src_ip = key.dst_ip;
    rev.dst_ip = key.src_ip;
    rev.src_port = key.dst_port;
    rev.dst_port = key.src_port;
    if (void *hit = ndpi_tfind(&rev, root, flow_compare)) return *static_cast<ndpi_flow_info **>(hit);

    if (wf->flow_count >= wf->num_roots) {
        LOG_E("max flows to track reached: %llu, idle: %llu",
              static_cast<unsigned long long>(wf->num_roots),
              static_cast<unsigned long long>(wf->num_idle_flows));
        return nullptr;
    }
    auto *flow = static_cast<ndpi_flow_info *>(calloc(1, sizeof(ndpi_flow_info)));
    if (!flow) {
        LOG_E("Not enough memory for flow info");
        return nullptr;
    }
    *flow = key;
    flow->flow_id = g_flow_id.fetch_add(1, std::memory_order_relaxed);
    memcpy(flow->dst_mac, eth, 6);
    memcpy(flow->src_mac, eth + 6, 6);
    flow->ndpi_flow = static_cast<ndpi_flow_struct *>(ndpi_flow_malloc(SIZEOF_FLOW_STRUCT));
    if (!flow->ndpi_flow) {
        LOG_E("Not enough memory for flow struct");
        free(flow);
        return nullptr;
    }
    memset(flow->ndpi_flow, 0, SIZEOF_FLOW_STRUCT);
    if (!ndpi_tsearch(flow, root, flow_compare)) {
        free_flow(flow);
        return nullptr;
    }
    ++wf->flow_count;
    return flow;
}

// The client DHCP message of a UDP packet on the DHCP ports, if any.
void take_dhcp(ndpi_flow_info *flow, const uint8_t *udp, size_t l4_len, const uint8_t *eth)
{
    uint16_t sport = load_be16(udp), dport = load_be16(udp + 2);
    bool dhcp_ports = (sport == kDhcpClientPort && dport == kDhcpServerPort) ||
                      (sport == kDhcpServerPort && dport == kDhcpClientPort);
    if (!dhcp_ports) return;
    size_t len = l4_len - kUdpHeaderLen;
    uint16_t udp_len = load_be16(udp + 4);
    if (udp_len >= kUdpHeaderLen && udp_len - kUdpHeaderLen < len) len = udp_len - kUdpHeaderLen;
    dhcp_info_t info;
    if (parse_dhcp_message(udp + kUdpHeaderLen, len, &info) != DHCP_PARSE_OK) return;
    if (!flow->dhcp) {
        flow->dhcp = static_cast<dhcp_info_t *>(malloc(sizeof(dhcp_info_t)));
        if (!flow->dhcp) return;
    }
    *flow->dhcp = info;
    memcpy(flow->dhcp_mac, eth + 6, 6);
}

}  // namespace

ndpi_workflow *init_workflow(const char *name)
{
    if (!name) return nullptr;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle;
    const bool live = access(name, R_OK) != 0 && errno == ENOENT;
    if (live)
        handle = open_live(name, errbuf);
    else
        handle = pcap_open_offline_with_tstamp_precision(name, PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (!handle) {
        LOG_E("pcap_open_live / pcap_open_offline_with_tstamp_precision: %.*s", 256, errbuf);
        return nullptr;
    }
    auto *wf = static_cast<ndpi_workflow *>(calloc(1, sizeof(ndpi_workflow)));
    if (!wf) {
        pcap_close(handle);
        return nullptr;
    }
    wf->pcap_handle = handle;
    wf->live = live;
    acc_strlcpy(wf->source, name, sizeof(wf->source));
    wf->hook = device_type_detection;
    wf->scan_hook = flush_device_record;
    wf->ndpi_struct = ndpi_init_detection_module(ndpi_no_prefs);
    wf->num_roots = FLOW_BUCKETS;
    wf->ndpi_flows_root = static_cast<void **>(calloc(FLOW_BUCKETS, sizeof(void *)));
    wf->max_idle_flows = IDLE_LIST_SIZE;
    wf->flow_idle_ms = FLOW_IDLE_MS;
    wf->idle_flows = static_cast<ndpi_flow_info **>(calloc(IDLE_LIST_SIZE, sizeof(ndpi_flow_info *)));
    if (!wf->ndpi_struct || !wf->ndpi_flows_root || !wf->idle_flows) {
        LOG_E("global structure initialization failed");
        close_workflow(wf);
        return nullptr;
    }
    NDPI_PROTOCOL_BITMASK all;
    NDPI_BITMASK_SET_ALL(all);
    ndpi_set_protocol_detection_bitmask2(wf->ndpi_struct, &all);
    ndpi_finalize_initialization(wf->ndpi_struct);
    return wf;
}

void close_workflow(ndpi_workflow *wf)
{
    if (!wf) return;
    if (wf->pcap_handle) pcap_close(wf->pcap_handle);
    if (wf->ndpi_struct) ndpi_exit_detection_module(wf->ndpi_struct);
    if (wf->ndpi_flows_root) {
        for (uint64_t i = 0; i < wf->num_roots; ++i) ndpi_tdestroy(wf->ndpi_flows_root[i], free_flow);
        free(wf->ndpi_flows_root);
    }
    free(wf->idle_flows);
    free(wf);
}

void scan_idle_flows(ndpi_workflow *wf)
{
    [[maybe_unused]] uint64_t freed = 0;
    for (uint64_t b = 0; b < wf->num_roots; ++b) {
        if (!wf->ndpi_flows_root[b]) continue;
        wf->num_idle_flows = 0;
        ndpi_twalk(wf->ndpi_flows_root[b], collect_idle, wf);
        while (wf->num_idle_flows > 0) {
            ndpi_flow_info *flow = wf->idle_flows[--wf->num_idle_flows];
            ndpi_tdelete(flow, &wf->ndpi_flows_root[b], flow_compare);
            free_flow(flow);
            --wf->flow_count;
            ++freed;
        }
    }
    wf->last_idle_scan_time = wf->last_time;
#ifdef __GLIBC__
    // glibc keeps the pages of freed flows in this thread's arena, so
    // under a steady churn of flows the resident size creeps up by
    // fragmentation; give them back (musl's allocator does so by itself).
    if (freed != 0) (void)malloc_trim(0);
#endif
    if (wf->scan_hook) wf->scan_hook();
}

void process_packet(ndpi_workflow *wf, const pcap_pkthdr *header, const u_char *packet)
{
    ++wf->packets_seen;
    wf->last_time = uint64_t(header->ts.tv_sec) * 1000 + uint64_t(header->ts.tv_usec) / 1000;
    maybe_scan_idle(wf);
    if (pcap_datalink(wf->pcap_handle) != DLT_EN10MB) return;

    uint32_t caplen = header->caplen;
    if (caplen < kEthHeaderLen) {
        LOG_W("Ethernet packet too short - skipping");
        return;
    }
    uint16_t ether_type = load_be16(packet + 12);
    switch (ether_type) {
    case kEtherArp: return;
    case kEtherIpv6:
        if (caplen < kIpv6MinFrame) {
            LOG_W("IP6 packet too short - skipping");
            return;
        }
        break;
    case kEtherIpv4:
        if (caplen < kIpv4MinFrame) {
            LOG_W("IP packet too short - skipping");
            return;
        }
        break;
    default: return;
    }
    const uint8_t *ip = packet + kEthHeaderLen;
    uint32_t ipsize = caplen - kEthHeaderLen;
    if (ipsize > 0xffff) ipsize = 0xffff;  // nDPI takes 16-bit lengths
    if (ether_type == kEtherIpv4 && caplen < header->len)
        LOG_E("Captured packet size is smaller than packet size: %u < %u", caplen, header->len);

    ndpi_flow_info key{};
    const uint8_t *l4 = nullptr;
    uint16_t l4_len = 0;
    uint8_t proto = 0;
    if (ether_type == kEtherIpv4 && (ip[0] >> 4) == 4) {
        if (ipsize < kIpv4HeaderLen) {
            LOG_W("Packet smaller than IP4 header length: %u < %zu", ipsize, kIpv4HeaderLen);
            return;
        }
        if (ndpi_detection_get_l4(ip, static_cast<uint16_t>(ipsize), &l4, &l4_len, &proto,
                                  NDPI_DETECTION_ONLY_IPV4) != 0) {
            LOG_W("nDPI IPv4/L4 payload detection failed, L4 length: %zu", size_t{ipsize} - kIpv4HeaderLen);
            return;
        }
        key.ip_version = 0;
        memcpy(&key.src_ip.v4, ip + 12, 4);
        memcpy(&key.dst_ip.v4, ip + 16, 4);
    } else if (ether_type == kEtherIpv6) {
        if (ipsize < kIpv6MinSize) {
            LOG_W("Packet smaller than IP6 header length: %u < %zu", ipsize, kIpv6MinSize);
            return;
        }
        if (ndpi_detection_get_l4(ip, static_cast<uint16_t>(ipsize), &l4, &l4_len, &proto,
                                  NDPI_DETECTION_ONLY_IPV6) != 0) {
            LOG_W("nDPI IPv6/L4 payload detection failed, L4 length: %zu",
                  ipsize > kIpv6HeaderLen ? size_t{ipsize} - kIpv6HeaderLen : size_t{0});
            return;
        }
        key.ip_version = 1;
        memcpy(key.src_ip.v6, ip + 8, 16);
        memcpy(key.dst_ip.v6, ip + 24, 16);
    } else {
        LOG_W("Non IP/IPv6 protocol detected: 0x%X", ether_type);
        return;
    }
    key.protocol = proto;

    bool fin_ack = false, ack = false;
    if (proto == IPPROTO_TCP) {
        if (l4_len < kTcpHeaderLen) {
            LOG_W("Malformed TCP packet, packet size smaller than expected: %u < %zu", l4_len, kTcpHeaderLen);
            return;
        }
        uint8_t tcp_flags = l4[13];
        ack = tcp_flags & kTcpAck;
        fin_ack = (tcp_flags & kTcpFin) && ack;
        key.src_port = load_be16(l4);
        key.dst_port = load_be16(l4 + 2);
    } else if (proto == IPPROTO_UDP) {
        if (l4_len < kUdpHeaderLen) {
            LOG_W("Malformed UDP packet, packet size smaller than expected: %u < %zu", l4_len, kUdpHeaderLen);
            return;
        }
        key.src_port = load_be16(l4);
        key.dst_port = load_be16(l4 + 2);
    }
    key.hashval = flow_hash(key);

    ndpi_flow_info *flow = get_flow(wf, key, packet);
    if (!flow) return;
    if (flow->first_seen == 0) flow->first_seen = wf->last_time;
    flow->last_seen = wf->last_time;
    flow->flags = static_cast<uint8_t>(ack ? flow->flags | FLOW_LAST_ACK : flow->flags & ~FLOW_LAST_ACK);
    if (fin_ack && !(flow->flags & FLOW_FIN_ACK)) {
        flow->flags |= FLOW_FIN_ACK;
        return;
    }
    if (flow->ndpi_flow->num_processed_pkts >= NDPI_MAX_PKTS) return;
    if (!(flow->flags & FLOW_DETECTED)) {
        if (flow->ndpi_flow->num_processed_pkts == NDPI_GIVEUP_PKTS) {
            uint8_t guessed = 0;
            flow->detected = ndpi_detection_giveup(wf->ndpi_struct, flow->ndpi_flow, 1, &guessed);
            // given up: later packets are not offered to nDPI again
            flow->flags |= FLOW_DETECTED;
        } else {
            flow->detected = ndpi_detection_process_packet(wf->ndpi_struct, flow->ndpi_flow, ip,
                                                           static_cast<uint16_t>(ipsize), wf->last_time);
            if (ndpi_is_protocol_detected(wf->ndpi_struct, flow->detected) &&
                (flow->detected.master_protocol || flow->detected.app_protocol))
                flow->flags |= FLOW_DETECTED;
        }
    }
    if (proto == IPPROTO_UDP) take_dhcp(flow, l4, l4_len, packet);

    device_evidence ev{};
    ev.src_mac = flow->dhcp ? flow->dhcp_mac : flow->src_mac;
    ev.master_protocol = flow->detected.master_protocol;
    ev.app_protocol = flow->detected.app_protocol;
    ev.user_agent = flow->ndpi_flow->http.user_agent;
    ev.dhcp = flow->dhcp;
    ++wf->hook_calls;
    if (wf->hook) wf->hook(ev);
}

void ndpi_process_packet(u_char *user, const pcap_pkthdr *header, const u_char *packet) noexcept
{
    auto *slot = reinterpret_cast<reader_thread *>(user);
    process_packet(slot->workflow, header, packet);
}

void *run_pcap_loop(void *arg)
{
    auto *slot = static_cast<reader_thread *>(arg);
    ndpi_workflow *wf = slot->workflow;
    for (;;) {
        int rc = pcap_loop(wf->pcap_handle, -1, ndpi_process_packet, reinterpret_cast<u_char *>(slot));
        if (rc != PCAP_ERROR) break;
        // the one line of a loss; the reopen logs the recovery
        LOG_E("Error while reading pcap file: '%s'", pcap_geterr(wf->pcap_handle));
        if (!wf->live || !reopen_live(wf)) break;
    }
    if (wf->scan_hook) wf->scan_hook();
    return nullptr;
}

void break_pcap_loop(ndpi_workflow *wf)
{
    if (!wf) return;
    std::lock_guard lock(g_capture_mutex);
    wf->stop = true;
    if (wf->pcap_handle) pcap_breakloop(wf->pcap_handle);
    g_capture_wake.notify_all();
}
