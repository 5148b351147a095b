#include "ctrl/device_fingerprints.h"
#include "ctrl/json_util.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/strutil.h"
#include "ctrl/https_client.h"
#include "ctrl/sys_helpers.h"

#include <json-c/json.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

namespace {

struct code_name {
    uint8_t code;
    const char *name;
};
// Name to code: tried in this order, a name matching when it begins with
// the entry's text ("Xbox One" is an Xbox).
constexpr code_name kNameOrder[] = {
    {1, "Windows"}, {2, "PlayStation 4"}, {3, "Xbox"},   {3, "Xbox 360"},     {4, "Nintendo Switch"},
    {5, "Android"}, {6, "iOS"},           {8, "PlayStation 5"}, {7, "Mac OS"}, {99, "Other"},
};

constexpr size_t kUrlMax = 255;

std::mutex g_fp_mutex;
// MAC text -> record; records are never removed.
std::map<std::string, std::unique_ptr<FINGERPRINTS_INFO>, std::less<>> *g_fp_store;
std::string g_fp_key;

// Caller holds g_fp_mutex. Null only when memory runs out.
FINGERPRINTS_INFO *find_or_create(std::string_view mac, bool *created)
{
    *created = false;
    if (!g_fp_store) return nullptr;
    auto it = g_fp_store->find(mac);
    if (it != g_fp_store->end()) return it->second.get();
    std::unique_ptr<FINGERPRINTS_INFO> rec(new (std::nothrow) FINGERPRINTS_INFO());
    if (!rec) return nullptr;
    acc_strlcpy(rec->mac, std::string(mac).c_str(), sizeof(rec->mac));
    rec->ucChanged = 1;
    FINGERPRINTS_INFO *p = rec.get();
    g_fp_store->emplace(std::string(mac), std::move(rec));
    *created = true;
    return p;
}

// Replaces field by text when they differ; true when it changed.
bool update_field(char *field, size_t size, const char *text)
{
    if (!text) text = "";
    if (strncmp(field, text, size - 1) == 0) return false;
    acc_strlcpy(field, text, size);
    return true;
}

// Percent-encodes everything but unreserved characters.
std::string url_escape(std::string_view s)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The endpoint's address with the key; empty when it passes 255 bytes.
std::string service_url(uint8_t endpoint)
{
    std::string url = endpoint_url(endpoint);
    url += "?key=";
    url += url_escape(g_fp_key);
    if (url.size() > kUrlMax) {
        LOG_E("[remote device] the url is too long: %zu.", url.size());
        return {};
    }
    return url;
}

}  // namespace

const char *device_code_name(uint8_t code)
{
    switch (code) {
    case 1: return "Windows";
    case 2: return "PlayStation 4";
    case 3: return "Xbox";
    case 4: return "Nintendo Switch";
    case 5: return "Android";
    case 6: return "iOS";
    case 7: return "Mac OS";
    case 8: return "PlayStation 5";
    case 99: return "Other";
    default: return nullptr;
    }
}

uint8_t device_name_code(const char *name)
{
    if (!name) return 0;
    for (const code_name &e : kNameOrder)
        if (strncmp(name, e.name, strlen(e.name)) == 0) return e.code;
    return 0;
}

uint8_t device_fingerprints_init()
{
    std::lock_guard lock(g_fp_mutex);
    if (g_fp_store) return 0;
    g_fp_store = new (std::nothrow) std::map<std::string, std::unique_ptr<FINGERPRINTS_INFO>, std::less<>>();
    if (!g_fp_store) {
        LOG_E("create device fingerprints map faild.");
        return 1;
    }
    return 0;
}

void set_fingerprint_key(const char *key)
{
    std::lock_guard lock(g_fp_mutex);
    g_fp_key = key ? key : "";
}

void ensure_fingerprint_record(const char *mac)
{
    if (!mac) return;
    std::lock_guard lock(g_fp_mutex);
    bool created;
    (void)find_or_create(mac, &created);
}

void record_dhcp_fingerprint(const char *mac, uint8_t msg_type, const char *options,
                             const char *opt55, const char *opt60)
{
    if (!mac || (msg_type != 1 && msg_type != 3)) return;
    std::lock_guard lock(g_fp_mutex);
    bool created;
    FINGERPRINTS_INFO *rec = find_or_create(mac, &created);
    if (!rec) return;
    bool discover = msg_type == 1;
    bool changed = false;
    changed |= update_field(discover ? rec->szDiscoverOptions : rec->szRequestOptions, FP_TEXT_LEN, options);
    changed |= update_field(discover ? rec->szDiscoverOption55 : rec->szRequestOption55, FP_TEXT_LEN, opt55);
    changed |= update_field(discover ? rec->szDiscoverOption60 : rec->szRequestOption60, FP_TEXT_LEN, opt60);
    if (changed) rec->ucChanged = 1;
}

