#include "ctrl/device_type.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/strutil.h"
#include "ctrl/capture.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/device_fingerprints.h"
#include "ctrl/fingerprint_tables.h"
#include "ctrl/sys_helpers.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace {

constexpr size_t kArpLineMax = 1023;
constexpr uint8_t kArpComplete = 0x2;

using device_table = std::map<std::string, device_info_t, std::less<>>;

// Guards every entry's fields; see the header for the rules.
std::shared_mutex g_dev_lock;
device_table *g_dev_table;

// The record file lags the table: a change only marks it stale, and the
// capture's scan (or a user setting, or the stop) writes it once. Writers
// take g_record_mutex, never the table's lock, so two writes cannot
// interleave on the temporary file and packets are not held up by a write.
std::mutex g_record_mutex;
std::atomic<bool> g_record_stale;
std::atomic<uint64_t> g_record_writes;

// The writer thread: a change wakes it, it lets the rest of the burst
// gather for kRecordDelay, then writes once. It does not depend on
// packets arriving after the change, unlike the capture's scan.
constexpr auto kRecordDelay = std::chrono::seconds(1);
std::mutex g_writer_mutex;
std::condition_variable g_writer_wake;
bool g_writer_stop;
bool g_writer_running;
pthread_t g_writer;

void *record_writer(void *) noexcept
{
    std::unique_lock lock(g_writer_mutex);
    for (;;) {
        g_writer_wake.wait(lock, [] { return g_writer_stop || g_record_stale.load(); });
        if (g_writer_stop) break;
        g_writer_wake.wait_for(lock, kRecordDelay, [] { return g_writer_stop; });
        lock.unlock();
        flush_device_record();
        lock.lock();
    }
    return nullptr;
}

void mark_record_stale()
{
    if (g_record_stale.exchange(true)) return;
    // under the writer's mutex, so the wake-up cannot fall between its
    // look at the flag and its wait
    { std::lock_guard lock(g_writer_mutex); }
    g_writer_wake.notify_one();
}

reader_thread g_reader;
bool g_reader_running;
std::string g_arp_path = "/proc/net/arp";

void upper_mac(char *mac)
{
    for (; *mac; ++mac) *mac = static_cast<char>(toupper(static_cast<unsigned char>(*mac)));
}

// The MAC text of the table, without snprintf: it runs for every packet.
void format_mac(const uint8_t *m, char out[DEV_MAC_LEN])
{
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 6; ++i) {
        out[i * 3] = kHex[m[i] >> 4];
        out[i * 3 + 1] = kHex[m[i] & 15];
        out[i * 3 + 2] = i == 5 ? '\0' : ':';
    }
}

bool is_single_type(uint32_t type)
{
    return type != 0 && (type & (type - 1)) == 0 && type <= DEV_MAC;
}

// Strong sources (MAC prefix, DHCP): disjoint evidence replaces the old.
void merge_strong(device_info_t *e, uint32_t t, uint8_t source)
{
    if ((e->type & t) == 0) {
        e->type = t;
        e->fromFlag = source;
    } else {
        e->type &= t;
        e->fromFlag |= source;
    }
}

// Weak sources (application protocol, User-Agent): fill or narrow only.
void merge_weak(device_info_t *e, uint32_t t, uint8_t source)
{
    if (e->type == 0) {
        e->type = t;
        e->fromFlag = source;
    } else if (e->type & t) {
        e->type &= t;
        e->fromFlag |= source;
    }
}

// Caller holds the write lock.
device_info_t *find_or_insert(const char *mac, bool *inserted)
{
    *inserted = false;
    auto it = g_dev_table->find(std::string_view(mac));
    if (it != g_dev_table->end()) return &it->second;
    device_info_t e{};
    acc_strlcpy(e.mac, mac, sizeof(e.mac));
    *inserted = true;
    return &g_dev_table->emplace(std::string(mac), e).first->second;
}

bool add_obj_value(json_object *obj, const char *key, json_object *val)
{
    if (val && json_object_object_add(obj, key, val) == 0) return true;
    json_object_put(val);
    return false;
}

// The ARP table's text; false when it cannot be read.
bool read_arp_text(std::string *out)
{
    file_ptr f(fopen(g_arp_path.c_str(), "re"));
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f.get())) > 0) out->append(buf, n);
    return !ferror(f.get());
}

