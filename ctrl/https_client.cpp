#include "ctrl/https_client.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/strutil.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Written during start-up only, read by any thread afterwards.
char g_api_host[128];
char g_web_host[128];
char g_package_host[128];
char g_ca_file[128];
// Whole-transfer limit of this thread's requests, in seconds.
thread_local long t_timeout_sec = 60;

enum class req_kind { post, get, get_with_body };

uint8_t perform(req_kind kind, const char *url, const char *header, const char *body,
                size_t body_len, https_rsp *rsp)
{
    curl_ptr curl(curl_easy_init());
    if (!curl) {
        LOG_E("[https] sync post error, curl init failed.");
        return 1;
    }
    curl_slist_ptr headers;
    const char *line = kind == req_kind::post          ? "Content-Type:application/json; charset=UTF-8"
                       : kind == req_kind::get_with_body ? "Content-Type:application/json"
                                                         : header;
    if (line) {
        headers.reset(curl_slist_append(nullptr, line));
        if (!headers) {
            LOG_E("[https] slist append failed!");
            return 1;
        }
    }
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (kind != req_kind::get) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_len));
        if (kind == req_kind::get_with_body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    }
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (g_ca_file[0]) curl_easy_setopt(c, CURLOPT_CAINFO, g_ca_file);
    // URLs can come from cloud replies: nothing but the web schemes, and
    // no redirects to follow
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, t_timeout_sec < 10 ? t_timeout_sec : 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, t_timeout_sec);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, save_https_rsp_callback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, rsp);

    CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    rsp->http_code = code;
    if (rc != CURLE_OK) {
        if (kind == req_kind::get)
            LOG_E("post error :%s", curl_easy_strerror(rc));
        else
            LOG_E("[https] curl easy perform failed : %s.", curl_easy_strerror(rc));
        return 1;
    }
    return 0;
}

// Opens the target fresh: a link or file planted at the path beforehand
// is removed rather than written through.
FILE *open_sink_file(const char *path)
{
    if (unlink(path) != 0 && errno != ENOENT) return nullptr;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, "w");
    if (!fp) close(fd);
    return fp;
}

}  // namespace

void https_set_hosts(const char *api_host, const char *web_host, const char *package_host)
{
    acc_strlcpy(g_api_host, api_host ? api_host : "", sizeof(g_api_host));
    acc_strlcpy(g_web_host, web_host ? web_host : "", sizeof(g_web_host));
    acc_strlcpy(g_package_host, package_host ? package_host : "", sizeof(g_package_host));
}

void https_set_thread_timeout(long seconds)
{
    t_timeout_sec = seconds > 0 ? seconds : 60;
}

void https_set_ca_file(const char *ca_file)
{
    acc_strlcpy(g_ca_file, ca_file ? ca_file : "", sizeof(g_ca_file));
}

std::string endpoint_url(uint8_t number)
{
    struct row {
        uint8_t number;
        bool https;
        const char *host;
        int port;
        const char *path;
    };
    static const row table[] = {
        {EP_LOGIN, true, g_api_host, 9004, "/v2/core/login"},
        {EP_BWGLIST, true, g_api_host, 9004, "/v2/core/bwglist"},
        {EP_NODELIST, true, g_api_host, 9004, "/v2/core/nodelist"},
        {EP_ACCELERATE, true, g_api_host, 9004, "/v2/core/accelerate"},
        {EP_BIND, true, g_api_host, 9004, "/v2/core/bindrouterbyuserid"},
        {EP_USER_ROUTER_RELATION, true, g_api_host, 9004, "/v2/core/userrouterrelation"},
        {EP_FP_QUERY, false, g_api_host, 6080, "/api/fingerprint/query"},
        {EP_FP_MODIFY, false, g_api_host, 6080, "/api/fingerprint/modify"},
        {EP_CLIENT_IP, true, g_web_host, 443, "/index.php/Info/getClientIp"},
        {EP_VENDOR_INFO, true, g_web_host, 443, "/index.php/vendor/get-info"},
        {EP_PACKAGE, true, g_package_host, 443, "/routeplugin/install.tar.gz"},
        {EP_ROUTER_REQUEST, true, g_api_host, 9004, "/v2/core/routerrequest"},
        {EP_ROUTER_RESPONSE, true, g_api_host, 9004, "/v2/core/routerresponse"},
    };
    for (const row &r : table) {
        if (r.number != number) continue;
        std::string url = r.https ? "https://" : "http://";
        url += r.host;
        if (r.port != (r.https ? 443 : 80)) {
            url += ':';  // not ":" + to_string(): a -Wrestrict false positive of GCC 12
            url += std::to_string(r.port);
        }
        url += r.path;
        return url;
    }
    return {};
}

