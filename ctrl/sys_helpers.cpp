/*
 * General helpers for files, time, text, processes and JSON that mostly stand alone. The
 * exceptions are the file function, which removes through the tree walker and masks passwords in
 * its log line, and the tree walker, which hands each entry to a callback. The time and address
 * formatters each return their own static buffer, so a result lasts until the next call of the
 * same function and must not be shared between threads. Failure is told by numeric codes, -1, null
 * or an empty string, depending on the helper.
 */
#include "ctrl/sys_helpers.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/spawn.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char **environ;

namespace {

// FTW_DP is a directory whose contents have been visited, so rmdir can find it empty. Returning 0
// even after a failure keeps the walk going and removes as much as possible.
int remove_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    int rc = type == FTW_DP ? rmdir(path) : unlink(path);
    if (rc != 0 && errno != ENOENT) LOG_W("remove %s failed, errno : %d, msg : %s.", path, errno, strerror(errno));
    return 0;
}

}  // namespace

// The walk's own result is not used: whether path still exists afterwards decides. FTW_PHYS
// removes links themselves instead of their targets, and FTW_MOUNT stays on one file system, so a
// tree with something mounted inside remains and gives -1.
int remove_tree(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return unlink(path) == 0 ? 0 : -1;
    nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    return lstat(path, &st) == 0 ? -1 : 0;
}

uint8_t proc_file_info(uint8_t mode, const char *path, char *buf, size_t *len)
{
    // Removal needs neither buf nor len; the other modes need both.
    if (!path || mode > FILE_REMOVE || (mode != FILE_REMOVE && (!buf || !len))) {
        LOG_E("the argument point is NULL!");
        return 2;
    }
    if (mode == FILE_REMOVE) {
        // A failed removal is only logged, and the caller still gets 0.
        if (remove_tree(path) != 0) LOG_W("remove %s failed!", path);
        return 0;
    }
    if (mode == FILE_READ) {
        file_ptr owner(fopen(path, "re"));
        FILE *fp = owner.get();
        if (!fp) {
            LOG_E("fopen %s failed! errno : %d, msg : %s.", path, errno, strerror(errno));
            return 4;
        }
        long size = -1;
        if (fseek(fp, 0, SEEK_END) != 0 || (size = ftell(fp)) < 0 || fseek(fp, 0, SEEK_SET) != 0) {
            LOG_E("fseek error! errno : %d, msg : %s.", errno, strerror(errno));
            return 1;
        }
        // Equal is too large as well, because the NUL needs a byte: *len = 1024 admits files of up
        // to 1023 bytes.
        if (static_cast<size_t>(size) >= *len) {
            LOG_E("file is too large, cannot write all data to buffer! file size : %ld.", size);
            return 1;
        }
        size_t got = fread(buf, 1, static_cast<size_t>(size), fp);
        if (got != static_cast<size_t>(size)) {
            LOG_E("fread failed! errno : %d, msg : %s.", errno, strerror(errno));
            return 32;
        }
        buf[got] = '\0';
        *len = got;
        LOG_D("[file] read from %s, data len : %d -> %s.", path, static_cast<int>(got),
              mask_json_keys(std::string_view(buf, got), {"password"}).c_str());
        return 0;
    }
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == FILE_WRITE ? O_TRUNC : O_APPEND);
    int fd = open(path, flags, 0600);
    if (fd < 0) {
        LOG_E("fopen %s failed! errno : %d, msg : %s.", path, errno, strerror(errno));
        return 4;
    }
    // an existing file keeps no wider permission than a new one
    if (fchmod(fd, 0600) != 0) LOG_W("chmod %s failed, errno : %d.", path, errno);
    size_t off = 0;
    // write may take less than it was given: of 100 bytes it may accept 60, and the next round
    // offers the remaining 40. An interrupted call is repeated with the same offset.
    while (off < *len) {
        ssize_t n = write(fd, buf + off, *len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            LOG_E("fwrite failed! errno : %d, msg : %s.", errno, strerror(errno));
            close(fd);
            return 32;
        }
        off += static_cast<size_t>(n);
    }
    // Some file systems report a delayed write error only at close, so a failure here counts as a
    // failed write.
    if (close(fd) != 0) {
        LOG_E("fwrite failed! errno : %d, msg : %s.", errno, strerror(errno));
        return 32;
    }
    return 0;
}