// Local type of a listed MAC: the table's, or its prefix rule's.
uint32_t lookup_type(const std::string &mac)
{
    {
        std::shared_lock lock(g_dev_lock);
        if (g_dev_table) {
            auto it = g_dev_table->find(mac);
            if (it != g_dev_table->end()) return it->second.type;
        }
    }
    uint8_t bytes[6];
    if (string_to_mac(mac.c_str(), bytes, sizeof(bytes)) != 0) return 0;
    return get_type_by_mac(bytes, sizeof(bytes));
}

// Writes text to path through a temporary file, so a crash mid-write
// never leaves a truncated record file.
void write_file_replacing(const char *path, const char *text)
{
    std::string tmp = std::string(path) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t len = strlen(text), off = 0;
    while (off < len) {
        ssize_t w = write(fd, text + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    bool ok = off == len && write(fd, "\n", 1) == 1;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) unlink(tmp.c_str());
}

}  // namespace

uint8_t device_type_to_code(uint32_t type)
{
    switch (type) {
    case DEV_WINDOWS: return 1;
    case DEV_PS4: return 2;
    case DEV_PS5: return 8;
    case DEV_PS4 | DEV_PS5: return 2;
    case DEV_XBOX: return 3;
    case DEV_SWITCH: return 4;
    case DEV_ANDROID: return 5;
    case DEV_IPAD: case DEV_IPHONE: case DEV_IPOD: case DEV_APPLE_MOBILE: return 6;
    case DEV_MAC: return 7;
    case DEV_OTHER: return 99;
    default: return 0;
    }
}

bool device_code_to_type(int64_t code, uint32_t *type)
{
    switch (code) {
    case 1: *type = DEV_WINDOWS; return true;
    case 2: *type = DEV_PS4; return true;
    case 3: *type = DEV_XBOX; return true;
    case 4: *type = DEV_SWITCH; return true;
    case 8: *type = DEV_PS5; return true;
    case 99: *type = DEV_OTHER; return true;
    default: return false;
    }
}

uint8_t device_type_init(const char *ifname)
{
    if (!ifname) {
        LOG_E("the argument point is NULL!");
        return 2;
    }
    if (device_fingerprints_init() != 0) {
        LOG_E("device_fingerprints_init() faild.");
        return 1;
    }
    set_fingerprint_key(g_ctrl_ctx.cfg.fingerprint_key);
    if (dhcp_fingerprints_init() != 0) {
        LOG_E("dhcp_fingerprints_init() faild.");
        return 1;
    }
    if (http_fingerprints_init() != 0) {
        LOG_E("http_fingerprints_init() faild.");
        return 1;
    }
    {
        std::unique_lock lock(g_dev_lock);
        if (!g_dev_table) g_dev_table = new (std::nothrow) device_table();
        if (!g_dev_table) {
            LOG_E("map device info map create faild.");
            return 1;
        }
    }
    if (!g_reader.workflow) {
        g_reader.workflow = init_workflow(ifname);
        if (!g_reader.workflow) return 1;
        if (const uint32_t s = g_ctrl_ctx.cfg.capture_flow_idle_s; s != 0)
            g_reader.workflow->flow_idle_ms = uint64_t{s} * 1000;
        g_reader.thread_id = 0;
    }
    load_device_record();
    return 0;
}

uint8_t device_type_start_threads()
{
    if (!g_reader.workflow || g_reader_running) return 0;
    int rc = pthread_create(&g_reader.pthread, nullptr, run_pcap_loop, &g_reader);
    if (rc != 0) {
        LOG_E("create() failed: %s", strerror(rc));
        return 3;
    }
    g_reader_running = true;
    if (!g_writer_running) {
        g_writer_stop = false;
        rc = pthread_create(&g_writer, nullptr, record_writer, nullptr);
        // without it the capture's scans and the stop still write the file
        if (rc != 0) LOG_E("create() failed: %s", strerror(rc));
        g_writer_running = rc == 0;
    }
    return 0;
}

