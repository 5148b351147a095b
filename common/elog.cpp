#include "common/elog.h"

#include "common/manage_proto.h"
#include "common/strutil.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace {

constexpr int kFmtLevel = 1, kFmtTime = 4, kFmtFunc = 64, kFmtLine = 128;
constexpr int kMaxRotate = 1;

const char *const kLevelLabel[] = {"[A]", "[E]", "[W]", "[I]", "[D]", "[V]"};
const char *const kColor[] = {"35;22m", "31;22m", "33;22m", "36;22m", "32;22m", "34;22m"};

// Process-global logger state; guarded by `mutex` except filter_level,
// a single byte written by the log-level handler and read by every
// thread without the lock.
struct elog_state {
    std::atomic<uint8_t> filter_level = 5;
    char filter_tag[17] = "";
    char filter_keyword[17] = "";
    uint16_t format[6] = {};
    bool output_enabled = false;
    bool text_color_enabled = false;
    bool lock_enabled = false;
    char line_buffer[ELOG_LINE_BUF_SIZE];
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

    // file sink, guarded by the semaphore across processes
    char path[128] = "";
    long max_size = ELOG_FILE_MAX_SIZE;
    int max_rotate = kMaxRotate;
    FILE *fp = nullptr;
    int fd = -1;
    bool sink_inited = false;
    int semid = -1;

    // syslog copy: openlog keeps the ident's pointer, so it lives here
    char syslog_ident[32] = "";
    bool syslog_on = false;
};

elog_state g;

void sem_op(short op)
{
    if (g.semid < 0) return;
    struct sembuf sb = {0, op, SEM_UNDO};
    while (semop(g.semid, &sb, 1) < 0 && errno == EINTR) {
    }
}

void sem_obtain()
{
    int id = semget(ELOG_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        // SETVAL 0 then +1 without undo: the value becomes 1 (free) and the
        // last-operation time marks the set as initialised for attachers.
        struct sembuf sb = {0, 1, 0};
        if (semctl(id, 0, SETVAL, 0) < 0 || semop(id, &sb, 1) < 0) return;
        g.semid = id;
        return;
    }
    id = semget(ELOG_SEM_KEY, 1, 0666);
    if (id < 0) return;
    for (int i = 0; i < 10; i++) {
        struct semid_ds ds;
        if (semctl(id, 0, IPC_STAT, &ds) < 0) return;
        if (ds.sem_otime != 0) {
            g.semid = id;
            return;
        }
        usleep(10000);
    }
}

// Another process has already moved the file this one writes to.
bool rotated_elsewhere()
{
    struct stat ours, now;
    return fstat(g.fd, &ours) == 0 && stat(g.path, &now) == 0 &&
           (ours.st_ino != now.st_ino || ours.st_dev != now.st_dev);
}

// On failure the old stream and descriptor stay, so the next line
// tries again rather than growing the moved file without bound.
bool rotate()
{
    // Moving again would replace the overflowed file with the other
    // process's fresh one; follow it to the new file instead.
    if (rotated_elsewhere()) {
        FILE *fp = fopen(g.path, "a+");
        if (!fp) return false;
        fclose(g.fp);
        g.fp = fp;
        g.fd = fileno(fp);
        return true;
    }
    // With one rotation: P -> P.0, replacing an older P.0.
    for (int n = g.max_rotate - 1; n >= 0; n--) {
        char from[sizeof g.path + 10], to[sizeof g.path + 10];
        if (n == 0)
            snprintf(from, sizeof from, "%s", g.path);
        else
            snprintf(from, sizeof from, "%s.%d", g.path, n - 1);
        snprintf(to, sizeof to, "%s.%d", g.path, n);
        rename(from, to);
    }
    FILE *fp = fopen(g.path, "a+");
    if (!fp) return false;
    fclose(g.fp);
    g.fp = fp;
    g.fd = fileno(fp);
    return true;
}

// The syslog priority of a level: assert is critical, debug and verbose
// are both debug.
int syslog_priority(uint8_t level)
{
    static const int kPrio[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_DEBUG};
    return kPrio[level <= ELOG_LVL_VERBOSE ? level : uint8_t{ELOG_LVL_VERBOSE}];
}

