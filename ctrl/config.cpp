#include "ctrl/config.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/manage_proto.h"
#include "common/strutil.h"
#include "ctrl/http_guard.h"
#include "ctrl/sys_helpers.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

// The cloud settings' defaults come from the build (ctrl/CMakeLists.txt).
#if !defined(ACC_CLOUD_API_HOST) || !defined(ACC_CLOUD_WEB_HOST) || !defined(ACC_PACKAGE_HOST) || \
    !defined(ACC_LOG_HOST) || !defined(ACC_CA_FILE) || !defined(ACC_GUID_SALT) ||              \
    !defined(ACC_UPGRADE_KEY) || !defined(ACC_FINGERPRINT_KEY)
#error "the cloud settings' build defaults are missing"
#endif

namespace {

constexpr size_t kSaltLen = 26;
static_assert(sizeof(ACC_GUID_SALT) - 1 == kSaltLen, "the guid salt has 26 characters");

const json_object *get_typed(const json_object *obj, const char *key, json_type type)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, type)) return nullptr;
    return v;
}

const char *get_str(const json_object *obj, const char *key, int *len)
{
    const json_object *v = get_typed(obj, key, json_type_string);
    if (!v) return nullptr;
    *len = json_object_get_string_len(v);
    return json_object_get_string(const_cast<json_object *>(v));
}

// A list of texts, each shorter than 128 bytes, at most 8; false after
// printing the fault. An absent key leaves *count 0.
bool get_str_list(const json_object *o, const char *key, char (*list)[128], uint8_t *count,
                  bool (*valid)(std::string_view))
{
    json_object *arr = nullptr;
    *count = 0;
    if (!json_object_object_get_ex(o, key, &arr)) return true;
    if (!json_object_is_type(arr, json_type_array) ||
        json_object_array_length(arr) > HTTPD_GUARD_LIST_MAX) {
        PRINT_ERR("the %s config must be an array of at most %d strings!\n", key,
                  static_cast<int>(HTTPD_GUARD_LIST_MAX));
        return false;
    }
    for (size_t i = 0; i < json_object_array_length(arr); ++i) {
        json_object *v = json_object_array_get_idx(arr, i);
        if (!json_object_is_type(v, json_type_string) || json_object_get_string_len(v) >= 128 ||
            (valid && !valid(json_object_get_string(v)))) {
            PRINT_ERR("the %s config has a bad entry : %s.\n", key, json_object_to_json_string(v));
            return false;
        }
        acc_strlcpy(list[(*count)++], json_object_get_string(v), 128);
    }
    return true;
}

uint8_t get_capture_cfg(const json_object *o, base_cfg *cfg)
{
    cfg->capture_flow_idle_s = CAPTURE_FLOW_IDLE_DEFAULT;
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, "capture-flow-idle", &v)) return 0;
    int64_t n = json_object_is_type(v, json_type_int) ? json_object_get_int64(v) : 0;
    if (n < CAPTURE_FLOW_IDLE_MIN || n > CAPTURE_FLOW_IDLE_MAX) {
        PRINT_ERR("the capture-flow-idle config must be %u to %u seconds!\n", CAPTURE_FLOW_IDLE_MIN,
                  CAPTURE_FLOW_IDLE_MAX);
        return 1;
    }
    cfg->capture_flow_idle_s = static_cast<uint32_t>(n);
    return 0;
}

// The local API's settings; needs cloud_web_host read before.
uint8_t get_httpd_cfg(const json_object *o, base_cfg *cfg)
{
    cfg->httpd_max_conn = HTTPD_MAX_CONN_DEFAULT;
    json_object *v = nullptr;
    if (json_object_object_get_ex(o, "httpd-max-connections", &v)) {
        int64_t n = json_object_is_type(v, json_type_int) ? json_object_get_int64(v) : 0;
        if (n < 1 || n > HTTPD_MAX_CONN_LIMIT) {
            PRINT_ERR("the httpd-max-connections config must be 1 to %u!\n", HTTPD_MAX_CONN_LIMIT);
            return 1;
        }
        cfg->httpd_max_conn = static_cast<uint32_t>(n);
    }
    if (!get_str_list(o, "httpd-origins", cfg->httpd_origins, &cfg->httpd_origin_count,
                      is_origin_text) ||
        !get_str_list(o, "httpd-host-names", cfg->httpd_hosts, &cfg->httpd_host_count, nullptr))
        return 1;
    // absent: the cloud's web pages
    if (!json_object_object_get_ex(o, "httpd-origins", &v)) {
        snprintf(cfg->httpd_origins[0], sizeof(cfg->httpd_origins[0]), "https://%s",
                 cfg->cloud_web_host);
        cfg->httpd_origin_count = 1;
    }
    return 0;
}

}  // namespace