void device_type_stop_threads()
{
    if (g_reader.workflow) {
        if (g_reader_running) {
            break_pcap_loop(g_reader.workflow);
            int rc = pthread_join(g_reader.pthread, nullptr);
            if (rc != 0) LOG_E("pthread_join() failed: %s", strerror(rc));
            g_reader_running = false;
        }
        close_workflow(g_reader.workflow);
        g_reader.workflow = nullptr;
    }
    if (g_writer_running) {
        {
            std::lock_guard lock(g_writer_mutex);
            g_writer_stop = true;
        }
        g_writer_wake.notify_one();
        int rc = pthread_join(g_writer, nullptr);
        if (rc != 0) LOG_E("pthread_join() failed: %s", strerror(rc));
        g_writer_running = false;
    }
    // what the writer has not written yet
    flush_device_record();
}

void load_device_record()
{
    json_ptr root(json_object_from_file(g_ctrl_ctx.cfg.device_info));
    if (!root || !json_object_is_type(root.get(), json_type_object)) return;
    json_object *list = nullptr;
    if (!json_object_object_get_ex(root.get(), "devList", &list) ||
        !json_object_is_type(list, json_type_array)) {
        LOG_W("[device record] devList is not exist!");
        return;
    }
    size_t n = json_object_array_length(list);
    LOG_I("devList num: %d", static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
        json_object *item = json_object_array_get_idx(list, i);
        json_object *jt = nullptr, *jf = nullptr, *jm = nullptr;
        if (!item || !json_object_object_get_ex(item, "devType", &jt) ||
            !json_object_object_get_ex(item, "fromFlag", &jf) ||
            !json_object_object_get_ex(item, "devMac", &jm))
            continue;
        device_info_t e{};
        const char *mac = json_object_get_string(jm);
        acc_strlcpy(e.mac, mac ? mac : "", sizeof(e.mac));
        e.type = static_cast<uint32_t>(json_object_get_int64(jt));
        e.fromFlag = static_cast<uint8_t>(json_object_get_int64(jf));
        LOG_I("devMac:%s devType:%u fromFlag:%u", e.mac, e.type, e.fromFlag);
        std::unique_lock lock(g_dev_lock);
        if (g_dev_table) g_dev_table->emplace(std::string(e.mac), e);
    }
}

void save_device_record()
{
    std::lock_guard wlock(g_record_mutex);
    g_record_stale.store(false);
    std::vector<device_info_t> rows;
    {
        std::shared_lock lock(g_dev_lock);
        if (!g_dev_table) return;
        rows.reserve(g_dev_table->size());
        for (const auto &[key, e] : *g_dev_table) rows.push_back(e);
    }
    json_ptr root(json_object_new_object());
    json_object *list = json_object_new_array();
    if (!root || !add_obj_value(root.get(), "devList", list)) return;
    for (const device_info_t &e : rows) {
        json_object *item = json_object_new_object();
        if (!item) return;
        if (!add_obj_value(item, "devMac", json_object_new_string(e.mac)) ||
            !add_obj_value(item, "devType", json_object_new_int64(e.type)) ||
            !add_obj_value(item, "fromFlag", json_object_new_int(e.fromFlag)) ||
            json_object_array_add(list, item) != 0) {
            json_object_put(item);
            return;
        }
    }
    const char *text = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (text) {
        write_file_replacing(g_ctrl_ctx.cfg.device_info, text);
        g_record_writes.fetch_add(1);
    }
}

void flush_device_record()
{
    if (g_record_stale.load()) save_device_record();
}

uint64_t device_record_write_count()
{
    return g_record_writes.load();
}

void set_arp_table_path(const char *path)
{
    g_arp_path = path ? path : "/proc/net/arp";
}

std::vector<arp_entry> parse_arp_table(std::string_view text, const char *ifname, const char *log_tag)
{
    std::vector<arp_entry> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.size() > kArpLineMax) line = line.substr(0, kArpLineMax);
        // fields: address, hardware type, flags, hardware address, mask, device
        std::string_view f[6];
        int nf = 0;
        size_t pos = 0;
        while (nf < 6) {
            pos = line.find_first_not_of(" \t", pos);
            if (pos == std::string_view::npos) break;
            size_t end = line.find_first_of(" \t", pos);
            f[nf++] = line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
            if (end == std::string_view::npos) break;
            pos = end;
        }
        if (nf < 6) {
            if (nf > 0) LOG_E("%s get dev information failed, num : %d.", log_tag, nf);
            continue;
        }
        char flags_text[16] = {};
        if (f[2].size() >= sizeof(flags_text)) continue;
        memcpy(flags_text, f[2].data(), f[2].size());
        unsigned long flags = strtoul(flags_text, nullptr, 16);
        if (!(flags & kArpComplete) || f[5] != ifname) continue;
        arp_entry e;
        e.ip.assign(f[0].substr(0, 15));
        e.mac.assign(f[3].substr(0, DEV_MAC_LEN - 1));
        for (char &c : e.mac) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        out.push_back(std::move(e));
    }
    return out;
}

