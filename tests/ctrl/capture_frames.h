// Builders of Ethernet frames and capture files for the capture tests
// and the capture benchmark.
#pragma once

#include <arpa/inet.h>
#include <array>
#include <pcap/pcap.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace frames {

using bytes = std::vector<uint8_t>;
using mac_t = std::array<uint8_t, 6>;

inline void put16(bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline void put32(bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

inline uint32_t ip4(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

inline bytes ethernet(const mac_t &dst, const mac_t &src, uint16_t type, const bytes &payload)
{
    bytes b(dst.begin(), dst.end());
    b.insert(b.end(), src.begin(), src.end());
    put16(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline uint16_t checksum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

inline bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const bytes &payload)
{
    bytes b;
    b.push_back(0x45);
    b.push_back(0);
    put16(b, static_cast<uint16_t>(20 + payload.size()));
    put16(b, 0x1234);
    put16(b, 0x4000);  // DF, no fragment
    b.push_back(64);
    b.push_back(proto);
    put16(b, 0);
    put32(b, src);
    put32(b, dst);
    uint16_t c = checksum(b.data(), 20);
    b[10] = static_cast<uint8_t>(c >> 8);
    b[11] = static_cast<uint8_t>(c);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline bytes ipv6(const uint8_t src[16], const uint8_t dst[16], uint8_t next, const bytes &payload)
{
    bytes b = {0x60, 0, 0, 0};
    put16(b, static_cast<uint16_t>(payload.size()));
    b.push_back(next);
    b.push_back(64);
    b.insert(b.end(), src, src + 16);
    b.insert(b.end(), dst, dst + 16);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

enum : uint8_t { TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_PSH = 0x08, TCP_ACK = 0x10 };

inline bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags, std::string_view payload = {},
                 uint32_t seq = 1, uint32_t ack = 0)
{
    bytes b;
    put16(b, sport);
    put16(b, dport);
    put32(b, seq);
    put32(b, ack);
    b.push_back(0x50);
    b.push_back(flags);
    put16(b, 65535);
    put16(b, 0);
    put16(b, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline bytes udp(uint16_t sport, uint16_t dport, const bytes &payload)
{
    bytes b;
    put16(b, sport);
    put16(b, dport);
    put16(b, static_cast<uint16_t>(8 + payload.size()));
    put16(b, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A client DHCP message (BOOTREQUEST) carrying options as given: each
// inner list is one option {code, value bytes...}; 255 ends the list.
inline bytes dhcp_request(const mac_t &chaddr, std::initializer_list<bytes> options, uint8_t op = 1)
{
    bytes b(236, 0);
    b[0] = op;
    b[1] = 1;
    b[2] = 6;
    b[4] = 0x39;
    b[5] = 0x03;
    b[6] = 0xF3;
    b[7] = 0x26;
    memcpy(&b[28], chaddr.data(), 6);
    b.insert(b.end(), {0x63, 0x82, 0x53, 0x63});
    for (const bytes &o : options) {
        b.push_back(o[0]);
        if (o[0] == 0 || o[0] == 255) continue;
        b.push_back(static_cast<uint8_t>(o.size() - 1));
        b.insert(b.end(), o.begin() + 1, o.end());
    }
    b.push_back(255);
    return b;
}

inline bytes opt_text(uint8_t code, std::string_view text)
{
    bytes b(1 + text.size(), code);  // sized first: GCC 12 misjudges an insert
    std::copy(text.begin(), text.end(), b.begin() + 1);
    return b;
}

// A broadcast DHCP frame from a client with the given address.
inline bytes dhcp_frame(const mac_t &client, const bytes &dhcp)
{
    mac_t bcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return ethernet(bcast, client, 0x0800, ipv4(0, 0xffffffff, 17, udp(68, 67, dhcp)));
}

inline bytes arp_frame(const mac_t &src)
{
    mac_t bcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    bytes arp = {0, 1, 8, 0, 6, 4, 0, 1};
    arp.insert(arp.end(), src.begin(), src.end());
    put32(arp, ip4("192.168.1.20"));
    arp.insert(arp.end(), 6, 0);
    put32(arp, ip4("192.168.1.1"));
    return ethernet(bcast, src, 0x0806, arp);
}

struct packet {
    uint64_t ts_us;   // time stamp, microseconds
    bytes data;
    uint32_t wire_len = 0;  // 0: the captured length
};

// Writes an Ethernet capture file with microsecond time stamps.
inline bool write_pcap(const std::string &path, const std::vector<packet> &pkts)
{
    pcap_t *dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_MICRO);
    if (!dead) return false;
    pcap_dumper_t *d = pcap_dump_open(dead, path.c_str());
    if (!d) {
        pcap_close(dead);
        return false;
    }
    for (const packet &p : pkts) {
        pcap_pkthdr h{};
        h.ts.tv_sec = static_cast<time_t>(p.ts_us / 1000000);
        h.ts.tv_usec = static_cast<suseconds_t>(p.ts_us % 1000000);
        h.caplen = static_cast<uint32_t>(p.data.size());
        h.len = p.wire_len ? p.wire_len : h.caplen;
        pcap_dump(reinterpret_cast<u_char *>(d), &h, p.data.data());
    }
    pcap_dump_close(d);
    pcap_close(dead);
    return true;
}

}  // namespace frames