int64_t mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(uint32_t ms)
{
    // 2500 ms become 2 s and 500000000 ns, as tv_nsec must stay below one second. nanosleep stores
    // the time left in the same ts, so an interrupted sleep resumes and does not start over.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// With first_ms 500 and cap_ms 3000 the attempts 0 to 3 give 500, 1000, 2000 and 3000. Doubling
// stops once the cap is reached, so a huge attempt count cannot overflow the 64-bit d.
uint32_t backoff_delay_ms(uint32_t attempt, uint32_t first_ms, uint32_t cap_ms)
{
    uint64_t d = first_ms;
    for (uint32_t i = 0; i < attempt && d < cap_ms; ++i) d *= 2;
    return static_cast<uint32_t>(d < cap_ms ? d : cap_ms);
}

// Local time; t = 0 stands for the current time, so the epoch itself cannot be printed.
const char *time_string(int64_t t)
{
    static char buf[32];
    time_t tt = t ? static_cast<time_t>(t) : time(nullptr);
    struct tm tmv;
    localtime_r(&tt, &tmv);
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

const char *addr_port_string(uint32_t ip_net, uint16_t port_net)
{
    static char buf[32];
    char ip[INET_ADDRSTRLEN];
    struct in_addr a{ip_net};
    inet_ntop(AF_INET, &a, ip, sizeof(ip));
    snprintf(buf, sizeof(buf), "%s:%d", ip, ntohs(port_net));
    return buf;
}

// Works in place: w never gets ahead of r, so no unread character is overwritten. Only the space
// character goes; tabs and line ends stay.
void strip_spaces(char *s)
{
    if (!s) return;
    char *w = s;
    for (char *r = s; *r; ++r)
        if (*r != ' ') *w++ = *r;
    *w = '\0';
}

void str_upper(char *s)
{
    // The cast matters because toupper is undefined for negative values, which a plain char above
    // 127 may have.
    for (; s && *s; ++s) *s = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
}

void str_lower(char *s)
{
    for (; s && *s; ++s) *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

int str_replace_all(char *text, size_t cap, const char *old_s, const char *new_s)
{
    if (!text || !old_s || !new_s || !*old_s) return -1;
    std::string out;
    std::string_view in(text);
    size_t olen = strlen(old_s), pos = 0;
    // The search runs over the untouched input and continues behind each hit, so inserted text is
    // not searched again: "aa" with "a" replaced by "ab" gives "abab".
    for (size_t hit; (hit = in.find(old_s, pos)) != std::string_view::npos; pos = hit + olen) {
        out.append(in.substr(pos, hit - pos));
        out.append(new_s);
    }
    out.append(in.substr(pos));
    // cap includes the NUL, so a result of exactly cap characters does not fit. text is written
    // only after this test.
    if (out.size() >= cap) return -1;
    memcpy(text, out.c_str(), out.size() + 1);
    return 0;
}

int mac_to_string(const uint8_t mac[6], char *buf, size_t size)
{
    // Six pairs of digits, five colons and the NUL make 18 bytes.
    if (!mac || !buf || size < 18) return -1;
    snprintf(buf, size, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return 0;
}

// The separator found in the text picks the format, and a "-" is looked for first. Without either
// separator n stays 0 and the result is -1. mac is written only after all six fields were read.
int string_to_mac(const char *text, uint8_t *mac, size_t size)
{
    if (!text || !mac || size != 6) return -1;
    unsigned v[6];
    int n = 0;
    if (strchr(text, '-'))
        n = sscanf(text, "%02x-%02x-%02x-%02x-%02x-%02x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    else if (strchr(text, ':'))
        n = sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    if (n != 6) return -1;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
    return 0;
}

// Each byte gives two digits, high half first: 0x3A becomes "3a". An empty string means that the
// digest failed.
std::string md5_hex(std::string_view data, bool upper)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &dlen, EVP_md5(), nullptr) != 1) return {};
    static const char lo[] = "0123456789abcdef", up[] = "0123456789ABCDEF";
    const char *hex = upper ? up : lo;
    std::string out;
    for (unsigned i = 0; i < dlen; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// Scans the text without parsing it, so malformed or cut-off JSON can be masked too. A match needs
// the quoted key, a colon and an opening quote, with white space allowed between them; numbers,
// objects and a key's name used as a value stay as they are.
std::string mask_json_keys(std::string_view text, std::initializer_list<std::string_view> keys)
{
    std::string out(text);
    for (std::string_view key : keys) {
        // Appended piece by piece: GCC 12 takes "literal" + std::string for an
        // overlapping copy (-Wrestrict) in optimised builds.
        std::string quoted(1, '"');
        quoted.append(key).push_back('"');
        size_t pos = 0;
        while ((pos = out.find(quoted, pos)) != std::string::npos) {
            size_t p = pos + quoted.size();
            while (p < out.size() && isspace(static_cast<unsigned char>(out[p]))) ++p;
            if (p >= out.size() || out[p] != ':') { pos = p; continue; }
            ++p;
            while (p < out.size() && isspace(static_cast<unsigned char>(out[p]))) ++p;
            if (p >= out.size() || out[p] != '"') { pos = p; continue; }
            // A backslash skips two characters, so the escaped quote in "a\"b" does not end the
            // value. A value without a closing quote is masked to the end of the text.
            size_t start = p + 1, end = start;
            while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
            // A text that ends in a backslash moves end one past its size; replace must get a
            // length within the string.
            end = std::min(end, out.size());
            // a fixed mask hides the length as well
            out.replace(start, end - start, "******");
            // Continues behind the six asterisks, since the string's length may have changed.
            pos = start + 6;
        }
    }
    return out;
}

int run_program(const char *const argv[], bool wait)
{
    if (wait) {
        spawn_opts opts;
        opts.reset_signals = true;
        int status = 0;
        spawn_rc rc = spawn_run(argv, opts, &status);
        if (rc == SPAWN_E_START)
            LOG_E("start %s failed, errno : %d, msg : %s.", argv[0], status, strerror(status));
        // status holds the exit status on SPAWN_OK but an errno value on SPAWN_E_START, so it is
        // passed on only in the first case.
        return rc == SPAWN_OK ? status : -1;
    }
    // Not waited for, so not the spawn helper, which always waits: an
    // intermediate child starts the program and exits, so the program is
    // adopted by init and never left as a zombie here. Only
    // async-signal-safe calls between fork and exec.
    sigset_t none;
    sigemptyset(&none);
    pid_t mid = fork();
    if (mid == 0) {
        // A new session detaches the program from the caller's terminal and process group.
        setsid();
        if (fork() == 0) {
            // Ignored signals stay ignored across exec, and so does the blocked mask, hence both
            // are reset here. signal merely fails for SIGKILL and SIGSTOP.
            for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execvp(argv[0], const_cast<char *const *>(argv));
            // _exit, unlike exit, does not flush stdio buffers copied from the parent, which would
            // write their contents twice.
            _exit(127);
        }
        _exit(0);
    }
    if (mid < 0) {
        int err = errno;
        LOG_E("start %s failed, errno : %d, msg : %s.", argv[0], err, strerror(err));
        return -1;
    }
    int status = 0;
    // Reaps the intermediate child, which exits right after its own fork, so this wait is short.
    while (waitpid(mid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

json_object *parse_json_text(std::string_view text)
{
    // json-c takes the length as an int, hence the upper limit.
    if (text.empty() || text.size() > INT32_MAX) return nullptr;
    json_tokener_ptr owner(json_tokener_new());
    json_tokener *tok = owner.get();
    if (!tok) return nullptr;
    json_object *obj = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    enum json_tokener_error err = json_tokener_get_error(tok);
    size_t used = json_tokener_get_parse_end(tok);
    // For "42" the first call cannot know whether more digits follow and asks to continue; the NUL
    // ends the number. A truncated text such as "[1" takes this path too and then fails the check
    // below.
    if (!obj && err == json_tokener_continue) {
        // A number that ends the text is complete only once the tokener
        // sees its end: hand it the terminator a C-string parse would see.
        obj = json_tokener_parse_ex(tok, "", 1);
        err = json_tokener_get_error(tok);
        used = text.size();
    }
    owner.reset();
    // The text "null" parses successfully to a null pointer, so the caller cannot tell it from
    // malformed input.
    if (!obj || err != json_tokener_success) {
        json_object_put(obj);
        return nullptr;
    }
    // "{} x" is refused at the "x", while "{}" with a line end passes. The object must be released
    // before each refusal.
    for (size_t i = used; i < text.size(); ++i) {
        if (!isspace(static_cast<unsigned char>(text[i]))) {
            json_object_put(obj);
            return nullptr;
        }
    }
    return obj;
}