uint8_t get_device_list(ctrl_context *ctx, json_object *arr)
{
    if (!ctx || !arr) {
        LOG_E("the argument point is NULL!");
        return 2;
    }
    std::string text;
    if (!read_arp_text(&text)) {
        LOG_E("[dev] read arp table [ %s ] error, errno : %d, msg : %s.", g_arp_path.c_str(), errno,
              strerror(errno));
        return 18;
    }
    for (const arp_entry &a : parse_arp_table(text, ctx->cfg.net_device, "[dev]")) {
        uint8_t code = device_type_to_code(lookup_type(a.mac));
        json_object *item = json_object_new_object();
        if (!item || !add_obj_value(item, "devType", json_object_new_int(code)) ||
            !add_obj_value(item, "devName", json_object_new_string("UNKNOWN")) ||
            !add_obj_value(item, "devIpv4", json_object_new_string(a.ip.c_str())) ||
            !add_obj_value(item, "devMac", json_object_new_string(a.mac.c_str())) ||
            json_object_array_add(arr, item) != 0) {
            LOG_E("[dev] create new json object failed.");
            json_object_put(item);
        }
    }
    return 0;
}

uint8_t get_device_info(ctrl_context *ctx, json_object *reply)
{
    if (!ctx || !reply) {
        LOG_E("the argument point is NULL!");
        return 2;
    }
    std::string text;
    if (!read_arp_text(&text)) {
        LOG_E("[get plugin] read arp table [ %s ] error: %s.", g_arp_path.c_str(), strerror(errno));
        return 18;
    }
    json_object *arr = json_object_new_array();
    if (!arr) return 28;
    if (json_object_object_add(reply, "devInfo", arr) != 0) {
        json_object_put(arr);
        return 28;
    }
    for (const arp_entry &a : parse_arp_table(text, ctx->cfg.net_device, "[get plugin]")) {
        uint32_t type = lookup_type(a.mac);
        uint8_t code = device_type_to_code(type);
        // the cached answer: the query itself runs on the fingerprint thread
        uint8_t remote = request_remote_device_type(a.mac.c_str(), code);
        LOG_D("mac:%s, device type:%u, remote type:%u", a.mac.c_str(), type, remote);
        json_object *item = json_object_new_object();
        if (!item || !add_obj_value(item, "type", json_object_new_int(code)) ||
            !add_obj_value(item, "ip", json_object_new_string(a.ip.c_str())) ||
            !add_obj_value(item, "mac", json_object_new_string(a.mac.c_str())) ||
            json_object_array_add(arr, item) != 0) {
            LOG_E("[get plugin] create new json object failed.");
            json_object_put(item);
        }
    }
    return 0;
}

uint8_t set_device_info(json_object *arr)
{
    if (!arr || !json_object_is_type(arr, json_type_array)) {
        LOG_E("[set dev] parse setDevice array failed.");
        return 26;
    }
    size_t n = json_object_array_length(arr);
    for (size_t i = 0; i < n; ++i) {
        json_object *item = json_object_array_get_idx(arr, i);
        if (!item || !json_object_is_type(item, json_type_object)) {
            LOG_E("[set dev] parse setDevice array failed.");
            return 26;
        }
        json_object *jm = nullptr, *jt = nullptr;
        if (!json_object_object_get_ex(item, "devMac", &jm)) {
            LOG_E("[set dev] cannot find devMac object.");
            return 27;
        }
        if (!json_object_is_type(jm, json_type_string)) {
            LOG_E("[set dev] devMac is not a string.");
            return 12;  // the wrong-type code of the other routes
        }
        char mac[DEV_MAC_LEN];
        acc_strlcpy(mac, json_object_get_string(jm), sizeof(mac));
        upper_mac(mac);
        if (!json_object_object_get_ex(item, "devType", &jt)) {
            LOG_E("[set dev] cannot find devType object.");
            return 27;
        }
        int64_t code = json_object_get_int64(jt);
        uint8_t rc = set_remote_device_type(mac, static_cast<uint8_t>(code % 256));
        if (rc != 0) {
            LOG_E("set remote device type failed, mac: %s, type: %d.", mac, static_cast<int>(code));
            return rc;
        }
        uint32_t type;
        if (!device_code_to_type(code, &type)) {
            LOG_E("[set dev] devType is error: %d.", static_cast<int>(code));
            return 13;
        }
        std::unique_lock lock(g_dev_lock);
        if (!g_dev_table) return 1;
        bool inserted;
        device_info_t *e = find_or_insert(mac, &inserted);
        e->type = type;
        e->fromFlag = FROM_USER;
    }
    save_device_record();
    return 0;
}

