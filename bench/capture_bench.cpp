// Capture pipeline throughput over a large capture file written here,
// next to Debian's ndpiReader on the same file in the same run, and the
// flow table's memory when full.
//
//   capture_bench [packets] [flows]
#include "ctrl/capture.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/device_fingerprints.h"
#include "ctrl/device_type.h"
#include "tests/ctrl/capture_frames.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace frames;
using clk = std::chrono::steady_clock;

namespace {

std::vector<packet> make_traffic(size_t npkts, uint32_t nflows)
{
    std::vector<packet> pkts;
    pkts.reserve(npkts);
    const mac_t router{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::string get = "GET /x HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64)"
                      "\r\nAccept: */*\r\n\r\n";
    std::string data(1200, 'd');
    for (size_t i = 0; i < npkts; ++i) {
        uint32_t f = static_cast<uint32_t>(i % nflows);
        uint32_t round = static_cast<uint32_t>(i / nflows);
        mac_t dev{0x02, 0, 0, 0, static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f)};
        uint32_t dip = ip4("198.51.100.1") + f;
        uint32_t sip = ip4("192.168.1.2") + (f % 200);
        bytes fr;
        if (f % 4 == 0) {  // UDP game-like traffic
            fr = ethernet(router, dev, 0x0800, ipv4(sip, dip, 17, udp(static_cast<uint16_t>(20000 + f), 3074, bytes(200, 7))));
        } else {
            uint8_t flags = round == 0 ? TCP_SYN : TCP_ACK | TCP_PSH;
            std::string_view payload = round == 0 ? std::string_view() : round == 1 ? std::string_view(get) : data;
            fr = ethernet(router, dev, 0x0800,
                          ipv4(sip, dip, 6, tcp(static_cast<uint16_t>(30000 + f), 80, flags, payload, round + 1)));
        }
        pkts.push_back({1700000000ull * 1000000 + i * 10, std::move(fr)});
    }
    return pkts;
}

double run_pipeline(const std::string &path, uint64_t *pkts_out)
{
    ndpi_workflow *wf = init_workflow(path.c_str());
    if (!wf) return -1;
    reader_thread slot{wf, {}, 0};
    auto t0 = clk::now();
    run_pcap_loop(&slot);
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    *pkts_out = wf->packets_seen;
    close_workflow(wf);
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t npkts = argc > 1 ? strtoul(argv[1], nullptr, 10) : 400000;
    uint32_t nflows = argc > 2 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)) : 1500;
    std::string path = "/tmp/capture_bench_" + std::to_string(getpid()) + ".pcap";
    if (!write_pcap(path, make_traffic(npkts, nflows))) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    snprintf(g_ctrl_ctx.cfg.device_info, sizeof(g_ctrl_ctx.cfg.device_info), "/tmp/capture_bench_%d.json", getpid());
    snprintf(g_ctrl_ctx.cfg.route_mac, sizeof(g_ctrl_ctx.cfg.route_mac), "00:11:22:33:44:55");
    if (device_fingerprints_init() != 0) return 1;
    clear_device_table();

    uint64_t seen = 0;
    run_pipeline(path, &seen);  // warm the page cache
    double ours = run_pipeline(path, &seen);

    std::string cmd = "ndpiReader -q -i " + path + " > /dev/null 2>&1";
    auto t0 = clk::now();
    int rc = system(cmd.c_str());
    double theirs = std::chrono::duration<double>(clk::now() - t0).count();

    printf("packets: %llu, flows: %u\n", static_cast<unsigned long long>(seen), nflows);
    printf("capture pipeline: %.0f packets/s (%.3f s)\n", seen / ours, ours);
    if (rc == 0) {
        printf("ndpiReader:       %.0f packets/s (%.3f s, process start included)\n", seen / theirs, theirs);
        printf("ratio pipeline/ndpiReader: %.2f\n", theirs / ours);
    } else {
        printf("ndpiReader: not available (status %d)\n", rc);
    }

    // memory of a full table: 2048 live flows
    std::string full = path + ".full";
    write_pcap(full, make_traffic(FLOW_BUCKETS, FLOW_BUCKETS));
    ndpi_workflow *wf = init_workflow(full.c_str());
    if (wf) {
        reader_thread slot{wf, {}, 0};
#ifdef __GLIBC__
        size_t before = mallinfo2().uordblks;
        run_pcap_loop(&slot);
        size_t after = mallinfo2().uordblks;
#else
        // Other C libraries have no heap statistics: the figure reads 0.
        size_t before = 0;
        run_pcap_loop(&slot);
        size_t after = 0;
#endif
        printf("full flow table: %llu flows, %zu bytes heap (%.0f bytes/flow; record %zu + nDPI flow %zu)\n",
               static_cast<unsigned long long>(wf->flow_count), after - before,
               double(after - before) / double(wf->flow_count ? wf->flow_count : 1), sizeof(ndpi_flow_info),
               static_cast<size_t>(SIZEOF_FLOW_STRUCT));
        close_workflow(wf);
    }
    unlink(full.c_str());
    unlink(path.c_str());
    unlink(g_ctrl_ctx.cfg.device_info);
    return 0;
}
