// libFuzzer target: captured LAN frames through acc-ctrl's capture
// pipeline (flow table, nDPI detection, DHCP extraction, the device-type
// hook), and the same bytes straight into the DHCP reader.
//
// Input: frames, each a 2-byte big-endian length and that many bytes;
// what is left at the end is one more frame. Every input starts with an
// empty flow and device table: afterwards the clock jumps past the idle
// time and a scan frees every flow.
#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ctrl/ctrl_context.h"

#include "ctrl/capture.h"
#include "ctrl/device_fingerprints.h"
#include "ctrl/device_type.h"
#include "ctrl/dhcp_parse.h"
#include "fuzz/fake_cloud.h"
#include "fuzz/fuzz_util.h"

namespace {

ndpi_workflow *g_wf;
uint64_t g_now_ms = 1000000;

bool terminated(const char *s, size_t cap)
{
    return memchr(s, '\0', cap) != nullptr;
}

void check_dhcp_texts(const dhcp_info_t &d)
{
    if (!terminated(d.options, sizeof d.options) || !terminated(d.option55, sizeof d.option55) ||
        !terminated(d.option60, sizeof d.option60))
        abort();
    for (const char *c = d.option60; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) abort();
}

void check_hook(const device_evidence &ev)
{
    if (!ev.src_mac) abort();
    if (ev.user_agent && strlen(ev.user_agent) > 65535) abort();
    if (ev.dhcp) check_dhcp_texts(*ev.dhcp);
    device_type_detection(ev);
}

// "a,b,c" of the numbers, cut after the last whole number that fits.
std::string join_fitting(const std::vector<unsigned> &nums)
{
    std::string s;
    for (unsigned n : nums) {
        std::string item = s.empty() ? "" : ",";
        item += std::to_string(n);
        if (s.size() + item.size() > DHCP_TEXT_LEN - 1) break;
        s += item;
    }
    return s;
}

// The option walk written out: codes in order, parameter-request
// values in order, both cut at the last whole number.
void check_dhcp(const uint8_t *p, size_t len)
{
    dhcp_info_t d;
    const uint8_t rc = parse_dhcp_message(p, len, &d);
    check_dhcp_texts(d);
    if (rc != DHCP_PARSE_OK && rc != DHCP_PARSE_NO_TYPE) return;
    std::vector<unsigned> codes, p55;
    size_t pos = 240;
    while (pos < len) {
        const uint8_t code = p[pos++];
        codes.push_back(code);
        if (code == 255) break;
        if (code == 0) continue;
        if (pos >= len) break;
        const size_t olen = p[pos++];
        if (olen > len - pos) break;
        if (code == 55)
            for (size_t i = 0; i < olen; ++i) p55.push_back(p[pos + i]);
        pos += olen;
    }
    if (join_fitting(codes) != d.options) abort();
    if (join_fitting(p55) != d.option55) abort();
}

void write_empty_capture(const char *path)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, CAPTURE_SNAPLEN);
    pcap_dumper_t *dump = dead ? pcap_dump_open(dead, path) : nullptr;
    if (!dump) abort();
    pcap_dump_close(dump);
    pcap_close(dead);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_CTRL);
    // The device table with its fingerprint rules, recording into a file
    // of this process.
    static const std::string record = fuzz::private_file("dev");
    (void)fuzz::private_file("dev.tmp");
    strcpy(g_ctrl_ctx.cfg.device_info, record.c_str());
    strcpy(g_ctrl_ctx.cfg.route_mac, "00:11:22:33:44:55");
    const char *path = fuzz::write_scratch(nullptr, 0);
    write_empty_capture(path);
    if (device_type_init(path) != 0) abort();
    g_wf = init_workflow(path);
    if (!g_wf) abort();
    g_wf->hook = check_hook;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384) return 0;
    fake_cloud::reset();
    clear_device_table();
    size_t at = 0;
    while (at < size) {
        size_t n = size - at;
        if (n >= 2) {
            const size_t want = (size_t{data[at]} << 8) | data[at + 1];
            if (want <= n - 2) {
                at += 2;
                n = want;
            }
        }
        // The frame alone in a buffer of its size: a read past it is caught.
        std::unique_ptr<uint8_t[]> frame(new uint8_t[n ? n : 1]);
        memcpy(frame.get(), data + at, n);
        at += n;
        pcap_pkthdr h{};
        g_now_ms += 1;
        h.ts.tv_sec = static_cast<time_t>(g_now_ms / 1000);
        h.ts.tv_usec = static_cast<suseconds_t>(g_now_ms % 1000 * 1000);
        h.caplen = h.len = static_cast<bpf_u_int32>(n);
        process_packet(g_wf, &h, frame.get());
        check_dhcp(frame.get(), n);
        if (n == 0) break;
    }
    g_now_ms += FLOW_IDLE_MS + IDLE_SCAN_PERIOD_MS;
    g_wf->last_time = g_now_ms;
    scan_idle_flows(g_wf);
    if (g_wf->flow_count != 0) abort();  // every flow idle, every flow freed
    return 0;
}