void record_user_agent(const char *mac, const char *user_agent)
{
    if (!mac || !user_agent || !*user_agent) return;
    std::lock_guard lock(g_fp_mutex);
    bool created;
    FINGERPRINTS_INFO *rec = find_or_create(mac, &created);
    if (!rec) return;
    // compare what a slot can hold: a longer text is stored cut
    for (auto &slot : rec->szUserAgent)
        if (strncmp(slot, user_agent, FP_UA_LEN - 1) == 0) return;
    acc_strlcpy(rec->szUserAgent[rec->ucNextSlot % FP_UA_SLOTS], user_agent, FP_UA_LEN);
    rec->ucNextSlot = static_cast<uint8_t>((rec->ucNextSlot + 1) % FP_UA_SLOTS);
    rec->ucChanged = 1;
}

bool get_fingerprint_record(const char *mac, FINGERPRINTS_INFO *out)
{
    std::lock_guard lock(g_fp_mutex);
    if (!g_fp_store || !mac) return false;
    auto it = g_fp_store->find(std::string_view(mac));
    if (it == g_fp_store->end()) return false;
    *out = *it->second;
    return true;
}

std::string build_fingerprint_query(const FINGERPRINTS_INFO &rec, uint8_t local_code)
{
    json_ptr obj(json_object_new_object());
    if (!obj) {
        LOG_E("json_object_new_object() failed");
        return {};
    }
    bool ok = json_add_str(obj.get(), "mac", rec.mac);
    if (const char *name = device_code_name(local_code)) ok = ok && json_add_str(obj.get(), "local_device_name", name);
    const struct {
        const char *key;
        const char *val;
    } fields[] = {
        {"dhcp_discover_options", rec.szDiscoverOptions},
        {"dhcp_discover_option60", rec.szDiscoverOption60},
        {"dhcp_request_options", rec.szRequestOptions},
        {"dhcp_request_option55", rec.szRequestOption55},
        {"dhcp_request_option60", rec.szRequestOption60},
    };
    for (const auto &f : fields)
        if (ok && f.val[0]) ok = json_add_str(obj.get(), f.key, f.val);
    json_object *agents = nullptr;
    for (const auto &slot : rec.szUserAgent) {
        if (!ok || !slot[0]) continue;
        if (!agents) {
            agents = json_object_new_array();
            if (!agents || json_object_object_add(obj.get(), "http_user_agents", agents) != 0) {
                json_object_put(agents);
                ok = false;
                continue;
            }
        }
        json_object *s = json_object_new_string(slot);
        if (!s || json_object_array_add(agents, s) != 0) {
            json_object_put(s);
            ok = false;
        }
    }
    if (!ok) {
        LOG_E("json_object_new_object() failed");
        return {};
    }
    const char *text = json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (!text) {
        LOG_E(" the point is NULL!");
        return {};
    }
    return text;
}

uint8_t get_remote_device_type(const char *mac, uint8_t local_code)
{
    if (!mac) return 0;
    std::string body;
    {
        std::lock_guard lock(g_fp_mutex);
        bool created;
        FINGERPRINTS_INFO *rec = find_or_create(mac, &created);
        if (!rec) return 0;
        if (!rec->ucChanged) return rec->ucRemoteType;
        body = build_fingerprint_query(*rec, local_code);
    }
    if (body.empty()) return 0;
    std::string url = service_url(EP_FP_QUERY);
    if (url.empty()) return 0;
    LOG_D("[remote device] request json string: %s", body.c_str());
    https_rsp_guard g;
    if (https_sync_get_with_json_data(url.c_str(), body.c_str(), body.size(), &g.rsp) != 0 ||
        g.rsp.http_code != 200) {
        LOG_E("[remote device] get device failed!");
        return 0;
    }
    std::string_view text(g.rsp.data ? g.rsp.data : "", g.rsp.length);
    LOG_D("[remote device] response json string: %.*s", static_cast<int>(text.size()), text.data());
    json_ptr answer(parse_json_text(text));
    if (!answer || !json_object_is_type(answer.get(), json_type_object)) {
        LOG_E("parse json failed!");
        return 0;
    }
    json_object *name = nullptr;
    uint8_t code = 0;
    if (json_object_object_get_ex(answer.get(), "device_name", &name) &&
        json_object_is_type(name, json_type_string))
        code = device_name_code(json_object_get_string(name));
    std::lock_guard lock(g_fp_mutex);
    bool created;
    if (FINGERPRINTS_INFO *rec = find_or_create(mac, &created)) {
        rec->ucRemoteType = code;
        rec->ucChanged = 0;
    }
    return code;
}

