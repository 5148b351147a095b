// Passive capture on the LAN interface (or from a capture file): a
// bounded table of IPv4/IPv6 flows, nDPI detection on each flow's first
// packets, and the device-type hook called per packet. Nothing is sent.
//
// Only the capture thread touches a workflow and its flows.
#pragma once

#include "ctrl/device_type.h"
#include "ctrl/dhcp_parse.h"

#include <ndpi/ndpi_api.h>
#include <pcap/pcap.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t CAPTURE_SNAPLEN = 65535;
inline constexpr int CAPTURE_TIMEOUT_MS = 250;
inline constexpr uint64_t FLOW_BUCKETS = 2048;       // also the flow limit
inline constexpr uint64_t IDLE_LIST_SIZE = 64;       // flows freed per bucket per scan
inline constexpr uint64_t IDLE_SCAN_PERIOD_MS = 10000;
inline constexpr uint64_t FLOW_IDLE_MS = 300000;
inline constexpr uint16_t NDPI_GIVEUP_PKTS = 254;
inline constexpr uint16_t NDPI_MAX_PKTS = 255;
// A live interface that disappears (a network restart re-creates the
// bridge) is reopened with this back-off.
inline constexpr uint32_t CAPTURE_REOPEN_FIRST_MS = 500;
inline constexpr uint32_t CAPTURE_REOPEN_MAX_MS = 10000;

// flags of a flow
enum flow_flag : uint8_t {
    FLOW_FIN_ACK = 0x2,   // a packet with FIN and ACK has been seen
    FLOW_LAST_ACK = 0x4,  // the last packet carried ACK
    FLOW_DETECTED = 0x8,  // detection finished
};

// Addresses as in the packet; IPv4 uses the first 4 bytes.
union flow_addr {
    uint32_t v4;
    uint8_t v6[16];
    uint64_t v6_half[2];
};

struct ndpi_flow_info {
    uint32_t flow_id;
    uint64_t first_seen;   // ms
    uint64_t last_seen;    // ms
    uint64_t hashval;
    uint8_t src_mac[6];    // of the packet that created the flow
    uint8_t dst_mac[6];
    uint32_t ip_version;   // 0 IPv4, 1 IPv6
    flow_addr src_ip, dst_ip;
    uint16_t src_port, dst_port;  // host order; 0 for other protocols
    uint8_t flags;         // flow_flag set
    uint8_t protocol;      // IP protocol number
    ndpi_protocol detected;
    ndpi_flow_struct *ndpi_flow;  // from nDPI's flow allocator
    dhcp_info_t *dhcp;     // last client DHCP message; null until one is seen
    // Ethernet source of that message. Every client's broadcast Discover
    // shares one flow (0.0.0.0:68 -> 255.255.255.255:67), so the message
    // belongs to its sender, not to the device that created the flow.
    uint8_t dhcp_mac[6];
};

using device_hook_fn = void (*)(const device_evidence &);
using scan_hook_fn = void (*)();

struct ndpi_workflow {
    pcap_t *pcap_handle;
    uint64_t last_idle_scan_time;  // ms
    uint64_t last_time;            // ms, the packet being processed
    void **ndpi_flows_root;        // FLOW_BUCKETS tree roots
    uint64_t num_roots;
    uint64_t flow_count;
    ndpi_flow_info **idle_flows;   // IDLE_LIST_SIZE entries
    uint64_t max_idle_flows;
    uint64_t num_idle_flows;
    uint64_t flow_idle_ms;         // FLOW_IDLE_MS unless configured
    ndpi_detection_module_struct *ndpi_struct;
    device_hook_fn hook;           // device_type_detection unless a test sets another
    // After each idle scan and when the loop ends: flush_device_record
    // unless a test sets another (null: none).
    scan_hook_fn scan_hook;
    uint64_t packets_seen;         // counters for diagnostics and benchmarks
    uint64_t hook_calls;
    char source[64];               // the interface or file name, to reopen it
    bool live;                     // an interface, not a capture file
    // Set by break_pcap_loop. It, and pcap_handle once the thread runs,
    // change only under the capture module's lock.
    bool stop;
    uint32_t reopens;              // times the interface came back
};

struct reader_thread {
    ndpi_workflow *workflow;
    pthread_t pthread;
    uint32_t thread_id;
};

// Opens name as a live interface when no such file exists, otherwise as
// a capture file. Null on failure (logged).
ndpi_workflow *init_workflow(const char *name);
// Frees everything the workflow holds, and the workflow.
void close_workflow(ndpi_workflow *wf);
// Thread body: processes packets until the loop ends or is broken. A
// live interface that fails (it went away) is reopened with back-off
// until it is back or the loop is broken.
void *run_pcap_loop(void *slot);
// Ends run_pcap_loop, also while it waits to reopen the interface.
void break_pcap_loop(ndpi_workflow *wf);
// The per-packet callback (user is the reader_thread).
void ndpi_process_packet(u_char *user, const pcap_pkthdr *header, const u_char *packet) noexcept;
// One packet of the workflow; the callback's body.
void process_packet(ndpi_workflow *wf, const pcap_pkthdr *header, const u_char *packet);
// Runs an idle scan now, then the scan hook (tests; the capture runs it
// every 10 s).
void scan_idle_flows(ndpi_workflow *wf);
