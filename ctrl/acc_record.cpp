#include "ctrl/acc_record.h"
#include "ctrl/json_util.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/strutil.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/sys_helpers.h"
#include "ctrl/login_record.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// last_acc_record, the history and the file.
std::mutex g_rec_mu;
json_ptr g_history;        // array of past accelerations of g_history_user
int64_t g_history_user;
bool g_loaded;             // the file was read once (history and user)

json_object *record_object(const acc_record_t &r)
{
    json_ptr o(json_object_new_object());
    if (!o) return nullptr;
    json_object *p = o.get();
    bool ok = add_game_keys(p, r, r) &&
              json_add(p, "devMac", json_object_new_string(r.devMac)) &&
              json_add(p, "devType", json_object_new_int(r.devType)) &&
              json_add(p, "zoneName", json_object_new_string(r.zoneName)) &&
              json_add(p, "serverName", json_object_new_string(r.serverName));
    return ok ? o.release() : nullptr;
}

// Copies each of the ten keys present in obj into r.
void record_from_object(json_object *obj, acc_record_t *r)
{
    json_object *v = nullptr;
    auto num = [&](const char *key) -> bool {
        return json_object_object_get_ex(obj, key, &v) && json_object_is_type(v, json_type_int);
    };
    auto str = [&](const char *key, char *dst, size_t size) {
        if (json_object_object_get_ex(obj, key, &v) && json_object_is_type(v, json_type_string))
            acc_strlcpy(dst, json_object_get_string(v), size);
    };
    if (num("gameId")) r->gameId = static_cast<uint32_t>(json_object_get_int64(v));
    str("gameName", r->gameName, sizeof(r->gameName));
    if (num("gameType")) r->gameType = static_cast<uint8_t>(json_object_get_int(v));
    if (num("gameArea")) r->gameArea = static_cast<uint32_t>(json_object_get_int64(v));
    str("gameAreaName", r->gameAreaName, sizeof(r->gameAreaName));
    if (num("serverid")) r->serverid = static_cast<uint32_t>(json_object_get_int64(v));
    str("devMac", r->devMac, sizeof(r->devMac));
    if (num("devType")) r->devType = static_cast<uint8_t>(json_object_get_int(v));
    str("zoneName", r->zoneName, sizeof(r->zoneName));
    str("serverName", r->serverName, sizeof(r->serverName));
}

json_object *read_file_object(const char *path)
{
    char *buf = nullptr;
    size_t len = 0;
    if (get_acc_game_record(path, &buf, &len) != 0) return nullptr;
    buf_ptr owner(buf);
    json_object *obj = parse_json_text(std::string_view(buf, len));
    if (obj && !json_object_is_type(obj, json_type_object)) {
        json_object_put(obj);
        return nullptr;
    }
    return obj;
}

// Takes the history, its user and (when memory has none) the record
// from the file, once per process.
void load_history_locked(ctrl_context *ctx)
{
    if (g_loaded) return;
    g_loaded = true;
    json_ptr obj(read_file_object(ctx->cfg.game_info));
    if (!obj) return;
    // a rewrite must not lose the record the file holds
    if (ctx->last_acc_record.gameId == 0) record_from_object(obj.get(), &ctx->last_acc_record);
    json_object *uid = nullptr, *rec = nullptr;
    if ( !json_object_object_get_ex(obj.get(), "userId", &uid) ||
        !json_object_object_get_ex(obj.get(), "record", &rec) ||
        !json_object_is_type(rec, json_type_string))
        return;
    json_ptr arr(parse_json_text(json_object_get_string(rec)));
    if (!arr || !json_object_is_type(arr.get(), json_type_array)) return;
    g_history_user = json_object_get_int64(uid);
    g_history = std::move(arr);
}

