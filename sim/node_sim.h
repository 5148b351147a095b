// The simulated acceleration node: one process per node address serving
// the master link and SOCKS5 relay (TCP), the UDP relay, the echo service
// and the DNS service. One event-loop thread; nothing here is locked.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Result codes of the node simulator's functions; zero is success.
enum node_result : uint8_t {
    NODE_OK = 0,
    NODE_ERR = 1,       // general failure, text in the error string
    NODE_BAD_INPUT = 2, // a configuration value or a message is wrong
    NODE_IO = 4,        // a file cannot be read
};

// The SOCKS-style handshake as the node's clients speak it.
inline constexpr uint8_t NODE_SOCKS_VER = 0x05;
inline constexpr uint8_t NODE_AUTH_VER = 0x01;
inline constexpr uint8_t NODE_CMD_CONNECT = 0x01;
inline constexpr uint8_t NODE_ATYP_V4 = 0x01;
inline constexpr size_t NODE_CONNECT_REQ_LEN = 10;
// A CONNECT to this destination opens a master link.
inline constexpr uint16_t NODE_MASTER_PORT = 5555;
// Appended to the authentication by a controller re-making its link.
inline constexpr uint8_t NODE_REDIAL_SUFFIX[2] = {0x04, 0x06};
inline constexpr uint8_t NODE_HEARTBEAT[2] = {0x2a, 0x00};

// Header in front of every datagram sent to the UDP relay.
struct __attribute__((packed)) node_udp_fwd_header {
    uint32_t uiPass1; // password number, little-endian
    uint32_t uiPass2; // the same again
    uint32_t uiDstIp; // network order
    uint16_t usDstPort; // network order
};
static_assert(sizeof(node_udp_fwd_header) == 14);
static_assert(offsetof(node_udp_fwd_header, uiPass2) == 4);
static_assert(offsetof(node_udp_fwd_header, uiDstIp) == 8);
static_assert(offsetof(node_udp_fwd_header, usDstPort) == 12);

// Prefix in front of every reply the relay sends back: the remote sender.
struct __attribute__((packed)) node_udp_reply_prefix {
    uint32_t uiSrcIp;   // network order
    uint16_t usSrcPort; // network order
};
static_assert(sizeof(node_udp_reply_prefix) == 6);

struct node_config {
    std::string addr; // required
    std::string user = "simacc";
    std::string password = "simvpnpass";
    uint16_t tcp_port = 9999;
    uint16_t udp_port = 8001;
    uint16_t echo_port = 8000;
    uint16_t dns_port = 5312;
    std::string zone_file;
    std::string record_file;
    // Raw reply bytes; empty sends nothing at that step.
    std::string method_reply = std::string("\x05\x02", 2);
    std::string auth_reply = std::string("\x05\x00", 2);
    std::string connect_reply = std::string("\x05\x00", 2);
    std::string heartbeat_reply = std::string("\x2a\x00", 2);
    uint32_t close_after = 0; // seconds after accept, 0 never
    bool silent = false;
    uint32_t delay_ms = 0;
    uint32_t loss_percent = 0; // 0..100
    uint32_t seed = 1;
    uint32_t udp_idle = 60; // seconds
    // The echo service's replies also wait echo_delay_ms, give or take up
    // to echo_jitter_ms (uniform), on top of delay_ms: the delay the
    // router measures then moves like a real path's.
    uint32_t echo_delay_ms = 0;
    uint32_t echo_jitter_ms = 0;
};

// Reads the optional "--config FILE" and every "--key value" of argv
// (argv wins over the file). Fills err on failure.
[[nodiscard]] uint8_t load_node_config(int argc, char **argv, node_config *cfg, std::string *err);

// The extra wait of one echo reply for a random number r (any 32 bits):
// echo_delay_ms + (r mod (2 jitter + 1)) - jitter, at least 0.
uint32_t node_echo_delay_ms(const node_config &cfg, uint32_t r);

// Hex text ("05ff", case-insensitive, even length) to bytes.
[[nodiscard]] uint8_t parse_hex_bytes(std::string_view hex, std::string *out);
std::string to_hex(std::string_view bytes);

// The relay's password number: leading decimal digits, 0 when there are
// none, cut to 32 bits.
uint32_t node_password_number(const std::string &password);

// ---- DNS ----

inline constexpr uint16_t DNS_T_A = 1;
inline constexpr uint16_t DNS_T_CNAME = 5;
inline constexpr uint16_t DNS_T_AAAA = 28;
inline constexpr size_t DNS_MAX_CHAIN = 8;

struct zone_rr {
    uint16_t type = 0;
    std::string value; // A/AAAA: raw address bytes; CNAME: target name
    uint32_t ttl = 60;
};

// Lower-case name without trailing dot -> its records in file order.
using dns_zone = std::map<std::string, std::vector<zone_rr>>;

// Parses zone text; a bad line fails with its number in err.
[[nodiscard]] uint8_t parse_zone_text(std::string_view text, dns_zone *zone, std::string *err);
[[nodiscard]] uint8_t load_zone_file(const std::string &path, dns_zone *zone, std::string *err);

// What one query was and what it got, for the record.
struct dns_info {
    std::string name;
    uint16_t qtype = 0;
    uint8_t rcode = 0;
    std::vector<std::string> answers; // "owner TYPE value"
};

// Builds the answer to query q into out (capacity cap). Returns NODE_OK
// with *out_len set, or NODE_BAD_INPUT when q is too short to answer
// (not even a header) or is itself a response: such a datagram is dropped.
[[nodiscard]] uint8_t build_dns_answer(const dns_zone &zone, const uint8_t *q, size_t q_len,
                                       uint8_t *out, size_t cap, size_t *out_len, dns_info *info);

// Runs the node until SIGINT/SIGTERM; cfg_file is re-read on SIGHUP.
int run_node_sim(int argc, char **argv);
