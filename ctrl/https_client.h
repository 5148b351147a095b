// Synchronous HTTPS/HTTP requests to the cloud on libcurl's easy
// interface, and the table of cloud endpoints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

enum https_sink_mode : uint8_t { HTTPS_RSP_MEMORY = 0, HTTPS_RSP_FILE = 1 };

// Reply sink, zeroed by the caller. Memory mode: data is NUL-terminated
// after length bytes and the caller frees it (free()) in every case.
// File mode: the stream is opened on the first chunk; the caller closes
// it.
struct https_rsp {
    uint8_t mode;
    uint32_t length;
    uint32_t capacity;
    char *data;
    FILE *file;
    char path[128];
    long http_code;  // status of the last reply, 0 when none arrived
};

// A memory reply larger than this aborts the transfer: cloud replies are
// small JSON documents.
inline constexpr uint32_t HTTPS_RSP_MEMORY_MAX = 16u << 20;

enum cloud_endpoint : uint8_t {
    EP_LOGIN = 1,
    EP_BWGLIST = 2,
    EP_NODELIST = 3,
    EP_ACCELERATE = 4,
    EP_BIND = 5,
    EP_USER_ROUTER_RELATION = 7,
    EP_FP_QUERY = 9,
    EP_FP_MODIFY = 10,
    EP_CLIENT_IP = 11,
    EP_VENDOR_INFO = 12,
    EP_PACKAGE = 13,
    EP_ROUTER_REQUEST = 14,
    EP_ROUTER_RESPONSE = 15,
};

// Hosts and certificate store of the endpoint table and the requests;
// set once during start-up. An empty ca_file keeps libcurl's store.
void https_set_hosts(const char *api_host, const char *web_host, const char *package_host);
void https_set_ca_file(const char *ca_file);
// Whole-transfer limit of the calling thread's requests (seconds; the
// connection limit is at most 10 s). Every thread starts with 60 s.
void https_set_thread_timeout(long seconds);

// URL of an endpoint number; empty for a number not in the table.
std::string endpoint_url(uint8_t number);

// 0 success (any HTTP status), 1 transfer failed, 2 argument missing.
[[nodiscard]] uint8_t https_sync_post(const char *url, const char *body, size_t body_len,
                                      https_rsp *rsp);
[[nodiscard]] uint8_t https_sync_get(const char *url, const char *header, https_rsp *rsp);
[[nodiscard]] uint8_t https_sync_get_with_json_data(const char *url, const char *body,
                                                    size_t body_len, https_rsp *rsp);

size_t save_https_rsp_callback(char *chunk, size_t size, size_t nmemb, void *userdata) noexcept;

// Frees the memory and closes the stream of a sink.
void https_rsp_release(https_rsp *rsp);

// A sink released when it goes out of scope; text() is the reply held in
// memory (empty when none).
struct https_rsp_guard {
    https_rsp rsp{};
    ~https_rsp_guard() { https_rsp_release(&rsp); }
    std::string_view text() const
    {
        return rsp.data ? std::string_view(rsp.data, rsp.length) : std::string_view();
    }
};
