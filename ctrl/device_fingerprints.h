// The fingerprint store: per device the DHCP and HTTP evidence collected
// by the capture, shared with the cloud fingerprint service, and the
// service's answer (the remote type).
//
// Guarded by one mutex inside this module. The mutex is never held
// during a cloud exchange and never together with the device table's
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t FP_TEXT_LEN = 128;
inline constexpr size_t FP_UA_LEN = 256;
inline constexpr size_t FP_UA_SLOTS = 5;
inline constexpr size_t FP_MAC_LEN = 18;

#pragma pack(push, 1)
struct FINGERPRINTS_INFO {
    char mac[FP_MAC_LEN];
    char szDiscoverOptions[FP_TEXT_LEN];
    char szDiscoverOption55[FP_TEXT_LEN];
    char szDiscoverOption60[FP_TEXT_LEN];
    char szRequestOptions[FP_TEXT_LEN];
    char szRequestOption55[FP_TEXT_LEN];
    char szRequestOption60[FP_TEXT_LEN];
    char szUserAgent[FP_UA_SLOTS][FP_UA_LEN];  // ring of distinct texts
    uint8_t ucNextSlot;    // 0..4
    uint8_t ucChanged;     // 1: evidence not yet sent
    uint8_t ucRemoteType;  // application code
};
#pragma pack(pop)
static_assert(sizeof(FINGERPRINTS_INFO) == 2069);
static_assert(offsetof(FINGERPRINTS_INFO, szUserAgent) == 786);
static_assert(offsetof(FINGERPRINTS_INFO, ucNextSlot) == 2066);

// Application device codes and their names.
// Name of a code; null when the code has none.
const char *device_code_name(uint8_t code);
// Code of a name: the first entry the name begins with; 0 when none.
uint8_t device_name_code(const char *name);

// Creates the store. 0, or 1 (logged).
[[nodiscard]] uint8_t device_fingerprints_init();

// The "key" query value of the fingerprint service; set at start-up.
void set_fingerprint_key(const char *key);

// Creates an empty record marked changed when the MAC has none.
void ensure_fingerprint_record(const char *mac);
// Message type 1 fills the Discover fields, 3 the Request fields; other
// types change nothing. Differing fields mark the record changed.
void record_dhcp_fingerprint(const char *mac, uint8_t msg_type, const char *options,
                             const char *opt55, const char *opt60);
// A text not yet in the ring takes the next slot and marks the record
// changed; an empty text does nothing.
void record_user_agent(const char *mac, const char *user_agent);

// Asks the service about a device whose evidence changed since the last
// successful query; otherwise returns the cached answer. 0 on failure.
// Blocks for the exchange: the local API uses request_remote_device_type.
uint8_t get_remote_device_type(const char *mac, uint8_t local_code);

inline constexpr long FP_QUERY_TIMEOUT_SEC = 5;   // one query, on the query thread
inline constexpr size_t FP_QUERY_QUEUE_MAX = 64;  // devices waiting for a query

// The cached remote type, at once. A device whose evidence changed is
// queued (once) for the query thread, which runs get_remote_device_type
// within FP_QUERY_TIMEOUT_SEC and stores the answer for the next listing.
uint8_t request_remote_device_type(const char *mac, uint8_t local_code);
// Devices queued or being queried (tests and diagnostics).
size_t pending_fingerprint_queries();
// Tells the service the user's choice. 0, 12 (code without a name), 28,
// 26 or 1 (exchange failed).
[[nodiscard]] uint8_t set_remote_device_type(const char *mac, uint8_t code);

// Copy of a record, for tests and diagnostics; false when absent.
bool get_fingerprint_record(const char *mac, FINGERPRINTS_INFO *out);

// The query body of a record, as sent (compact JSON); empty on failure.
std::string build_fingerprint_query(const FINGERPRINTS_INFO &rec, uint8_t local_code);
