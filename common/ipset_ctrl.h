// Set client: the user-space set service (43-byte IPSET_REQ over a Unix
// datagram socket) or the kernel's ipset facility (netlink via libmnl).
// One module for acc-ctrl and acc-proxy; the byte order of an entry is
// its type, the other differences follow acc_get_role().
#pragma once

#include <cstddef>
#include <cstdint>

// The entry handed to the client, ip and port in network order (as the
// packets acc-proxy reads carry them).
struct __attribute__((packed)) IPSET_DATA {
    uint32_t ip;
    uint8_t cidr;   // 1..32, 0: not given
    uint8_t proto;  // 6 or 17
    uint16_t port;  // 0: not given
};
static_assert(sizeof(IPSET_DATA) == 8);

// The same entry with ip and port in host order (as acc-ctrl's parsed
// lists hold them); the calls taking it convert before anything is sent.
struct ipset_host_data {
    uint32_t ip;
    uint8_t cidr;
    uint8_t proto;
    uint16_t port;
};

inline constexpr size_t IPSET_NAME_LEN = 32;

enum ipset_cmd : uint8_t {
    IPSET_CMD_CREATE = 2,
    IPSET_CMD_DESTROY = 3,
    IPSET_CMD_FLUSH = 4,
    IPSET_CMD_LIST = 7,
    IPSET_CMD_ADD = 9,
    IPSET_CMD_DEL = 10,
    IPSET_CMD_TEST = 11,
};

enum ipset_req_type : uint8_t { IPSET_TYPE_HASH_NET = 1, IPSET_TYPE_HASH_NET_PORT = 2 };

// The service request record (wire format).
struct __attribute__((packed)) IPSET_REQ {
    char name[IPSET_NAME_LEN];
    uint8_t cmd;
    uint8_t family;
    uint8_t type;
    uint8_t cidr;
    uint8_t proto;
    uint16_t port;  // network order
    uint32_t ip;    // network order
};
static_assert(sizeof(IPSET_REQ) == 43);
static_assert(offsetof(IPSET_REQ, cmd) == 32);
static_assert(offsetof(IPSET_REQ, type) == 34);
static_assert(offsetof(IPSET_REQ, port) == 37);
static_assert(offsetof(IPSET_REQ, ip) == 39);

// A test batch: one datagram of k (2..IPSET_TEST_BATCH_MAX) records back
// to back, every one a test, answered by one datagram of k result bytes
// in record order. The first byte is what a single test of the first
// record is answered, so a reader that takes a test reply's first byte
// reads a batch the same way; any other datagram is read as its first
// record alone. The bound is what the service reads of a datagram.
inline constexpr size_t IPSET_SERVICE_READ_MAX = 1024;
inline constexpr size_t IPSET_TEST_BATCH_MAX = IPSET_SERVICE_READ_MAX / sizeof(IPSET_REQ);
static_assert(IPSET_TEST_BATCH_MAX == 23);

// k when the n bytes at buf form a test batch, else 0.
size_t ipset_test_batch_len(const void *buf, size_t n);

// Set-backend flag: 1 = acc-ipsetd, 0 = kernel. Set from "ipset-enable"
// before ipset_init.
void ipset_set_backend(uint8_t use_service);
uint8_t ipset_get_backend();

// Creates and prepares the client socket of the selected backend.
[[nodiscard]] uint8_t ipset_init(int *fd);

[[nodiscard]] uint8_t ipset_ctrl_data(int fd, const char *name, const IPSET_DATA *data,
                                      uint8_t family, uint8_t cmd);
[[nodiscard]] uint8_t ipset_ctrl_data(int fd, const char *name, const ipset_host_data *data,
                                      uint8_t family, uint8_t cmd);
// Full form. acc-ctrl passes its descriptor; acc-proxy uses the one from
// ipset_init.
[[nodiscard]] uint8_t ipset_ctrl_hash_net_port(int fd, const char *name, const IPSET_DATA *data,
                                               uint8_t family, uint8_t cmd);
[[nodiscard]] uint8_t ipset_ctrl_hash_net_port(int fd, const char *name,
                                               const ipset_host_data *data, uint8_t family,
                                               uint8_t cmd);
// Address-only form (acc-proxy).
[[nodiscard]] uint8_t ipset_ctrl_hash_ip(const char *name, const IPSET_DATA *data, uint8_t family,
                                         uint8_t cmd);
[[nodiscard]] uint8_t ipset_recvfrom_info(int fd, uint8_t cmd, uint32_t seq);

// One membership test of a batch. addr_only: a hash:net set, tested by
// the address alone (as ipset_ctrl_hash_ip); otherwise the full entry
// (as ipset_ctrl_hash_net_port, protocol 6 or 17 only).
struct IPSET_TEST_ITEM {
    const char *name;
    IPSET_DATA data;  // network order
    uint8_t family;
    bool addr_only;
};

// Tests that go out together so that a flow costs one round trip, not
// one per set: to the service as one test batch, to the kernel as the
// messages of one send, in one exclusive exchange on the ipset_init
// socket. results[i] is what the single call for items[i] would return:
// 0 in the set, 1 not in it or failed (refused entry, no answer within
// the time-out, unreachable backend). Returns 0, or 1 for missing
// arguments (results then all 1).
[[nodiscard]] uint8_t ipset_test_batch(const IPSET_TEST_ITEM *items, size_t n, uint8_t *results);

// Kernel request buffer; every request fits with room to spare.
inline constexpr size_t IPSET_NLMSG_BUF_SIZE = 256;

// Builds the kernel's netlink request for one entry into buf. The entry
// is in network order. ip 0 leaves out the address attribute, port 0 the
// entry protocol (hash:net takes none), family 10 selects the 16-byte
// address form, addr_only stops after the address. Returns the message
// length, or 0 when the name or the message does not fit.
[[nodiscard]] size_t ipset_build_nlmsg(void *buf, size_t size, const char *name,
                                       const IPSET_DATA *data, uint8_t family, uint8_t cmd,
                                       uint32_t seq, bool addr_only);

enum ipset_tables_operation : uint8_t { IPSET_OP_FLUSH = 1, IPSET_OP_DESTROY = 2, IPSET_OP_CREATE = 3 };
// acc-ctrl: flush, destroy or create the nine sets. names is indexed
// 3 x protocol + list (list 0 black, 1 grey, 2 white; protocol T, U, P).
void ipset_tables_op(int fd, const char names[9][32], uint8_t op);
