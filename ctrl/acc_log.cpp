#include "ctrl/acc_log.h"
#include "ctrl/json_util.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/https_client.h"
#include "ctrl/sys_helpers.h"
#include "ctrl/login_record.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

acc_log_ctx_t acc_log_ctx;

namespace {

constexpr size_t kReportMax = 2048;  // a report is a few hundred bytes

// Guards g_waiting, g_waiting_since, the collector address's change from
// 0 and public_ip. Never held during a send or a cloud exchange.
std::mutex g_log_mutex;
report_queue g_waiting;
int64_t g_waiting_since;  // monotonic ms at which the oldest began to wait

// The public address into a report made before it was known.
std::string with_public_ip(const std::string &text, const std::string &ip)
{
    if (ip.empty()) return text;
    json_ptr obj(parse_json_text(text));
    json_object *data = obj ? get_json_key(obj.get(), "data", json_type_object) : nullptr;
    json_object *cur = data ? get_json_key(data, "publicIp", json_type_string) : nullptr;
    if (!cur || json_object_get_string_len(cur) != 0) return text;
    if (!json_add(data, "publicIp", json_object_new_string(ip.c_str()))) return text;
    const char *out = json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    return out ? std::string(out) : text;
}

std::string copy_public_ip()
{
    std::lock_guard lock(g_log_mutex);
    return acc_log_ctx.public_ip;
}

void sleep_ms(uint32_t ms)
{
    struct timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// First IPv4 address of host; 0, or the resolver's code (EAI_*), or
// EAI_NONAME when the host has no usable IPv4 address.
int lookup_ipv4(const char *host, uint32_t *addr)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) return rc;
    addrinfo_ptr owner(res);
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) continue;
        *addr = sin->sin_addr.s_addr;
        return 0;
    }
    return EAI_NONAME;
}

// The look-up thread: the collector first (reports wait for it), then
// the public address. The first failure of each is logged in full, the
// retries only when they succeed, so a long outage does not fill the log.
void *lookup_thread(void *arg)
{
    const auto *ctx = static_cast<const ctrl_context *>(arg);
    uint32_t addr = 0;
    for (uint32_t attempt = 0;; ++attempt) {
        bool ok = attempt == 0 ? get_ip_by_domain(ctx->cfg.log_host, &addr) == 0
                               : lookup_ipv4(ctx->cfg.log_host, &addr) == 0;
        if (ok) break;
        if (attempt == 0) {
            LOG_E("get ip by domain failed!");
            LOG_W("log server %s is retried in the background; reports wait for it.",
                  ctx->cfg.log_host);
        }
        sleep_ms(backoff_delay_ms(attempt, ACC_LOG_RETRY_FIRST_MS, ACC_LOG_RETRY_MAX_MS));
    }
    char text[16];
    LOG_D("log server ip : %s.", ip_to_str(addr, text));
    size_t sent = set_collector_addr(addr);
    if (sent > 0) LOG_I("sent %zu reports that waited for the log server.", sent);

    // reports wait for the public address too, each at most
    // ACC_LOG_HOLD_MAX_MS: the retries wake often enough to keep that bound
    for (uint32_t attempt = 0; get_public_ipv4() != 0; ++attempt) {
        uint32_t left = backoff_delay_ms(attempt, ACC_LOG_RETRY_FIRST_MS, ACC_LOG_RETRY_MAX_MS);
        while (left > 0) {
            uint32_t step = left < ACC_LOG_HOLD_POLL_MS ? left : ACC_LOG_HOLD_POLL_MS;
            sleep_ms(step);
            left -= step;
            size_t late = send_waiting_reports(now_ms());
            if (late > 0) LOG_W("sent %zu reports without the public address, still unknown.", late);
        }
    }
    LOG_I("public address info : %s.", copy_public_ip().c_str());
    sent = send_waiting_reports(now_ms());
    if (sent > 0) LOG_I("sent %zu reports that waited for the public address.", sent);
    return nullptr;
}

void format_local_time(int64_t t, char *buf, size_t size)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (!localtime_r(&tt, &tmv) || strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tmv) == 0)
        buf[0] = '\0';
}

// Adds val under key; val is released when the add fails.
// {"id":1003,"user":..,"mac":..,"data":data}; takes data.
json_object *wrap_report(ctrl_context *ctx, json_object *data)
{
    json_ptr obj(json_object_new_object());
    if (!obj) {
        json_object_put(data);
        return nullptr;
    }
    char user[sizeof(ctx->login_reply.dbLoginID)];
    acc_strlcpy(user, get_login_reply(ctx).dbLoginID, sizeof(user));
    bool ok = json_add(obj.get(), "id", json_object_new_int(ACC_LOG_REPORT_ID)) &&
              json_add(obj.get(), "user", json_object_new_string(user)) &&
              json_add(obj.get(), "mac", json_object_new_string(ctx->cfg.route_mac));
    if (!ok) {
        json_object_put(data);
        return nullptr;
    }
    if (!json_add(obj.get(), "data", data)) return nullptr;
    return obj.release();
}