// The line without its level and time (syslog stamps its own), without
// the newline.
void syslog_write(uint8_t level, const char *text, size_t len)
{
    if (g.syslog_on) syslog(syslog_priority(level), "%.*s", static_cast<int>(len), text);
}

void sink_write(const char *buf, size_t len)
{
    sem_op(-1);
    if (g.fp) {
        struct stat st;
        long size = fstat(g.fd, &st) == 0 ? st.st_size : 0;
        bool ok = true;
        if (size > g.max_size) ok = g.max_rotate >= 1 && rotate();
        if (ok) {
            fwrite(buf, 1, len, g.fp);
            fflush(g.fp);
            fsync(g.fd);
        }
    }
    sem_op(1);
}

// Appends without a terminator while the total stays below the buffer.
size_t append(size_t len, const char *s)
{
    while (*s && len < ELOG_LINE_BUF_SIZE) g.line_buffer[len++] = *s++;
    return len;
}

void sink_init(const char *path)
{
    if (g.sink_inited) return;
    sem_obtain();
    sem_op(-1);
    if (g.fp) {
        fclose(g.fp);
        g.fp = nullptr;
    }
    acc_strlcpy(g.path, path, sizeof g.path);
    g.max_size = ELOG_FILE_MAX_SIZE;
    g.max_rotate = kMaxRotate;
    // Truncated as "w+" would, but appending: every daemon opens the file
    // itself, and without O_APPEND each would write at its own offset
    // over the others' lines.
    int fd = open(g.path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0666);
    g.fp = fd >= 0 ? fdopen(fd, "a+") : nullptr;
    if (!g.fp && fd >= 0) close(fd);
    g.fd = g.fp ? fd : -1;
    sem_op(1);
    g.sink_inited = true;
}

}  // namespace

int elog_init_cfg(const char *path)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    pthread_mutex_init(&g.mutex, nullptr);
    sink_init(path && *path ? path : ELOG_DEFAULT_PATH);
    g.lock_enabled = true;
    g.text_color_enabled = false;
    g.filter_level = ELOG_LVL_VERBOSE;
    for (auto &f : g.format) f = kFmtLevel | kFmtTime | kFmtFunc | kFmtLine;
    g.output_enabled = true;
    g.filter_level = ELOG_LVL_INFO;
    return 0;
}

