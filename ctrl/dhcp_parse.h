// Bounded reading of a DHCP client message (BOOTP with the magic cookie)
// into the texts the fingerprint rules compare. Captured packets are
// hostile input: every length is checked against the bytes at hand.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t DHCP_TEXT_LEN = 128;  // 127 characters and NUL

// Evidence of one DHCP message.
struct dhcp_info_t {
    uint8_t msg_type;               // option 53; 0 when absent
    char options[DHCP_TEXT_LEN];    // option codes in order, "53,61,...,255"
    char option55[DHCP_TEXT_LEN];   // parameter request list, "1,3,6"
    char option60[DHCP_TEXT_LEN];   // vendor class identifier as text
};

enum dhcp_parse_result : uint8_t {
    DHCP_PARSE_OK = 0,
    DHCP_PARSE_SHORT = 1,       // shorter than the fixed part and the cookie
    DHCP_PARSE_NOT_REQUEST = 2, // a server's message (op is not BOOTREQUEST)
    DHCP_PARSE_NO_COOKIE = 3,   // not DHCP (plain BOOTP or garbage)
    DHCP_PARSE_NO_TYPE = 4,     // no option 53
};

// Parses the UDP payload of a DHCP message. Only client messages are
// accepted: the evidence is attributed to the sender's MAC address, and a
// server's Offer or ACK says nothing about the client. A truncated option
// ends the option list; the texts keep what was read before it. Lists
// that would pass 127 characters stop at the last whole number.
[[nodiscard]] uint8_t parse_dhcp_message(const uint8_t *payload, size_t len, dhcp_info_t *out);