namespace {

// Devices waiting for the query thread, and the MACs among them or being
// queried (so a device is queued once). Guarded by g_query_mutex, never
// held together with g_fp_mutex or during an exchange.
struct query_job {
    std::string mac;
    uint8_t local_code;
};
// Never destroyed: the query thread may use them while the process ends.
struct query_queue {
    std::condition_variable wake;
    std::deque<query_job> jobs;
    std::set<std::string, std::less<>> macs;
    bool thread_up = false;
};
std::mutex g_query_mutex;
query_queue &g_query = *new query_queue;

void *query_thread(void *)
{
    https_set_thread_timeout(FP_QUERY_TIMEOUT_SEC);
    for (;;) {
        query_job job;
        {
            std::unique_lock lock(g_query_mutex);
            g_query.wake.wait(lock, [] { return !g_query.jobs.empty(); });
            job = std::move(g_query.jobs.front());
            g_query.jobs.pop_front();
        }
        uint8_t remote = get_remote_device_type(job.mac.c_str(), job.local_code);
        LOG_D("[remote device] mac:%s, local type:%u, remote type:%u", job.mac.c_str(),
              job.local_code, remote);
        std::lock_guard lock(g_query_mutex);
        g_query.macs.erase(job.mac);
    }
    return nullptr;
}

// Caller holds g_query_mutex.
void queue_query(const char *mac, uint8_t local_code)
{
    if (g_query.macs.count(std::string_view(mac)) != 0) return;
    if (g_query.jobs.size() >= FP_QUERY_QUEUE_MAX) return;  // asked again by the next listing
    if (!g_query.thread_up) {
        pthread_t tid;
        int rc = pthread_create(&tid, nullptr, query_thread, nullptr);
        if (rc != 0) {
            LOG_E("create fingerprint query pthread failed: %s.", strerror(rc));
            return;
        }
        pthread_detach(tid);
        g_query.thread_up = true;
    }
    g_query.jobs.push_back({mac, local_code});
    g_query.macs.emplace(mac);
    g_query.wake.notify_one();
}

}  // namespace

uint8_t request_remote_device_type(const char *mac, uint8_t local_code)
{
    if (!mac) return 0;
    uint8_t cached;
    bool changed;
    {
        std::lock_guard lock(g_fp_mutex);
        bool created;
        FINGERPRINTS_INFO *rec = find_or_create(mac, &created);
        if (!rec) return 0;
        cached = rec->ucRemoteType;
        changed = rec->ucChanged != 0;
    }
    if (changed) {
        std::lock_guard lock(g_query_mutex);
        queue_query(mac, local_code);
    }
    return cached;
}

size_t pending_fingerprint_queries()
{
    std::lock_guard lock(g_query_mutex);
    return g_query.macs.size();
}

uint8_t set_remote_device_type(const char *mac, uint8_t code)
{
    const char *name = device_code_name(code);
    if (!mac || !name) {
        LOG_E("[remote device] device type is error: %u", code);
        return 12;
    }
    json_ptr obj(json_object_new_object());
    if (!obj || !json_add_str(obj.get(), "mac", mac) || !json_add_str(obj.get(), "device_name", name)) {
        LOG_E("[remote device] json_object_new_object() failed");
        return 28;
    }
    {
        std::lock_guard lock(g_fp_mutex);
        if (g_fp_store) {
            auto it = g_fp_store->find(std::string_view(mac));
            if (it != g_fp_store->end()) it->second->ucRemoteType = code;
        }
    }
    const char *text = json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (!text) {
        LOG_E("[remote device] json_object_to_json_string_ext() failed");
        return 26;
    }
    std::string url = service_url(EP_FP_MODIFY);
    if (url.empty()) return 1;
    LOG_D("[remote device] request json string: %s", text);
    https_rsp_guard g;
    if (https_sync_post(url.c_str(), text, strlen(text), &g.rsp) != 0) {
        LOG_E("[remote device] set device failed!");
        return 1;
    }
    LOG_D("[remote device] response json string: %.*s", static_cast<int>(g.rsp.length),
          g.rsp.data ? g.rsp.data : "");
    return 0;
}
