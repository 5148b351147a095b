// Cost of the device table as the LAN grows: the capture's first pass
// over a file in which every device sends one DHCP request (each one a
// first sighting that changes the table), and the device listing over an
// ARP table holding every device. Each figure is printed with its ratio
// to the smallest size next to the ratio of the sizes: linear means the
// two ratios match.
//
//   scale_devices [sizes...]   (default: 10 100 250 1000 2500)
#include "ctrl/capture.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/device_fingerprints.h"
#include "ctrl/device_type.h"
#include "tests/ctrl/capture_frames.h"

#include <json-c/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace frames;
using clk = std::chrono::steady_clock;

namespace {

mac_t device_mac(uint32_t i)
{
    return {0x02, 0x00, 0x00, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
}

std::string mac_text(const mac_t &m)
{
    char b[18];
    snprintf(b, sizeof(b), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// Seconds for the capture to read the file and finish (the record file
// included: the loop's end writes what is pending).
double first_pass(const std::string &pcap, uint32_t n)
{
    std::vector<packet> pkts;
    pkts.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        mac_t m = device_mac(i);
        pkts.push_back({1700000000ull * 1000000 + i * 100,
                        dhcp_frame(m, dhcp_request(m, {{53, 3}, {55, 1, 3, 6}, opt_text(60, "MSFT 5.0")}))});
    }
    if (!write_pcap(pcap, pkts)) return -1;
    clear_device_table();
    unlink(g_ctrl_ctx.cfg.device_info);
    ndpi_workflow *wf = init_workflow(pcap.c_str());
    if (!wf) return -1;
    reader_thread slot{wf, {}, 0};
    auto t0 = clk::now();
    run_pcap_loop(&slot);
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    close_workflow(wf);
    device_info_t e{};
    if (!get_device_entry(mac_text(device_mac(n - 1)).c_str(), &e) || e.type != DEV_WINDOWS) {
        fprintf(stderr, "the last device was not classified\n");
        return -1;
    }
    return s;
}

// Seconds per listing of n ARP entries, all of them known devices.
double dev_list(const std::string &arp, uint32_t n)
{
    FILE *f = fopen(arp.c_str(), "w");
    if (!f) return -1;
    fprintf(f, "IP address       HW type     Flags       HW address            Mask     Device\n");
    for (uint32_t i = 0; i < n; ++i)
        fprintf(f, "10.%u.%u.%u 0x1 0x2 %s * br-lan\n", (i >> 16) & 255, (i >> 8) & 255, i & 255,
                mac_text(device_mac(i)).c_str());
    fclose(f);
    set_arp_table_path(arp.c_str());
    const int reps = n >= 1000 ? 20 : 200;
    auto t0 = clk::now();
    for (int r = 0; r < reps; ++r) {
        json_object *arr = json_object_new_array();
        if (get_device_list(&g_ctrl_ctx, arr) != 0 || json_object_array_length(arr) != n) {
            fprintf(stderr, "listing failed\n");
            json_object_put(arr);
            return -1;
        }
        json_object_put(arr);
    }
    return std::chrono::duration<double>(clk::now() - t0).count() / reps;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<uint32_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<uint32_t>(strtoul(argv[i], nullptr, 10)));
    if (sizes.empty()) sizes = {10, 100, 250, 1000, 2500};
    std::string base = "/tmp/scale_devices_" + std::to_string(getpid());
    snprintf(g_ctrl_ctx.cfg.device_info, sizeof(g_ctrl_ctx.cfg.device_info), "%s.json", base.c_str());
    snprintf(g_ctrl_ctx.cfg.route_mac, sizeof(g_ctrl_ctx.cfg.route_mac), "00:11:22:33:44:55");
    snprintf(g_ctrl_ctx.cfg.net_device, sizeof(g_ctrl_ctx.cfg.net_device), "br-lan");
    if (device_fingerprints_init() != 0) return 1;

    printf("%8s %14s %9s %14s %9s %11s\n", "devices", "first pass s", "ratio", "DevList ms", "ratio", "size ratio");
    double pass0 = 0, list0 = 0;
    int rc = 0;
    for (uint32_t n : sizes) {
        double p = first_pass(base + ".pcap", n);
        double l = dev_list(base + ".arp", n);
        if (p < 0 || l < 0) {
            rc = 1;
            break;
        }
        if (pass0 == 0) pass0 = p, list0 = l;
        printf("%8u %14.4f %9.1f %14.3f %9.1f %11.1f\n", n, p, p / pass0, l * 1000, l / list0,
               double(n) / sizes[0]);
        fflush(stdout);
    }
    unlink((base + ".pcap").c_str());
    unlink((base + ".arp").c_str());
    unlink(g_ctrl_ctx.cfg.device_info);
    unlink((std::string(g_ctrl_ctx.cfg.device_info) + ".tmp").c_str());
    return rc;
}