void elog_set_syslog(const char *ident)
{
    pthread_mutex_lock(&g.mutex);
    if (g.syslog_on) closelog();
    g.syslog_on = ident && *ident;
    if (g.syslog_on) {
        acc_strlcpy(g.syslog_ident, ident, sizeof g.syslog_ident);
        openlog(g.syslog_ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    }
    pthread_mutex_unlock(&g.mutex);
}

int elog_syslog_key(json_object *cfg, const char *key, const char *ident)
{
    json_object *v = nullptr;
    if (!cfg || !json_object_object_get_ex(cfg, key, &v)) return 0;
    if (!json_object_is_type(v, json_type_boolean)) return 1;
    elog_set_syslog(json_object_get_boolean(v) ? ident : nullptr);
    return 0;
}

void log_set_filter_level(uint8_t level) { g.filter_level = level; }
uint8_t log_get_filter_level() { return g.filter_level; }

void log_emit(uint8_t level, const char *tag, const char *file, const char *function, long line,
              const char *format, ...)
{
    (void)file;
    if (!g.output_enabled || level > g.filter_level || level > ELOG_LVL_VERBOSE) return;
    if (!strstr(tag ? tag : "", g.filter_tag)) return;
    if (g.lock_enabled) pthread_mutex_lock(&g.mutex);

    size_t len = 0;
    const uint16_t fmt = g.format[level];
    if (g.text_color_enabled) {
        len = append(len, "\033[");
        len = append(len, kColor[level]);
    }
    if (fmt & kFmtLevel) len = append(len, kLevelLabel[level]);
    if (fmt & kFmtTime) {
        char ts[18] = "";
        time_t now = time(nullptr);
        struct tm tm;
        if (localtime_r(&now, &tm))
            snprintf(ts, sizeof ts, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
        len = append(len, "[");
        len = append(len, ts);
        len = append(len, "] ");
    }
    const size_t body = len;
    if (fmt & (kFmtFunc | kFmtLine)) {
        len = append(len, "[");
        if (fmt & kFmtFunc) {
            len = append(len, function);
            if (fmt & kFmtLine) len = append(len, ":");
        }
        if (fmt & kFmtLine) {
            char num[5];
            snprintf(num, sizeof num, "%ld", line);
            len = append(len, num);
        }
        len = append(len, "] ");
    }
    // Most calls pass no tag; a relay line names its connection in it.
    if (tag && tag[0]) {
        len = append(len, "[");
        len = append(len, tag);
        len = append(len, "] ");
    }

    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(g.line_buffer + len, ELOG_LINE_BUF_SIZE - len, format, ap);
    va_end(ap);
    if (n < 0 || len + static_cast<size_t>(n) > ELOG_LINE_BUF_SIZE)
        len = ELOG_LINE_BUF_SIZE;
    else
        len += static_cast<size_t>(n);
    if (len + 1 + 4 > ELOG_LINE_BUF_SIZE) len = ELOG_LINE_BUF_SIZE - 5;

    if (g.filter_keyword[0]) {
        g.line_buffer[len] = '\0';
        if (!strstr(g.line_buffer, g.filter_keyword)) {
            if (g.lock_enabled) pthread_mutex_unlock(&g.mutex);
            return;
        }
    }
    syslog_write(level, g.line_buffer + body, len - body);
    if (g.text_color_enabled) {
        memcpy(g.line_buffer + len, "\033[0m", 4);
        len += 4;
    }
    g.line_buffer[len++] = '\n';
    sink_write(g.line_buffer, len);
    if (g.lock_enabled) pthread_mutex_unlock(&g.mutex);
}

void log_hex_dump(const char *name, uint8_t width, const void *data, size_t size)
{
    if (!g.output_enabled || g.filter_level < ELOG_LVL_DEBUG || width == 0) return;
    if (!strstr(name, g.filter_tag)) return;
    const auto *p = static_cast<const uint8_t *>(data);
    if (g.lock_enabled) pthread_mutex_lock(&g.mutex);
    for (size_t i = 0; i < size; i += width) {
        char *b = g.line_buffer;
        const size_t cap = ELOG_LINE_BUF_SIZE - 1;
        size_t len = 0;
        auto put = [&](const char *f, auto... a) {
            if (len < cap) {
                int n = snprintf(b + len, cap - len + 1, f, a...);
                if (n > 0) len = len + static_cast<size_t>(n) > cap ? cap : len + n;
            }
        };
        put("D/HEX %s: %04X-%04X: ", name, static_cast<unsigned>(i),
            static_cast<unsigned>(i + width));
        for (size_t j = 0; j < width; j++) {
            if (i + j < size)
                put("%02X ", p[i + j]);
            else
                put("%s", "   ");
            if ((j + 1) % 8 == 0) put("%s", " ");
        }
        put("%s", "  ");
        for (size_t j = 0; j < width && i + j < size; j++)
            put("%c", (p[i + j] >= 0x20 && p[i + j] <= 0x7E) ? p[i + j] : '.');
        syslog_write(ELOG_LVL_DEBUG, b, len);
        b[len++] = '\n';
        sink_write(b, len);
    }
    if (g.lock_enabled) pthread_mutex_unlock(&g.mutex);
}

void log_proc_level_msg(json_object *msg)
{
    json_object *lv = nullptr;
    if (!msg || !json_object_object_get_ex(msg, manage::KEY_LOGLEVEL, &lv)) {
        LOG_E("loglevel config is not exist!");
        return;
    }
    uint8_t level = static_cast<uint8_t>(json_object_get_int64(lv) & 0xff);
    if (level > ELOG_LVL_VERBOSE) {
        LOG_E("the log level argument is err!");
        return;
    }
    LOG_I("set log level : %d.", level);
    log_set_filter_level(level);
}