uint8_t to_text(json_object *obj, char *buf, size_t size)
{
    size_t len = 0;
    const char *text = json_object_to_json_string_length(
        obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &len);
    if (!text || len >= size) {
        LOG_E(" data is too long!");
        return 1;
    }
    memcpy(buf, text, len + 1);
    return 0;
}

}  // namespace

uint8_t get_ip_by_domain(const char *host, uint32_t *addr)
{
    if (!host || !*host || !addr) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    int rc = lookup_ipv4(host, addr);
    if (rc == 0) return 0;
    LOG_E("get ip failed by %s! errno : %d, msg : %s.", host, rc, gai_strerror(rc));
    return 1;
}

uint8_t get_public_ipv4()
{
    https_rsp_guard g;
    https_rsp &rsp = g.rsp;
    if (https_sync_get(endpoint_url(EP_CLIENT_IP).c_str(), nullptr, &rsp) != 0) {
        LOG_E("get public ip failed!");
        return 1;
    }
    LOG_D("response data : %s.", rsp.data ? rsp.data : "");
    json_ptr obj(parse_json_text(std::string_view(rsp.data ? rsp.data : "", rsp.length)));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        LOG_E("parse json format failed!");
        return 26;
    }
    json_object *id = nullptr;
    if (!json_object_object_get_ex(obj.get(), "id", &id)) {
        LOG_E("cannot find the id object.");
        return 27;
    }
    if (json_object_get_int(id) != 1) {
        LOG_E("get public ip failed, the error id is %d", json_object_get_int(id));
        return 1;
    }
    json_object *ip = nullptr;
    if (!json_object_object_get_ex(obj.get(), "ip", &ip)) {
        LOG_E("cannot find the ip object.");
        return 27;
    }
    std::lock_guard lock(g_log_mutex);
    acc_strlcpy(acc_log_ctx.public_ip, json_object_get_string(ip), sizeof(acc_log_ctx.public_ip));
    return 0;
}

uint8_t post_acc_log_init(ctrl_context *ctx)
{
    acc_log_ctx.fd = 0;
    acc_log_ctx.collector_addr = 0;
    acc_log_ctx.collector_port = htons(ACC_LOG_PORT);
    acc_log_ctx.public_ip[0] = '\0';
    acc_log_ctx.last_active = 0;
    int fd = -1;
    if (create_socket_ipv4(SOCK_TYPE_UDP, 1, &fd, 1) != 0) {
        LOG_E("create acc server socket failed.");
        return 1;
    }
    acc_log_ctx.fd = fd;
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, lookup_thread, ctx);
    if (rc != 0) {
        LOG_E("create log server lookup pthread failed: %s.", strerror(rc));
        return 1;
    }
    pthread_detach(tid);
    return 0;
}

bool report_queue_push(report_queue *q, std::string text)
{
    bool room = q->items.size() < q->cap;
    if (!room && !q->items.empty()) q->items.pop_front();
    if (q->cap > 0) q->items.push_back(std::move(text));
    return room;
}

uint8_t deliver_acc_log(const char *text, size_t len)
{
    if (!text || len == 0) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    {
        std::lock_guard lock(g_log_mutex);
        if (acc_log_ctx.collector_addr.load() == 0 || !acc_log_ctx.public_ip[0]) {
            if (g_waiting.items.empty()) g_waiting_since = now_ms();
            if (!report_queue_push(&g_waiting, std::string(text, len)))
                LOG_W("log server not resolved yet: %zu reports wait, the oldest is dropped.",
                      g_waiting.cap);
            return 0;
        }
    }
    return send_acc_log(text, len);
}

size_t set_collector_addr(uint32_t addr)
{
    {
        std::lock_guard lock(g_log_mutex);
        acc_log_ctx.collector_addr = addr;
    }
    return send_waiting_reports(now_ms());
}

size_t send_waiting_reports(int64_t now)
{
    std::deque<std::string> waiting;
    std::string ip;
    {
        std::lock_guard lock(g_log_mutex);
        if (acc_log_ctx.collector_addr.load() == 0 || g_waiting.items.empty()) return 0;
        ip = acc_log_ctx.public_ip;
        if (ip.empty() && now - g_waiting_since < ACC_LOG_HOLD_MAX_MS) return 0;
        waiting.swap(g_waiting.items);
    }
    size_t sent = 0;
    for (const std::string &text : waiting) {
        const std::string out = with_public_ip(text, ip);
        if (send_acc_log(out.data(), out.size()) == 0) ++sent;
    }
    return sent;
}

size_t queued_acc_log_count()
{
    std::lock_guard lock(g_log_mutex);
    return g_waiting.items.size();
}

uint8_t send_acc_log(const char *text, size_t len)
{
    const int fd = acc_log_ctx.fd;
    if (fd <= 0 || !text || len == 0) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = acc_log_ctx.collector_addr.load();
    dst.sin_port = acc_log_ctx.collector_port;
    if (sendto(fd, text, len, 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) < 0) {
        LOG_E("sendto mode cfg cmd failed! fd : %d, errno : %d, msg : %s.", fd, errno,
              strerror(errno));
        return 1;
    }
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, ACC_LOG_REPLY_WAIT_MS);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    char buf[ACC_LOG_REPLY_MAX + 1] = {};
    ssize_t got = recv(fd, buf, ACC_LOG_REPLY_MAX, 0);
    if (got < 0) {
        // another sender's wait took the answer first
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        LOG_E("read data failed! fd : %d, errno : %d, msg : %s.", fd, errno, strerror(errno));
        return 1;
    }
    LOG_D("recv proxy mode response data : %s.", buf);
    return 0;
}

