// The built-in fingerprint rules: User-Agent and DHCP pattern tables,
// the MAC-prefix lists of the consoles and the application-protocol map.
// The tables are constant data; the init functions only mark them ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum fp_match_mode : uint8_t {
    FP_MATCH_EXACT = 1,     // the text equals the pattern
    FP_MATCH_CONTAINS = 2,  // the pattern occurs in the text
};

enum dhcp_fp_field : uint8_t {
    DHCP_FIELD_OPTIONS = 1,  // option-code list
    DHCP_FIELD_OPT55 = 2,    // parameter request list
    DHCP_FIELD_OPT60 = 3,    // vendor class identifier
};

inline constexpr uint8_t DHCP_MSG_ANY = 255;

struct http_fp_rule {
    uint8_t weight;
    uint8_t mode;     // fp_match_mode; case-sensitive
    uint8_t enabled;
    std::string_view pattern;
};

struct dhcp_fp_rule {
    uint8_t weight;
    uint8_t mode;
    uint8_t msg_type;  // option-53 value the rule applies to; 255 any
    uint8_t field;     // dhcp_fp_field
    std::string_view pattern;
};

template <typename Rule>
struct fp_category {
    uint32_t type;  // device type bits
    const Rule *rules;
    size_t count;
};

using http_fp_category = fp_category<http_fp_rule>;
using dhcp_fp_category = fp_category<dhcp_fp_rule>;

// The tables in matching order.
struct http_fp_table {
    const http_fp_category *categories;
    size_t count;
};
struct dhcp_fp_table {
    const dhcp_fp_category *categories;
    size_t count;
};
const http_fp_table &http_fp_rules();
const dhcp_fp_table &dhcp_fp_rules();

// nDPI application protocol numbers the classifier compares.
inline constexpr uint16_t APP_PROTO_HTTP = 7;
inline constexpr uint16_t APP_PROTO_DHCP = 18;
inline constexpr uint16_t APP_PROTO_XBOX = 47;
inline constexpr uint16_t APP_PROTO_NINTENDO = 173;
inline constexpr uint16_t APP_PROTO_PLAYSTATION = 231;

// 0 on success; a second call does nothing.
[[nodiscard]] uint8_t http_fingerprints_init();
[[nodiscard]] uint8_t dhcp_fingerprints_init();

// Type set of the best-weighted categories; 0 when nothing matches.
uint32_t get_type_by_http(std::string_view user_agent);
uint32_t get_type_by_dhcp(uint8_t msg_type, std::string_view options, std::string_view opt55,
                          std::string_view opt60);
// Console lists by the first three bytes; 0 when len is not 6 or the
// prefix is in no list.
uint32_t get_type_by_mac(const uint8_t *mac, size_t len);
uint32_t get_type_by_app_protocol(uint16_t app_protocol);

// Matching over any table of the same form (the built-in ones above).
uint32_t match_http_table(const http_fp_table &table, std::string_view user_agent);
uint32_t match_dhcp_table(const dhcp_fp_table &table, uint8_t msg_type, std::string_view options,
                          std::string_view opt55, std::string_view opt60);