std::string make_guid(const char *route_mac, const char *salt)
{
    std::string text(route_mac);
    text += salt;
    return md5_hex(text, false);
}

uint8_t get_base_cfg_info(const char *path, base_cfg *cfg)
{
    *cfg = base_cfg{};
    json_ptr root(path ? json_object_from_file(path) : nullptr);
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        PRINT_ERR("config file is not exist!\n");
        return 1;
    }
    const json_object *o = root.get();
    int len = 0;
    const char *s;

// A required string that must be shorter than its field.
#define CFG_STR(key, field, missing_msg, long_msg, ...)          \
    s = get_str(o, key, &len);                                   \
    if (!s) {                                                    \
        PRINT_ERR(missing_msg);                                  \
        return 1;                                                \
    }                                                            \
    if (static_cast<size_t>(len) >= sizeof(cfg->field)) {        \
        PRINT_ERR(long_msg __VA_OPT__(, ) __VA_ARGS__);          \
        return 1;                                                \
    }                                                            \
    acc_strlcpy(cfg->field, s, sizeof(cfg->field));

    CFG_STR("version", version, "version config is not exist!\n",
            "the version is too long! len : %d.\n", len)
    const json_object *v = get_typed(o, "built-in", json_type_boolean);
    if (!v) {
        PRINT_ERR("built-in config is not exist!\n");
        return 1;
    }
    cfg->built_in = json_object_get_boolean(v);
    CFG_STR("log", log, "log config is not exist!\n", "the log file path is too long! len : %d.\n",
            len)
    // the logger is opened after this read; the syslog copy is set up now
    if (elog_syslog_key(root.get(), "syslog", "acc-ctrl") != 0) {
        PRINT_ERR("the syslog config must be true or false!\n");
        return 1;
    }
    CFG_STR("route-mac", route_mac, "route-mac config is not exist!\n",
            "the route-mac is too long!\n")
    v = get_typed(o, "httpd-port", json_type_int);
    if (!v) {
        PRINT_ERR("httpd-port config is not exist!\n");
        return 1;
    }
    // a port outside 1-65535 would otherwise wrap to another one silently
    const int64_t port = json_object_get_int64(v);
    if (port < 1 || port > 65535) {
        PRINT_ERR("the httpd-port must be between 1 and 65535! httpd-port : %lld.\n",
                  static_cast<long long>(port));
        return 1;
    }
    cfg->httpd_port = static_cast<uint16_t>(port);
    s = get_str(o, "httpd-svr", &len);
    if (!s) {
        PRINT_ERR("httpd-svr config is not exist!\n");
        return 1;
    }
    // the classic parser turns a bad text into 255.255.255.255, on which
    // the server would "listen" without serving anyone
    in_addr svr{};
    if (inet_pton(AF_INET, s, &svr) != 1 || svr.s_addr == INADDR_BROADCAST) {
        PRINT_ERR("the httpd-svr must be a dotted IPv4 address of this router! httpd-svr : %s.\n",
                  s);
        return 1;
    }
    cfg->httpd_svr = svr.s_addr;
    CFG_STR("net-device", net_device, "net-device config is not exist!\n",
            "the net-device config is too long!\n")
    CFG_STR("user-info", user_info, "user-info config is not exist!\n",
            "the user-info file path is too long! len : %d.\n", len)
    CFG_STR("device-info", device_info, "device-info config is not exist!\n",
            "the device-info file path is too long! len : %d.\n", len)
    CFG_STR("game-info", game_info, "game-info config is not exist!\n",
            "the game-info file path is too long! len : %d.\n", len)
    CFG_STR("upgrade-shell", upgrade_shell, "upgrade-shell config is not exist!\n",
            "the upgrade shell path is too long!\n")
    v = get_typed(o, "ipset-enable", json_type_int);
    cfg->ipset_enable = v && json_object_get_int64(v) > 0;
    CFG_STR("product-vendor", product_vendor, "product-vendor config is not exist!\n",
            "the product-vendor is too long! len : %d.\n", len)
    CFG_STR("product-model", product_model, "product-model config is not exist!\n",
            "the product-model is too long! len : %d.\n", len)
    CFG_STR("product-version", product_version, "product-version config is not exist!\n",
            "the product-version is too long! len : %d.\n", len)