// Replaces the file through a temporary beside it, so a reader never
// sees half a file.
uint8_t write_file_locked(ctrl_context *ctx)
{
    json_ptr obj(record_object(ctx->last_acc_record));
    if (!obj) {
        LOG_E("[acc record] create new json object failed!");
        return ACC_RECORD_ERR_JSON_CREATE;
    }
    const char *hist = g_history ? json_object_to_json_string_ext(
                                       g_history.get(), JSON_C_TO_STRING_PLAIN |
                                                            JSON_C_TO_STRING_NOSLASHESCAPE)
                                 : "[]";
    // no history yet: it will be the session user's
    const int64_t user = g_history ? g_history_user : get_login_user_id(ctx);
    if (!json_add(obj.get(), "userId", json_object_new_int64(user)) ||
        !json_add(obj.get(), "record", json_object_new_string(hist))) {
        LOG_E("[acc record] create new json object failed!");
        return ACC_RECORD_ERR_JSON_CREATE;
    }
    size_t len = 0;
    const char *text = json_object_to_json_string_length(
        obj.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE, &len);
    const char *path = ctx->cfg.game_info;
    std::string tmp = std::string(path) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG_E("open %s failed! errno : %d, msg : %s.", tmp.c_str(), errno, strerror(errno));
        return ACC_RECORD_ERR_FILE_OPEN;
    }
    unique_fd owner(fd);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            LOG_E("write %s failed! errno : %d, msg : %s.", tmp.c_str(), errno, strerror(errno));
            unlink(tmp.c_str());
            return ACC_RECORD_ERR_WRITE;
        }
        done += static_cast<size_t>(n);
    }
    owner.reset();
    if (rename(tmp.c_str(), path) != 0) {
        LOG_E("rename %s failed! errno : %d, msg : %s.", path, errno, strerror(errno));
        unlink(tmp.c_str());
        return ACC_RECORD_ERR_WRITE;
    }
    return 0;
}

}  // namespace

uint8_t save_acc_record(ctrl_context *ctx)
{
    const acc_info_t &info = ctx->acc_info;
    const acc_texts_t t = get_acc_texts();
    std::lock_guard<std::mutex> lock(g_rec_mu);
    acc_record_t &r = ctx->last_acc_record;
    if (r.gameId == info.gameId && r.gameArea == info.gameArea && r.serverid == info.serverid &&
        strcasecmp(r.devMac, t.devMac) == 0)
        return 0;
    acc_record_t n{};
    n.gameType = info.gameType;
    n.gameId = info.gameId;
    n.gameArea = info.gameArea;
    n.serverid = info.serverid;
    acc_strlcpy(n.gameName, t.gameName, sizeof(n.gameName));
    acc_strlcpy(n.gameAreaName, t.gameAreaName, sizeof(n.gameAreaName));
    acc_strlcpy(n.devMac, t.devMac, sizeof(n.devMac));
    n.devType = info.devType;
    acc_strlcpy(n.zoneName, t.zoneName, sizeof(n.zoneName));
    acc_strlcpy(n.serverName, t.serverName, sizeof(n.serverName));
    r = n;
    load_history_locked(ctx);
    // a failed write is not the caller's concern; the memory copy serves
    uint8_t rc = write_file_locked(ctx);
    return rc == ACC_RECORD_ERR_JSON_CREATE ? rc : 0;
}

uint8_t append_acc_history(ctrl_context *ctx)
{
    const acc_info_t &info = ctx->acc_info;
    const acc_texts_t t = get_acc_texts();
    const int64_t start = info.start_time;
    const int64_t now = time(nullptr);
    json_ptr e(json_object_new_object());
    if (!e) {
        LOG_E("[acc record] create new json object failed!");
        return ACC_RECORD_ERR_JSON_CREATE;
    }
    json_object *p = e.get();
    // "endTime" (seconds since 1970) lets the console date the history;
    // readers that do not know it pass it by.
    bool ok = add_acc_game_fields(p, info, t, start != 0 && now > start ? now - start : 0) &&
              add_acc_devs(p, info, t) && json_add_int(p, ACC_RECORD_KEY_END_TIME, now);
    if (!ok) {
        LOG_E("[acc record] create new json object failed!");
        return ACC_RECORD_ERR_JSON_CREATE;
    }
    const int64_t user = get_login_user_id(ctx);
    std::lock_guard<std::mutex> lock(g_rec_mu);
    load_history_locked(ctx);
    if (!g_history || g_history_user != user) {
        g_history.reset(json_object_new_array());
        g_history_user = user;
        if (!g_history) {
            LOG_E("[acc record] create new json object failed!");
            return ACC_RECORD_ERR_JSON_CREATE;
        }
    }
    if (json_object_array_add(g_history.get(), e.get()) != 0) {
        LOG_E("[acc record] create new json object failed!");
        return ACC_RECORD_ERR_JSON_CREATE;
    }
    e.release();
    size_t n = json_object_array_length(g_history.get());
    if (n > ACC_RECORD_HISTORY_MAX)
        json_object_array_del_idx(g_history.get(), 0, n - ACC_RECORD_HISTORY_MAX);
    return write_file_locked(ctx);
}