uint8_t build_acc_log_text(ctrl_context *ctx, uint8_t status, uint8_t errcode, int64_t now,
                           char *buf, size_t size)
{
    const acc_info_t &info = ctx->acc_info;
    const acc_node_t node = get_acc_node();
    const int64_t start = info.start_time;
    char start_text[32];
    format_local_time(start != 0 ? start : now, start_text, sizeof(start_text));
    const std::string public_ip = copy_public_ip();
    // a stop before any success has no online time
    int64_t online = status == ACC_LOG_STOP && start != 0 && now > start ? now - start : 0;

    json_ptr data(json_object_new_object());
    if (!data) {
        LOG_E("create new json object failed.");
        return 28;
    }
    json_object *d = data.get();
    bool ok = json_add(d, "type", json_object_new_int(1)) &&
              json_add(d, "account", json_object_new_string(node.userName)) &&
              json_add(d, "model", json_object_new_string(ctx->cfg.product_model)) &&
              json_add(d, "guid", json_object_new_string(ctx->cfg.guid)) &&
              json_add(d, "publicIp", json_object_new_string(public_ip.c_str())) &&
              json_add(d, "mac", json_object_new_string(ctx->cfg.route_mac)) &&
              json_add(d, "gameid", json_object_new_int64(info.gameId)) &&
              json_add(d, "gamearea", json_object_new_int64(info.gameArea)) &&
              json_add(d, "gameserver", json_object_new_int64(info.serverid)) &&
              json_add(d, "nodeid", json_object_new_int(node.id)) &&
              json_add(d, "source", json_object_new_int(1)) &&
              json_add(d, "starttime", json_object_new_string(start_text)) &&
              json_add(d, "onlinetime", json_object_new_int64(online)) &&
              json_add(d, "status", json_object_new_int(status)) &&
              json_add(d, "errcode", json_object_new_int(status == ACC_LOG_FAILED ? errcode : 0));
    json_ptr obj(ok ? wrap_report(ctx, data.release()) : nullptr);
    if (!obj) {
        LOG_E("create new json object failed.");
        return 28;
    }
    return to_text(obj.get(), buf, size);
}

uint8_t build_active_log_text(ctrl_context *ctx, int64_t now, char *buf, size_t size)
{
    char now_text[32];
    format_local_time(now, now_text, sizeof(now_text));
    const std::string public_ip = copy_public_ip();
    json_ptr data(json_object_new_object());
    if (!data) {
        LOG_E("create new json object failed.");
        return 28;
    }
    json_object *d = data.get();
    bool ok = json_add(d, "type", json_object_new_int(4)) &&
              json_add(d, "model", json_object_new_string(ctx->cfg.product_model)) &&
              json_add(d, "guid", json_object_new_string(ctx->cfg.guid)) &&
              json_add(d, "publicIp", json_object_new_string(public_ip.c_str())) &&
              json_add(d, "mac", json_object_new_string(ctx->cfg.route_mac)) &&
              json_add(d, "starttime", json_object_new_string(now_text));
    json_ptr obj(ok ? wrap_report(ctx, data.release()) : nullptr);
    if (!obj) {
        LOG_E("create new json object failed.");
        return 28;
    }
    return to_text(obj.get(), buf, size);
}

uint8_t post_acc_log(uint8_t status, uint8_t errcode)
{
    if (acc_log_ctx.fd <= 0) {
        LOG_E("post acc log failed! fd is error!");
        return 1;
    }
    char text[kReportMax];
    uint8_t rc = build_acc_log_text(&g_ctrl_ctx, status, errcode, time(nullptr), text, sizeof(text));
    if (rc != 0) return rc;
    LOG_D("post acc log : %s.", text);
    if (deliver_acc_log(text, strlen(text)) != 0) {
        LOG_E("send acc log to server failed!");
        return 1;
    }
    return 0;
}

uint8_t post_active_log()
{
    const int64_t now = time(nullptr);
    const int64_t last = acc_log_ctx.last_active;
    if (last != 0 && now - last < ACC_ACTIVE_LOG_PERIOD_SEC) return 0;
    acc_log_ctx.last_active = now;
    if (acc_log_ctx.fd <= 0) {
        LOG_E("post acc log failed! fd is error!");
        return 1;
    }
    char text[kReportMax];
    uint8_t rc = build_active_log_text(&g_ctrl_ctx, now, text, sizeof(text));
    if (rc != 0) return rc;
    LOG_D("post active log : %s.", text);
    if (deliver_acc_log(text, strlen(text)) != 0) {
        LOG_E("send acc log to server failed!");
        return 1;
    }
    return 0;
}
