// DNS message builder: a bounded packet object in one caller-owned
// buffer, to which a header, questions and A/AAAA/CNAME records are
// added, and an encoder to wire format. Names are never compressed and
// no EDNS record is ever written. Nothing here allocates.
//
// Every operation returns a negative value when the record or message
// does not fit (or a name cannot be written as labels) and then leaves
// the packet object exactly as it was.
#pragma once

#include <cstddef>
#include <cstdint>

// Field prefixes: uc u8, us u16, ui u32.

inline constexpr size_t DNS_HDR_LEN = 12;           // wire header
inline constexpr uint16_t DNS_SECTION_EMPTY = 0xffff;
inline constexpr size_t DNS_CNAME_TARGET_MAX = 257; // stored target incl. NUL

enum dns_section : uint8_t {
    DNS_SECT_QUESTION = 0,
    DNS_SECT_ANSWER = 1,
    DNS_SECT_AUTHORITY = 2,
    DNS_SECT_ADDITIONAL = 3,
};

enum dns_rr_kind : uint32_t {
    DNS_KIND_A = 1,
    DNS_KIND_CNAME = 5,  // also the kind a question is stored with
    DNS_KIND_AAAA = 28,
};

// The fixed part at the start of the packet buffer. Numbers in host
// order. The tail offsets let a record be linked without walking its
// chain.
struct __attribute__((packed)) DNS_PKT_HDR {
    uint16_t usId;
    uint8_t ucQr : 1;
    uint8_t ucOpcode : 4;
    uint8_t ucAa : 1;
    uint8_t ucTc : 1;
    uint8_t ucRd : 1;
    uint8_t ucRa : 1;
    uint8_t ucRcode : 4;
    uint8_t ucPad : 3;
    uint16_t usCount[4];  // question, answer, authority, additional
    uint16_t usFirst[4];  // offset of the first record in the area, or DNS_SECTION_EMPTY
    uint16_t usLast[4];   // offset of the last record, or DNS_SECTION_EMPTY
    uint32_t uiSize;      // the caller's buffer size (capped so offsets fit in 16 bits)
    uint32_t uiUsed;      // bytes of the record area in use
};
static_assert(sizeof(DNS_PKT_HDR) == 36);
static_assert(offsetof(DNS_PKT_HDR, usCount) == 4);
static_assert(offsetof(DNS_PKT_HDR, uiSize) == 28);

// Header of every stored record in the record area.
struct __attribute__((packed)) DNS_RR_HDR {
    uint16_t usNext;  // next record of the same section, DNS_SECTION_EMPTY at the end
    uint16_t usLen;   // length of the data that follows
    uint32_t uiKind;  // dns_rr_kind
};
static_assert(sizeof(DNS_RR_HDR) == 8);

inline constexpr size_t DNS_PKT_MIN = sizeof(DNS_PKT_HDR);

// Prepares a packet object in buf[0..size) from a 12-byte wire header:
// identifier and the flags QR, opcode, AA, TC, RD, RA, rcode are kept,
// Z/AD/CD become 0, all sections empty. Negative when size < 36.
[[nodiscard]] int dns_msg_init(void *buf, size_t size, const uint8_t *hdr);

[[nodiscard]] int dns_msg_add_question(void *pkt, const char *name, uint16_t type,
                                       uint16_t cls);
// Resource records, class IN; section 1 answer, 2 authority, 3 additional.
[[nodiscard]] int dns_msg_add_a(void *pkt, uint8_t section, const char *owner, uint32_t ttl,
                                const uint8_t *addr4);
[[nodiscard]] int dns_msg_add_aaaa(void *pkt, uint8_t section, const char *owner, uint32_t ttl,
                                   const uint8_t *addr16);
[[nodiscard]] int dns_msg_add_cname(void *pkt, uint8_t section, const char *owner, uint32_t ttl,
                                    const char *target);

// Writes the message in wire format into out; returns its length, or a
// negative value when out is too small.
[[nodiscard]] int dns_msg_encode(uint8_t *out, size_t out_size, const void *pkt);

// Wire length of a dotted name written as labels (escapes "\X" and
// "\DDD" decoded), or -1 when it cannot be written: an empty label, a
// label over 63 bytes or a name over 255 bytes.
[[nodiscard]] int dns_name_wire_len(const char *name);