uint8_t get_acc_record(ctrl_context *ctx, json_object *reply)
{
    if (!ctx || !reply) {
        LOG_E("[acc record] the argument point is NULL!");
        return ACC_RECORD_ERR_ARG;
    }
    json_object *rec = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_rec_mu);
        acc_record_t &r = ctx->last_acc_record;
        if (r.gameId != 0) {
            rec = record_object(r);
        } else if (json_ptr file{read_file_object(ctx->cfg.game_info)}) {
            record_from_object(file.get(), &r);
            // the file's record keys, without the history beside them
            json_object_object_del(file.get(), "userId");
            json_object_object_del(file.get(), "record");
            rec = file.release();
        } else {
            rec = json_object_new_object();
        }
    }
    if (!rec) {
        LOG_E("[acc record] create new json object failed!");
        return ACC_RECORD_ERR_JSON_CREATE;
    }
    if (json_object_object_add(reply, "accRecord", rec) != 0) {
        json_object_put(rec);
        LOG_E("[acc record] create new json object failed!");
        return ACC_RECORD_ERR_JSON_CREATE;
    }
    return 0;
}

void acc_record_forget(ctrl_context *ctx)
{
    std::lock_guard<std::mutex> lock(g_rec_mu);
    ctx->last_acc_record = acc_record_t{};
    g_history.reset();
    g_history_user = 0;
    g_loaded = false;
}

uint8_t get_acc_game_record(const char *path, char **buf, size_t *len)
{
    if (!path || !buf || !len) {
        LOG_E("the argument point is NULL!");
        return ACC_RECORD_ERR_ARG;
    }
    *buf = nullptr;
    *len = 0;
    FILE *f = fopen(path, "rb");
    if (!f) {
        LOG_E("open %s failed! errno : %d, msg : %s.", path, errno, strerror(errno));
        return ACC_RECORD_ERR_FILE_OPEN;
    }
    file_ptr owner(f);
    if (fseek(f, 0, SEEK_END) != 0) {
        LOG_E("fseek error, errno : %d, msg : %s.", errno, strerror(errno));
        return ACC_RECORD_ERR;
    }
    long size = ftell(f);
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        LOG_E("fseek error, errno : %d, msg : %s.", errno, strerror(errno));
        return ACC_RECORD_ERR;
    }
    if (size == 0) {
        LOG_E("have no data!");
        return ACC_RECORD_ERR_DATA_LEN;
    }
    size_t cap = (static_cast<size_t>(size) / 1024 + 1) * 1024;
    char *p = static_cast<char *>(calloc(cap, 1));
    if (!p) {
        LOG_E("malloc failed, errno : %d, msg : %s.", errno, strerror(errno));
        return ACC_RECORD_ERR_NO_MEMORY;
    }
    size_t got = fread(p, 1, static_cast<size_t>(size), f);
    if (got != static_cast<size_t>(size)) {
        LOG_E("fread data failed, ret : %d, errno : %d, msg : %s.", static_cast<int>(got), errno,
              strerror(errno));
        free(p);
        return ACC_RECORD_ERR_READ;
    }
    *buf = p;
    *len = got;
    return 0;
}