void device_type_detection(const device_evidence &ev)
{
    if (!ev.src_mac) return;
    char mac[DEV_MAC_LEN];
    format_mac(ev.src_mac, mac);
    if (strcasecmp(mac, g_ctrl_ctx.cfg.route_mac) == 0) return;

    ensure_fingerprint_record(mac);
    bool dhcp = ev.master_protocol == APP_PROTO_DHCP || ev.app_protocol == APP_PROTO_DHCP;
    bool http = ev.master_protocol == APP_PROTO_HTTP || ev.app_protocol == APP_PROTO_HTTP;
    bool has_ua = ev.user_agent && ev.user_agent[0];
    // the DHCP texts come from the message itself; a DHCP flow without a
    // readable client message has nothing to offer
    const dhcp_info_t *d = dhcp ? ev.dhcp : nullptr;
    if (d)
        record_dhcp_fingerprint(mac, d->msg_type, d->options, d->option55, d->option60);
    else if (http && has_ua)
        record_user_agent(mac, ev.user_agent);

    bool changed;
    {
        std::unique_lock lock(g_dev_lock);
        if (!g_dev_table) return;
        bool inserted;
        device_info_t *e = find_or_insert(mac, &inserted);
        if (e->fromFlag == FROM_USER) return;
        const uint32_t old_type = e->type;
        const uint8_t old_from = e->fromFlag;
        if (inserted) {
            uint32_t t = get_type_by_mac(ev.src_mac, 6);
            LOG_I("get_type_by_mac: mac=%s, device_type=%u", mac, t);
            if (t) merge_strong(e, t, FROM_MAC);
        }
        if (d) {
            uint32_t t = get_type_by_dhcp(d->msg_type, d->options, d->option55, d->option60);
            LOG_I("get_type_by_dhcp: mac=%s, dhcp_type=%u, options=\"%s\", fingerprint=\"%s\", "
                  "class_ident=\"%s\", device_type=%u",
                  mac, d->msg_type, d->options, d->option55, d->option60, t);
            if (t) merge_strong(e, t, FROM_DHCP);
        }
        if (!(e->fromFlag & (FROM_DHCP | FROM_MAC)) || !is_single_type(e->type)) {
            if (!(e->fromFlag & FROM_APP)) {
                uint32_t t = get_type_by_app_protocol(ev.app_protocol);
                if (t) {
                    LOG_I("get_type_by_app_protocol: mac=%s, device_type=%u", mac, t);
                    merge_weak(e, t, FROM_APP);
                }
            }
            if (http && has_ua && !(e->fromFlag & FROM_HTTP)) {
                uint32_t t = get_type_by_http(ev.user_agent);
                if (t) {
                    LOG_I("get_type_by_http: mac=%s, user_agent=\"%s\", device_type=%u", mac, ev.user_agent, t);
                    merge_weak(e, t, FROM_HTTP);
                }
            }
        }
        changed = e->type != old_type || e->fromFlag != old_from;
    }
    if (changed) mark_record_stale();
}

bool get_device_entry(const char *mac, device_info_t *out)
{
    std::shared_lock lock(g_dev_lock);
    if (!g_dev_table || !mac) return false;
    auto it = g_dev_table->find(std::string_view(mac));
    if (it == g_dev_table->end()) return false;
    *out = it->second;
    return true;
}

void clear_device_table()
{
    std::unique_lock lock(g_dev_lock);
    if (!g_dev_table) g_dev_table = new (std::nothrow) device_table();
    if (g_dev_table) g_dev_table->clear();
}
