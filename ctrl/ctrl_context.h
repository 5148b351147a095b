// The process-wide record of acc-ctrl.
//
// Field prefixes where the record keeps them: uc u8, us u16, ui u32,
// ul 64-bit counter or time, sz NUL-terminated text, z descriptor.
//
// Zeroed at start and never freed. The configuration is written during
// start-up only, before any thread exists. The session fields are
// written by the HTTP server thread only; other threads read the
// integers through the atomics, and the login records through the
// accessors of login_record.h.
#pragma once

#include "common/manage_proto.h"
#include "ctrl/acc_state.h"

#include <atomic>
#include <cstdint>

struct evhttp;
struct event_base;
struct api_queue;

inline constexpr int ACC_SET_COUNT = static_cast<int>(manage::SET_COUNT);
inline constexpr int ACC_SET_NAME_LEN = static_cast<int>(manage::SET_NAME_LEN);

struct base_cfg {
    char version[32];          // plug-in version reported to the cloud
    char log[128];             // log file path
    char cfg_path[128];        // the path given on the command line
    char user_info[128];       // user-info file
    char device_info[128];     // device record file
    char game_info[128];       // acceleration record file
    char route_mac[32];        // router identity, as configured
    char net_device[32];       // LAN interface for capture
    char guid[33];             // MD5(route_mac + salt), lowercase hex
    bool ipset_enable;         // true: acc-ipsetd holds the sets
    uint16_t httpd_port;       // host order
    uint32_t httpd_svr;        // network order
    char upgrade_shell[128];   // stored only
    char product_vendor[128];
    char product_model[32];
    char product_version[32];
    bool built_in;             // part of the firmware: no uninstall
    // indexed as manage::set_key::index() says
    char set_names[manage::SET_COUNT][manage::SET_NAME_LEN];

    // Settings with a build default, overridable in the file.
    char cloud_api_host[128];
    char cloud_web_host[128];
    char package_host[128];
    char log_host[128];        // log collector (UDP 9240)
    char ca_file[128];         // empty: libcurl's own store
    char guid_salt[27];        // exactly 26 characters
    char upgrade_key[128];     // PEM public key of package signatures
    char fingerprint_key[128]; // "key" query value of the fingerprint service
    char web_root[128];        // directory of the web console

    // Local API: connection cap and the browser origins and host names it
    // serves (the router's own address and origin always).
    uint32_t httpd_max_conn;
    uint32_t capture_flow_idle_s;  // device detection's flow table
    uint8_t httpd_origin_count;
    char httpd_origins[8][128];  // "scheme://host[:port]"
    uint8_t httpd_host_count;
    char httpd_hosts[8][128];
};

enum login_state_value : uint8_t {
    LOGIN_STATE_OUT = 0,
    LOGIN_STATE_RUNNING = 1,
    LOGIN_STATE_IN = 2,
    LOGIN_STATE_FAILED = 4,
};

enum upgrade_state_value : uint8_t {
    UPGRADE_STATE_NONE = 0,
    UPGRADE_STATE_AVAILABLE = 1,
    UPGRADE_STATE_RUNNING = 2,
    UPGRADE_STATE_FAILED = 3,
    UPGRADE_STATE_INSTALLED = 4,
};

struct login_request_t {
    char userName[65];
    char password[65];
    char spId[33];
    int64_t userId;
    uint8_t source;
    uint8_t app_type;          // 0 none, 1 iOS, 2 Android, 3 web
    char app_version[32];
    char device_id[64];
};

struct login_reply_t {
    int32_t warnCode;          // 0: the cloud accepted the login
    char warnMsg[512];
    char dbLoginID[64];
    char dbVerifyCode[64];
    char tip[32];
    int64_t userId;
    int32_t userareaid;
};

struct ctrl_context;
// Called on the HTTP server thread when a login replaces the session;
// the acceleration module stops an active acceleration there. Null until
// that module registers itself.
using session_drop_fn = void (*)(ctrl_context *ctx);

struct ctrl_context {
    // network handles; 0 or -1 when absent
    int epoll_fd;
    int cmd_send_fd;           // unbound, sends control datagrams
    int ctrl_fd;               // bound to /tmp/tavuro_ctrl_fd
    int proxy_link_fd;         // bound to /tmp/tavuro_ctrl_proxy_fd
    int set_client_fd;         // set client of the selected backend

    base_cfg cfg;

    // HTTP server thread's objects; the server is freed by that thread
    evhttp *http_server;
    std::atomic<event_base *> http_base;  // the stop path breaks its loop

    // The local API's cloud queue (ctrl/api_queue.h): made and used by the
    // HTTP server thread only, null while it does not serve.
    api_queue *api_jobs;

    // session
    std::atomic<uint8_t> login_state;
    std::atomic<uint8_t> upgrade_state;
    std::atomic<uint8_t> bind_state;
    int64_t login_time;        // seconds since the epoch
    login_request_t login_request;  // guarded: use login_record.h
    login_reply_t login_reply;      // guarded: use login_record.h
    char upgrade_cfg_url[257]; // fetched once per process
    // base64 signature of the newest package, from the version information
    char upgrade_signature[128];

    // acceleration (owned by the acceleration modules)
    std::atomic<uint8_t> acc_state;
    session_drop_fn on_session_drop;
    acc_request_t acc_request;       // see acc_state.h for the protection
    acc_info_t acc_info;
    acc_node_t acc_node;
    acc_record_t last_acc_record;    // guarded inside acc_record.cpp
    // acceleration flow: the eventfd that wakes the acceleration thread
    // for a state change recorded elsewhere (-1 before it exists), and
    // the number of the latest accepted start, written by the AccCtrl
    // route and carried in its control datagram, so the thread takes
    // only the start that is still current
    int acc_wake_fd;
    std::atomic<uint32_t> acc_start_id;
};

extern ctrl_context g_ctrl_ctx;

// is_do_acc and is_acc_success are in ctrl/acc_state.h.
