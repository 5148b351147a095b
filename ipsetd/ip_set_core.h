// Set registry of acc-ipsetd: the registered set types and the sets that
// exist, in creation order. Only the service thread calls it, so nothing
// here is locked.
//
// Addresses and ports are in host order; the protocol is an IP protocol
// number; prefix lengths are 1..32 (0 selects nothing, above 32 acts as 32).
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

// Result codes of the registry and of the type operations; they travel to
// the clients unchanged.
enum ip_set_rc : uint8_t {
    IP_SET_RC_OK = 0,
    IP_SET_RC_INVALID = 1,       // empty or long name, bad type id, no output object
    IP_SET_RC_LIST_NOMEM = 2,    // listing cannot be built
    IP_SET_RC_PROTO_VER = 3,     // type registration: wrong protocol version
    IP_SET_RC_TYPE_EXISTS = 4,   // type registration: id taken
    IP_SET_RC_TYPE_UNKNOWN = 5,  // create: type not registered
    IP_SET_RC_SET_NOMEM = 6,     // create: no memory for the set
    IP_SET_RC_SET_EXISTS = 7,    // create: name taken
    IP_SET_RC_FULL = 9,          // add: set full
    IP_SET_RC_ELEM_EXISTS = 10,  // add, type level only
    IP_SET_RC_ELEM_NOMEM = 11,   // add: no memory for the element
    IP_SET_RC_NO_SET = 12,       // the named set does not exist
    IP_SET_RC_MAX_SETS = 13,     // create: registry full
    IP_SET_RC_NOT_FOUND = 14,    // test: absent; delete: not found
};

inline constexpr size_t IP_SET_NAME_LEN = 32;  // 31 characters and a NUL
inline constexpr uint16_t IP_SET_MAX_SETS = 256;
inline constexpr uint32_t IP_SET_MIN_ELEM = 1024;
inline constexpr uint32_t IP_SET_MAX_ELEM = 65536;
inline constexpr uint8_t IP_SET_PROTOCOL_VERSION = 6;
inline constexpr uint32_t IP_SET_HASH_CHAINS = 2048;
inline constexpr uint8_t IP_SET_MAX_PREFIXES = 32;

// One hash chain. Elements are packed 64-bit keys (address in the high
// word); the newest element is the last one, so "front of the chain" is
// the end of the array. Contiguous keys keep a test to a few cache lines.
struct IP_SET_CHAIN {
    uint64_t *puiElems;
    uint32_t uiCount;
    uint32_t uiCap;
};
static_assert(sizeof(IP_SET_CHAIN) == 16);

struct ip_set_type;

// Set record. ucPrefix holds the distinct prefix lengths of the elements
// in descending order, ended by 0.
struct ip_set {
    char szName[IP_SET_NAME_LEN];
    const ip_set_type *pType;
    uint32_t uiElements;
    uint32_t uiMaxElements;
    uint32_t uiSeed;
    uint8_t ucPrefix[IP_SET_MAX_PREFIXES + 1];
    IP_SET_CHAIN *pChains;  // IP_SET_HASH_CHAINS entries
};

// Type operations; each takes the set first and returns an ip_set_rc.
struct ip_set_type_ops {
    uint8_t (*create)(ip_set *set);
    uint8_t (*add)(ip_set *set, uint8_t proto, uint32_t ip, uint8_t cidr, uint16_t port);
    uint8_t (*list)(const ip_set *set, json_object *entries);
    uint8_t (*flush)(ip_set *set);
    uint8_t (*destroy)(ip_set *set);
    uint8_t (*test)(const ip_set *set, uint8_t proto, uint32_t ip, uint8_t cidr, uint16_t port);
    uint8_t (*del)(ip_set *set, uint8_t proto, uint32_t ip, uint8_t cidr, uint16_t port);
};

struct ip_set_type {
    char name[IP_SET_NAME_LEN];
    uint8_t type_id;
    uint8_t protocol_version;
    ip_set_type_ops ops;
};

[[nodiscard]] uint8_t ip_set_type_register(const ip_set_type *type);
void ip_set_type_unregister(const ip_set_type *type);