uint8_t https_sync_post(const char *url, const char *body, size_t body_len, https_rsp *rsp)
{
    if (!url || !body || !rsp) {
        LOG_E("the argument point is NULL!");
        return 2;
    }
    return perform(req_kind::post, url, nullptr, body, body_len, rsp);
}

uint8_t https_sync_get(const char *url, const char *header, https_rsp *rsp)
{
    if (!url || !rsp) {
        LOG_E("the argument point is NULL!");
        return 2;
    }
    return perform(req_kind::get, url, header, nullptr, 0, rsp);
}

uint8_t https_sync_get_with_json_data(const char *url, const char *body, size_t body_len,
                                      https_rsp *rsp)
{
    if (!url || !body || !rsp) {
        LOG_E("the argument point is NULL!");
        return 2;
    }
    return perform(req_kind::get_with_body, url, nullptr, body, body_len, rsp);
}

size_t save_https_rsp_callback(char *chunk, size_t size, size_t nmemb, void *userdata) noexcept
{
    auto *rsp = static_cast<https_rsp *>(userdata);
    if (!chunk || !rsp) {
        LOG_E("the argument point is NULL!");
        return 0;
    }
    size_t n = size * nmemb;
    if (n == 0) return 0;
    if (rsp->mode == HTTPS_RSP_FILE) {
        if (!rsp->path[0]) {
            LOG_E("[https] file path is NULL!");
            return 0;
        }
        if (!rsp->file) {
            rsp->file = open_sink_file(rsp->path);
            if (!rsp->file) {
                LOG_E("[https] open %s failed, errno : %d, msg : %s.", rsp->path, errno,
                      strerror(errno));
                return 0;
            }
        }
        if (fwrite(chunk, 1, n, rsp->file) != n) {
            LOG_E("[https] write data to %s failed, errno : %d, msg : %s.", rsp->path, errno,
                  strerror(errno));
            return 0;
        }
        return n;
    }
    if (rsp->length >= HTTPS_RSP_MEMORY_MAX || n > HTTPS_RSP_MEMORY_MAX - rsp->length - 1) {
        LOG_E("[https] reply too large, %u bytes and more.", rsp->length);
        return 0;
    }
    if (rsp->length + n + 1 > rsp->capacity) {
        // grows at least twofold so a long reply is not copied per chunk
        size_t want = ((rsp->capacity + n) / 1024) * 1024 + 1024;
        size_t twice = static_cast<size_t>(rsp->capacity) * 2;
        size_t cap = want > twice ? want : twice;
        auto *buf = static_cast<char *>(calloc(1, cap));
        if (!buf) {
            LOG_E("[https] malloc failed, errno : %d, msg : %s.", errno, strerror(errno));
            return 0;
        }
        if (rsp->data) memcpy(buf, rsp->data, rsp->length);
        free(rsp->data);
        rsp->data = buf;
        rsp->capacity = static_cast<uint32_t>(cap);
    }
    memcpy(rsp->data + rsp->length, chunk, n);
    rsp->length += static_cast<uint32_t>(n);
    rsp->data[rsp->length] = '\0';
    return n;
}

void https_rsp_release(https_rsp *rsp)
{
    if (!rsp) return;
    free(rsp->data);
    rsp->data = nullptr;
    rsp->length = rsp->capacity = 0;
    if (rsp->file) fclose(rsp->file);
    rsp->file = nullptr;
}
