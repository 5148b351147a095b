// The LAN device table: MAC text -> detected type and its sources, the
// device record file, the ARP listing and the detection hook that the
// capture calls for every packet. Also the start and stop of device
// detection as a whole.
//
// The table is one ordered map (byte-wise order of the MAC text) guarded
// by one read-write lock inside this module; entries are never removed.
// The lock is never held during a cloud exchange nor together with the
// fingerprint store's mutex.
#pragma once

#include "ctrl/dhcp_parse.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ctrl_context;

// Device type bits (internal numbering).
enum device_type_bit : uint32_t {
    DEV_WINDOWS = 0x1,
    DEV_PS4 = 0x2,
    DEV_PS5 = 0x4,
    DEV_XBOX = 0x8,
    DEV_SWITCH = 0x10,
    DEV_ANDROID = 0x20,
    DEV_IPAD = 0x40,
    DEV_IPHONE = 0x80,
    DEV_IPOD = 0x100,
    DEV_MAC = 0x200,
    DEV_APPLE_MOBILE = 0x1C0,  // iPad, iPhone or iPod
    DEV_OTHER = 0xFFE0,        // neither a console nor a Windows PC
};

// Sources of a type (fromFlag bits).
enum device_from_bit : uint8_t {
    FROM_USER = 0x1,   // exactly 1: frozen by the user
    FROM_DHCP = 0x2,
    FROM_APP = 0x4,
    FROM_MAC = 0x8,
    FROM_HTTP = 0x10,
};

inline constexpr size_t DEV_MAC_LEN = 18;

#pragma pack(push, 1)
struct device_info_t {
    char mac[DEV_MAC_LEN];  // "%02X:..." as captured, or as written in the file
    uint32_t type;          // candidate type bits; 0 none yet
    uint8_t fromFlag;       // device_from_bit set
};
#pragma pack(pop)
static_assert(sizeof(device_info_t) == 23);
static_assert(offsetof(device_info_t, type) == 18 && offsetof(device_info_t, fromFlag) == 22);

// Application code of a type set (listing), and type set of a code (the
// user's setting; false for codes without one, among them 5, 6, 7).
uint8_t device_type_to_code(uint32_t type);
bool device_code_to_type(int64_t code, uint32_t *type);

// Detection start: fingerprint store, rule tables, table, capture on
// ifname (an interface or a readable capture file), record file. 0, 1
// or 2.
[[nodiscard]] uint8_t device_type_init(const char *ifname);
// 0, or 3 when the capture thread cannot be created.
[[nodiscard]] uint8_t device_type_start_threads();
void device_type_stop_threads();

void load_device_record();
// Writes the whole table to the record file now (temporary file, then
// rename), outside the table's write lock.
void save_device_record();
// Writes it when a detection changed the table since the last write. The
// record writer thread (started with the capture) calls it a second after
// a change, the capture after each idle scan and when its loop ends, the
// stop once more: many changes in a burst cost one write.
void flush_device_record();
// Record files written so far (tests, benchmarks).
uint64_t device_record_write_count();

// One line of the kernel's ARP table selected for the listing.
struct arp_entry {
    std::string ip;
    std::string mac;  // uppercase
};
// Complete entries (flag 0x2) on ifname from the text of /proc/net/arp.
// Lines without two usable words are logged with log_tag and skipped.
std::vector<arp_entry> parse_arp_table(std::string_view text, const char *ifname, const char *log_tag);
// Where the ARP table is read; tests may point it elsewhere.
void set_arp_table_path(const char *path);

[[nodiscard]] uint8_t get_device_list(ctrl_context *ctx, json_object *arr);
[[nodiscard]] uint8_t get_device_info(ctrl_context *ctx, json_object *reply);
[[nodiscard]] uint8_t set_device_info(json_object *arr);

// What the capture hands over for one packet of a flow.
struct device_evidence {
    const uint8_t *src_mac;       // 6 bytes: source of the flow's first packet
    uint16_t master_protocol;     // nDPI pair as last detected
    uint16_t app_protocol;
    const char *user_agent;       // HTTP request's User-Agent; null or empty when none
    const dhcp_info_t *dhcp;      // last client DHCP message of the flow; null when none
};
void device_type_detection(const device_evidence &ev);

// Copy of an entry (tests, diagnostics); false when absent.
bool get_device_entry(const char *mac, device_info_t *out);
// Empties the table (tests only).
void clear_device_table();