#undef CFG_STR

    const json_object *routes = get_typed(o, "routeList", json_type_object);
    if (!routes) {
        PRINT_ERR("routeList config is not exist!\n");
        return 1;
    }
    for (const manage::set_key &set : manage::SET_KEYS) {
        s = get_str(routes, set.key, &len);
        if (!s) {
            PRINT_ERR("%s is not exist!\n", set.key);
            return 1;
        }
        acc_strlcpy(cfg->set_names[set.index()], s, manage::SET_NAME_LEN);
    }

    // Optional settings; an absent or empty key keeps the build default.
    static const struct {
        const char *key;
        const char *def;
    } kSettings[] = {
        {"cloud-api-host", ACC_CLOUD_API_HOST},
        {"cloud-web-host", ACC_CLOUD_WEB_HOST},
        {"package-host", ACC_PACKAGE_HOST},
        {"log-host", ACC_LOG_HOST},
        {"ca-file", ACC_CA_FILE},
        {"upgrade-key", ACC_UPGRADE_KEY},
        {"fingerprint-key", ACC_FINGERPRINT_KEY},
        {"web-root", ACC_WEB_ROOT},
    };
    char *const fields[] = {cfg->cloud_api_host, cfg->cloud_web_host, cfg->package_host,
                            cfg->log_host, cfg->ca_file, cfg->upgrade_key,
                            cfg->fingerprint_key, cfg->web_root};
    static_assert(sizeof(base_cfg::cloud_api_host) == 128 && sizeof(base_cfg::ca_file) == 128 &&
                  sizeof(base_cfg::upgrade_key) == 128 && sizeof(base_cfg::package_host) == 128 && sizeof(base_cfg::log_host) == 128 && sizeof(base_cfg::fingerprint_key) == 128 &&
                  sizeof(base_cfg::cloud_web_host) == 128);
    for (size_t i = 0; i < std::size(kSettings); ++i) {
        const char *val = kSettings[i].def;
        json_object *jv = nullptr;
        if (json_object_object_get_ex(o, kSettings[i].key, &jv)) {
            if (!json_object_is_type(jv, json_type_string)) {
                PRINT_ERR("the %s config is not a string!\n", kSettings[i].key);
                return 1;
            }
            if (json_object_get_string_len(jv) > 0) val = json_object_get_string(jv);
        }
        if (strlen(val) >= 128) {
            PRINT_ERR("the %s is too long! len : %d.\n", kSettings[i].key,
                      static_cast<int>(strlen(val)));
            return 1;
        }
        acc_strlcpy(fields[i], val, 128);
    }
    const char *salt = ACC_GUID_SALT;
    json_object *jsalt = nullptr;
    if (json_object_object_get_ex(o, "guid-salt", &jsalt)) {
        if (!json_object_is_type(jsalt, json_type_string) ||
            static_cast<size_t>(json_object_get_string_len(jsalt)) != kSaltLen) {
            PRINT_ERR("the guid-salt must be %d characters!\n", static_cast<int>(kSaltLen));
            return 1;
        }
        salt = json_object_get_string(jsalt);
    }
    acc_strlcpy(cfg->guid_salt, salt, sizeof(cfg->guid_salt));
    acc_strlcpy(cfg->guid, make_guid(cfg->route_mac, cfg->guid_salt).c_str(), sizeof(cfg->guid));
    if (get_capture_cfg(o, cfg) != 0) return 1;
    return get_httpd_cfg(o, cfg);
}
