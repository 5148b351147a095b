/*
 * Answers HTTP requests with files from below a configured web root. The callback first turns the
 * URI path into a relative name by string work alone, then has that name resolved on disk and
 * opened. From there on it works on the open descriptor, so size, validators and body come from
 * the same file. The security and cache headers are set before the freshness test, which lets a
 * 304 carry them too. Helper results are plain codes that the callback translates into HTTP
 * statuses.
 */
#include "ctrl/static_files.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "ctrl/http_reply.h"
#include "ctrl/ctrl_context.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

// Gives -1 for anything but a hex digit, the terminating NUL included, so a caller can stop at the
// first bad character without reading the next.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Checks one decoded segment; the last one may be empty (a trailing "/").
bool segment_ok(const std::string &seg, bool last)
{
    if (seg.empty()) return last;
    return seg[0] != '.';  // ".", ".." and hidden files alike
}

// Each extension keeps its dot because the lookup compares from the last dot on. Replies forbid
// type sniffing, so a script kind that is missing here goes out as application/octet-stream and
// browsers refuse to run it.
const struct {
    const char *ext;
    const char *type;
} kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
    {".webmanifest", "application/manifest+json"},
    {".woff2", "font/woff2"},
};

// The console talks to its own origin only; nothing is loaded from elsewhere.
const char *const kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Formats in UTC: t = 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters plus the NUL. Day and
// month names follow LC_TIME, and HTTP wants the English ones of the C locale.
void format_http_date(time_t t, char *buf, size_t size)
{
    struct tm tm{};
    gmtime_r(&t, &tm);
    strftime(buf, size, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

// The header may list several tags, so the tag is searched for anywhere in it. Its quotes are part
// of the search: "10-5" is not found inside "110-5".
bool etag_listed(const char *header, const char *etag)
{
    if (!header) return false;
    if (strcmp(header, "*") == 0) return true;
    // a weak comparison: W/ prefixes on either side are ignored
    const char *bare = strncmp(etag, "W/", 2) == 0 ? etag + 2 : etag;
    return strstr(header, bare) != nullptr;
}

// False means the file is sent in full, which is also the outcome for a missing header, another
// date form or trailing text. Equal times count as unmodified, since the header has whole seconds
// only.
bool not_modified_since(const char *header, time_t mtime)
{
    if (!header) return false;
    struct tm tm{};
    const char *end = strptime(header, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end) return false;
    return timegm(&tm) >= mtime;
}

}  // namespace

// Collects one decoded segment at a time and checks it when its "/" or the end arrives. "/docs/"
// stores "docs", meets an empty last segment and becomes "docs/index.html"; "//x" fails on an
// empty segment that is not the last. After a refusal rel may hold a partial path, so use it on
// STATIC_OK only.
uint8_t parse_static_path(const char *uri_path, std::string *rel)
{
    rel->clear();
    if (!uri_path || uri_path[0] != '/') return STATIC_BAD_PATH;
    std::string seg;
    for (const char *p = uri_path + 1;; ++p) {
        char c = *p;
        if (c == '%') {
            int hi = hex_value(p[1]);
            // The second digit is read only when the first was valid, which keeps a path ending in
            // "%" from being read beyond its NUL.
            int lo = hi < 0 ? -1 : hex_value(p[2]);
            if (lo < 0) return STATIC_BAD_PATH;
            // "%41" gives 4 * 16 + 1 = 65, "A". The decoded byte joins the segment below, so
            // "%2e%2e" is judged as "..".
            c = static_cast<char>(hi * 16 + lo);
            if (c == '\0') return STATIC_BAD_PATH;
            p += 2;
            // an encoded "/" still separates nothing: it is refused below
            if (c == '/') return STATIC_BAD_PATH;
        } else if (c == '/' || c == '\0') {
            bool last = c == '\0';
            if (!segment_ok(seg, last)) return STATIC_BAD_PATH;
            if (!rel->empty() && !seg.empty()) *rel += '/';
            *rel += seg;
            if (last) break;
            seg.clear();
            continue;
        }
        if (c == '\\') return STATIC_BAD_PATH;
        seg += c;
        // Bounds the strings while they grow. The separator and "index.html" are not counted yet,
        // hence the second test at the end: 250 bytes plus "/index.html" make 261 and are refused.
        if (seg.size() + rel->size() > STATIC_PATH_MAX) return STATIC_BAD_PATH;
    }
    size_t len = strlen(uri_path);
    if (rel->empty() || uri_path[len - 1] == '/') {
        if (!rel->empty()) *rel += '/';
        *rel += "index.html";
    }
    return rel->size() > STATIC_PATH_MAX ? STATIC_BAD_PATH : STATIC_OK;
}

// Resolving both paths first makes the prefix test compare real locations, whatever links lie
// between. With the root "/srv/www", "/srv/www2/a" shares the first 8 characters but has "2" where
// a "/" must follow. On failure *fd stays -1.
uint8_t open_static_file(const char *root, const std::string &rel, int *fd)
{
    *fd = -1;
    if (!root || !root[0]) return STATIC_NOT_FOUND;
    buf_ptr real_root(realpath(root, nullptr));
    if (!real_root) return STATIC_NOT_FOUND;
    std::string joined = std::string(real_root.get()) + "/" + rel;
    buf_ptr real(realpath(joined.c_str(), nullptr));
    if (!real) return STATIC_NOT_FOUND;
    size_t root_len = strlen(real_root.get());
    // "/" as the root would make every path "inside"; refuse it
    if (root_len <= 1 || strncmp(real.get(), real_root.get(), root_len) != 0 ||
        real.get()[root_len] != '/')
        return STATIC_NOT_FOUND;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the S_ISREG test then
    // turns it down. O_NOFOLLOW fails if the last component has become a link since it was
    // resolved.
    unique_fd f(open(real.get(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st{};
    if (!f || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return STATIC_NOT_FOUND;
    *fd = f.release();
    return STATIC_OK;
}

const char *static_content_type(const std::string &rel)
{
    size_t dot = rel.rfind('.');
    // A dot in a directory name is no extension: "v1.2/readme" has a "/" after its last dot and
    // gets the default type.
    if (dot != std::string::npos && rel.find('/', dot) == std::string::npos) {
        const char *ext = rel.c_str() + dot;
        for (const auto &t : kTypes)
            if (strcasecmp(ext, t.ext) == 0) return t.type;
    }
    return "application/octet-stream";
}

void static_file_cb(evhttp_request *req, void *arg)
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    const evhttp_cmd_type method = evhttp_request_get_command(req);
    const bool head = method == EVHTTP_REQ_HEAD;
    const bool get = method == EVHTTP_REQ_GET || head;
    const evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
    const char *path = uri ? evhttp_uri_get_path(uri) : nullptr;
    std::string rel;
    if (parse_static_path(path, &rel) != STATIC_OK) {
        // another method to a path outside the table: not found, as for GET
        send_http_error(req, get ? HTTP_BADREQUEST : HTTP_NOTFOUND, nullptr);
        return;
    }
    int raw = -1;
    if (open_static_file(ctx->cfg.web_root, rel, &raw) != STATIC_OK) {
        send_http_error(req, HTTP_NOTFOUND, nullptr);
        return;
    }
    // Owns the descriptor from here, so each early return closes it.
    unique_fd fd(raw);
    // Other methods get this far so that 405 is the answer for an existing file and 404 for the
    // rest.
    if (!get) {
        evhttp_add_header(evhttp_request_get_output_headers(req), "Allow", "GET, HEAD");
        send_http_reply(req, 405, "Method Not Allowed", nullptr);
        return;
    }
    struct stat st{};
    if (fstat(fd.get(), &st) != 0) {
        send_http_error(req, HTTP_INTERNAL, nullptr);
        return;
    }
    char etag[64];
    // Size and modification time in nanoseconds, both in hex: 4096 bytes changed at second 1 give
    // "1000-3b9aca00". A change to either yields a new tag.
    snprintf(etag, sizeof(etag), "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
             static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                 static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    char modified[40];
    format_http_date(st.st_mtim.tv_sec, modified, sizeof(modified));

    evkeyvalq *out = evhttp_request_get_output_headers(req);
    evhttp_add_header(out, "ETag", etag);
    evhttp_add_header(out, "Last-Modified", modified);
    // revalidated on every load, so an upgrade's files show at once
    evhttp_add_header(out, "Cache-Control", "no-cache");
    evhttp_add_header(out, "X-Content-Type-Options", "nosniff");
    evhttp_add_header(out, "Referrer-Policy", "no-referrer");
    evhttp_add_header(out, "Content-Security-Policy", kCsp);

    evkeyvalq *in = evhttp_request_get_input_headers(req);
    const char *inm = evhttp_find_header(in, "If-None-Match");
    // If-None-Match decides alone when it is present; the date, with its coarser seconds, is
    // consulted only without it.
    bool fresh = inm ? etag_listed(inm, etag)
                     : not_modified_since(evhttp_find_header(in, "If-Modified-Since"), st.st_mtim.tv_sec);
    if (fresh) {
        send_http_reply(req, 304, "Not Modified", nullptr);
        return;
    }
    evhttp_add_header(out, "Content-Type", static_content_type(rel));
    if (head) {
        // the length a GET would carry, without the body
        char length[24];
        snprintf(length, sizeof(length), "%llu", static_cast<unsigned long long>(st.st_size));
        evhttp_add_header(out, "Content-Length", length);
        send_http_reply(req, HTTP_OK, "OK", nullptr);
        return;
    }
    evbuffer *buf = evbuffer_new();
    if (!buf) {
        LOG_E("[httpd] evbuffer_new failed!");
        send_http_error(req, HTTP_INTERNAL, nullptr);
        return;
    }
    // the buffer takes the descriptor, also when it fails
    if (st.st_size > 0 && evbuffer_add_file(buf, fd.release(), 0, st.st_size) != 0) {
        evbuffer_free(buf);
        send_http_error(req, HTTP_INTERNAL, nullptr);
        return;
    }
    send_http_reply(req, HTTP_OK, "OK", buf);
    evbuffer_free(buf);
}