// Registers hash:net,port then hash:net; returns the first failure.
[[nodiscard]] uint8_t ip_set_core_init();

// name: NUL-terminated or a 32-byte field; nullptr or "" is "no name".
[[nodiscard]] uint8_t ip_set_create(uint8_t type_id, const char *name, uint32_t max_elements);
// nullptr or "" destroys every set.
[[nodiscard]] uint8_t ip_set_destroy(const char *name);
[[nodiscard]] uint8_t ip_set_add(const char *name, uint8_t proto, uint32_t ip, uint8_t cidr,
                                 uint16_t port);
[[nodiscard]] uint8_t ip_set_test(const char *name, uint8_t proto, uint32_t ip, uint8_t cidr,
                                  uint16_t port);
[[nodiscard]] uint8_t ip_set_del(const char *name, uint8_t proto, uint32_t ip, uint8_t cidr,
                                 uint16_t port);
// nullptr or "" flushes every set.
[[nodiscard]] uint8_t ip_set_flush(const char *name);
// Fills out with "sets_num", "ip_sets" and "sets"; "" lists every set.
[[nodiscard]] uint8_t ip_set_list(const char *name, json_object *out);

// Read access for diagnostics and tests; nullptr when absent.
const ip_set *ip_set_find(const char *name);
uint16_t ip_set_count();

// Storage shared by both hash types. An element is one 64-bit key:
// address (bits 63..32), port (31..16, 0 for hash:net), protocol (15..8),
// prefix length (7..0). Only the address enters the bucket hash.
constexpr uint32_t ip_set_mask(uint32_t n)
{
    return n == 0 ? 0u : n >= 32 ? 0xffffffffu : ~0u << (32 - n);
}
constexpr uint64_t ip_set_key(uint32_t ip, uint16_t port, uint8_t proto, uint8_t cidr)
{
    return (uint64_t{ip} << 32) | (uint32_t{port} << 16) | (uint32_t{proto} << 8) | cidr;
}
constexpr uint32_t ip_set_key_ip(uint64_t k) { return static_cast<uint32_t>(k >> 32); }
constexpr uint16_t ip_set_key_port(uint64_t k) { return static_cast<uint16_t>(k >> 16); }
constexpr uint8_t ip_set_key_proto(uint64_t k) { return static_cast<uint8_t>(k >> 8); }
constexpr uint8_t ip_set_key_cidr(uint64_t k) { return static_cast<uint8_t>(k & 0x7f); }

// Chain index 0..2047 of a masked address under a set's seed.
uint32_t ip_set_hash_bucket(uint32_t ip, uint32_t seed);
// A fresh 32-bit seed from the random device mixed with rand().
uint32_t ip_set_hash_seed();
// The block of [from, to] that starts at from: returns its prefix length
// and stores its last address.
uint8_t ip_set_next_block(uint32_t from, uint32_t to, uint32_t *last);
// True while to is not before from in 32-bit serial arithmetic.
constexpr bool ip_set_range_open(uint32_t from, uint32_t to)
{
    return static_cast<int32_t>(to - from) >= 0;
}

// Insert one key: IP_SET_RC_OK, _FULL, _ELEM_EXISTS or _ELEM_NOMEM.
[[nodiscard]] uint8_t ip_set_hash_insert(ip_set *set, uint64_t key);
// Probes ip once per recorded prefix length, longest first; tag is
// ip_set_key(0, port, proto, 0). Allocates nothing.
[[nodiscard]] bool ip_set_hash_probe(const ip_set *set, uint32_t ip, uint64_t tag);
// Removes an equal key; false when none.
[[nodiscard]] bool ip_set_hash_remove(ip_set *set, uint64_t key);
// Releases every element and empties the prefix list.
void ip_set_hash_flush(ip_set *set);
// Calls fn(key) for every element: chains 0..2047, newest first.
template <typename F>
void ip_set_hash_for_each(const ip_set *set, F &&fn)
{
    for (uint32_t b = 0; b < IP_SET_HASH_CHAINS; b++) {
        const IP_SET_CHAIN &c = set->pChains[b];
        for (uint32_t i = c.uiCount; i-- > 0;) fn(c.puiElems[i]);
    }
}
