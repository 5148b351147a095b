#include "proxy/http_head.h"

#include <climits>
#include <cstring>
#include <string_view>

namespace {

enum head_event : uint8_t {
    EV_HEADERS_DONE = 1,
    EV_MESSAGE_DONE = 2,
};

HTTP_HEAD_CTX *ctx_of(http_parser *p) { return static_cast<HTTP_HEAD_CTX *>(p->data); }

int on_headers_complete(http_parser *p)
{
    HTTP_HEAD_CTX *ctx = ctx_of(p);
    // Chunk trailers end without this callback; only a request's head
    // gets here, and only while it is being read.
    if (ctx->ucPhase == HEAD_PH_HEAD) ctx->ucEvents |= EV_HEADERS_DONE;
    return 0;
}

int on_message_complete(http_parser *p)
{
    HTTP_HEAD_CTX *ctx = ctx_of(p);
    ctx->ucEvents |= EV_MESSAGE_DONE;
    // Stops a bulk feed right after the body's last byte, so the next
    // request's head is read as a head.
    if (ctx->ucPhase == HEAD_PH_BODY) http_parser_pause(p, 1);
    return 0;
}

const http_parser_settings kSettings = [] {
    http_parser_settings s{};
    s.on_headers_complete = on_headers_complete;
    s.on_message_complete = on_message_complete;
    return s;
}();

bool is_tchar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool same_name(std::string_view name, std::string_view lower)
{
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if ((name[i] | 0x20) != lower[i]) return false;
    return true;
}

bool is_te_name(std::string_view name) { return same_name(name, "transfer-encoding"); }

bool is_host_name(std::string_view name)
{
    if (name.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if ((name[i] | 0x20) != "host"[i]) return false;
    return true;
}

// The target in origin form: an absolute-form target (scheme and
// authority) would name its own host, which the server prefers to the
// Host header.
std::string_view origin_form(std::string_view target, std::string &scratch)
{
    if (target.empty() || target[0] == '/' || target == "*") return target;
    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(target.data(), target.size(), 0, &u) != 0 ||
        !(u.field_set & (1 << UF_HOST)))
        return target;
    if (u.field_set & (1 << UF_PATH)) return target.substr(u.field_data[UF_PATH].off);
    scratch = "/";
    if (u.field_set & (1 << UF_QUERY)) {
        scratch += '?';
        scratch.append(target.substr(u.field_data[UF_QUERY].off, u.field_data[UF_QUERY].len));
    }
    return scratch;
}

bool is_ctl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// "method SP target SP HTTP/d.d", the method already checked by the
// parser.
bool strict_request_line(std::string_view line)
{
    size_t a = line.find(' ');
    if (a == std::string_view::npos || a == 0) return false;
    size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos || b == a + 1) return false;
    if (line.find(' ', b + 1) != std::string_view::npos) return false;
    std::string_view v = line.substr(b + 1);
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
    for (size_t i = 0; i < b; ++i)
        if (is_ctl(static_cast<unsigned char>(line[i]))) return false;
    return true;
}

enum chunk_state : uint8_t {
    CK_SIZE = 0,     // hex digits of a chunk size
    CK_EXT,          // after the digits: extensions up to the CR
    CK_SIZE_LF,      // the LF after the size line
    CK_DATA,         // ulChunkLeft data bytes
    CK_DATA_CR,      // the CR LF after the data
    CK_DATA_LF,
    CK_TRAILER,      // start of a trailer line or the final CR
    CK_TRAILER_LINE, // inside a trailer line
    CK_TRAILER_LF,
    CK_END_LF,       // the LF of the final CR LF
    CK_DONE,
};

int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
}

// The strict reading of chunk framing over p[0..n): the bytes it takes
// before it reaches the end of the body (n if it does not), or -1.
long scan_chunked(HTTP_HEAD_CTX *ctx, const char *p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        switch (ctx->ucChunkState) {
        case CK_SIZE:
            if (int h = hex_value(c); h >= 0) {
                if (++ctx->ucChunkDigits > 15) return -1;
                ctx->ulChunkLeft = ctx->ulChunkLeft * 16 + static_cast<uint64_t>(h);
                break;
            }
            if (ctx->ucChunkDigits == 0) return -1;
            ctx->ucChunkState = CK_EXT;
            continue;  // this byte again as an extension or the CR
        case CK_EXT:
            if (c == '\r')
                ctx->ucChunkState = CK_SIZE_LF;
            else if (is_ctl(c))
                return -1;
            break;
        case CK_SIZE_LF:
            if (c != '\n') return -1;
            ctx->ucChunkState = ctx->ulChunkLeft > 0 ? CK_DATA : CK_TRAILER;
            break;
        case CK_DATA: {
            size_t take = n - i < ctx->ulChunkLeft ? n - i : static_cast<size_t>(ctx->ulChunkLeft);
            ctx->ulChunkLeft -= take;
            i += take;
            if (ctx->ulChunkLeft == 0) ctx->ucChunkState = CK_DATA_CR;
            continue;
        }
        case CK_DATA_CR:
            if (c != '\r') return -1;
            ctx->ucChunkState = CK_DATA_LF;
            break;
        case CK_DATA_LF:
            if (c != '\n') return -1;
            ctx->ucChunkState = CK_SIZE;
            ctx->ucChunkDigits = 0;
            break;
        case CK_TRAILER:
            if (c == '\r') {
                ctx->ucChunkState = CK_END_LF;
                break;
            }
            ctx->ucChunkState = CK_TRAILER_LINE;
            continue;
        case CK_TRAILER_LINE:
            if (c == '\r')
                ctx->ucChunkState = CK_TRAILER_LF;
            else if (is_ctl(c))
                return -1;
            break;
        case CK_TRAILER_LF:
            if (c != '\n') return -1;
            ctx->ucChunkState = CK_TRAILER;
            break;
        case CK_END_LF:
            if (c != '\n') return -1;
            ctx->ucChunkState = CK_DONE;
            return static_cast<long>(i + 1);
        default: return -1;
        }
        ++i;
    }
    return static_cast<long>(n);
}

// The head as accepted by the parser, rewritten into out.
uint8_t rewrite_head(const std::string &in, const char *host, bool host_required, bool chunked,
                     std::string *out)
{
    size_t pos = 0;
    // The parser skips blank lines before a request; they pass as sent.
    while (pos < in.size() && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
    for (size_t i = pos; i < in.size(); ++i)
        if (in[i] == '\r' && (i + 1 == in.size() || in[i + 1] != '\n')) return HEAD_ERR_BARE_CR;
    out->assign(in, 0, pos);

    // One line: content [pos, end), line end [end, next).
    auto next_line = [&](std::string_view *content, std::string_view *eol) {
        size_t lf = in.find('\n', pos);
        if (lf == std::string::npos) lf = in.size() - 1;  // the parser ends a head on LF
        size_t end = lf > pos && in[lf - 1] == '\r' ? lf - 1 : lf;
        *content = std::string_view(in).substr(pos, end - pos);
        *eol = std::string_view(in).substr(end, lf + 1 - end);
        pos = lf + 1;
    };

    std::string_view line, eol;
    next_line(&line, &eol);
    if (!strict_request_line(line)) return HEAD_ERR_REQUEST_LINE;
    // Request line: method, blanks, target, blanks, version.
    size_t t0 = line.find(' ');
    size_t t1 = t0;
    std::string scratch;
    if (t0 != std::string_view::npos) {
        t0 = line.find_first_not_of(' ', t0);
        t1 = t0 == std::string_view::npos ? line.size() : line.find(' ', t0);
        if (t1 == std::string_view::npos) t1 = line.size();
    }
    if (t0 == std::string_view::npos) {
        out->append(line);
    } else {
        out->append(line.substr(0, t0));
        out->append(origin_form(line.substr(t0, t1 - t0), scratch));
        out->append(line.substr(t1));
    }
    out->append(eol);
    const std::string_view req_eol = eol;
    const size_t after_request_line = out->size();

    unsigned hosts = 0;
    while (pos < in.size()) {
        next_line(&line, &eol);
        if (line.empty()) {
            // The head's end must be where the parser found it.
            if (pos != in.size()) return HEAD_ERR_SYNTAX;
            out->append(eol);
            break;
        }
        if (line[0] == ' ' || line[0] == '\t') return HEAD_ERR_FOLDED;
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return HEAD_ERR_NAME;
        for (size_t i = 0; i < colon; ++i)
            if (!is_tchar(static_cast<unsigned char>(line[i]))) return HEAD_ERR_NAME;
        const std::string_view name = line.substr(0, colon);
        if (!is_host_name(name)) {
            // Every value goes on as "Name: value", without the blanks
            // around it, so a server reads each header (Transfer-Encoding
            // with a tab, say) exactly as the parser did.
            std::string_view value = line.substr(colon + 1);
            const size_t b = value.find_first_not_of(" \t");
            value = b == std::string_view::npos ? std::string_view() : value.substr(b);
            const size_t e = value.find_last_not_of(" \t");
            value = value.substr(0, e == std::string_view::npos ? 0 : e + 1);
            if (is_te_name(name) && !chunked) return HEAD_ERR_SYNTAX;
            out->append(name);
            out->append(": ");
            out->append(value);
            out->append(eol);
            continue;
        }
        if (++hosts > 1) return HEAD_ERR_HOST;
        out->append(line.substr(0, colon + 1));
        out->append(" ");
        out->append(host);
        out->append(eol);
    }
    if (hosts == 0) {
        if (host_required) return HEAD_ERR_NO_HOST;
        std::string add = std::string("Host: ") + host + std::string(req_eol);
        out->insert(after_request_line, add);
    }
    return HEAD_OK;
}

uint8_t fail(HTTP_HEAD_CTX *ctx, uint8_t rc, HTTP_HEAD_STEP *step)
{
    ctx->ucPhase = HEAD_PH_FAILED;
    ctx->ucError = rc;
    ctx->head.clear();
    *step = {0, HEAD_ACT_HOLD, nullptr, 0};
    return rc;
}

}  // namespace

void http_head_init(HTTP_HEAD_CTX *ctx)
{
    http_parser_init(&ctx->parser, HTTP_REQUEST);
    ctx->parser.data = ctx;
    ctx->ucPhase = HEAD_PH_HEAD;
    ctx->ucError = HEAD_OK;
    ctx->ucEvents = 0;
    ctx->bHeadSent = false;
    ctx->uiRequests = 0;
    ctx->head.clear();
    ctx->bChunked = false;
    ctx->ucChunkState = CK_SIZE;
    ctx->ucChunkDigits = 0;
    ctx->ulChunkLeft = 0;
}

uint8_t http_head_step(HTTP_HEAD_CTX *ctx, const char *host, const char *p, size_t n,
                       HTTP_HEAD_STEP *step)
{
    if (ctx->ucPhase == HEAD_PH_FAILED) return fail(ctx, ctx->ucError, step);
    if (ctx->bHeadSent) {
        ctx->head.clear();
        ctx->bHeadSent = false;
    }
    ctx->ucEvents = 0;

    if (ctx->ucPhase == HEAD_PH_BODY) {
        size_t used = http_parser_execute(&ctx->parser, &kSettings, p, n);
        enum http_errno e = HTTP_PARSER_ERRNO(&ctx->parser);
        bool done = e == HPE_PAUSED;
        if (done) {
            http_parser_pause(&ctx->parser, 0);
            ctx->ucPhase = HEAD_PH_HEAD;
        }
        bool failed = !done && (e != HPE_OK || used != n);
        // Both readings must end the body at the same byte. The strict
        // one also runs up to where the parser failed, so that the
        // verdict does not depend on how the bytes were cut into reads.
        if (ctx->bChunked) {
            long strict = scan_chunked(ctx, p, used);
            if (strict < 0 || static_cast<size_t>(strict) != used ||
                (!failed && (ctx->ucChunkState == CK_DONE) != done))
                return fail(ctx, HEAD_ERR_CHUNK, step);
        }
        if (failed || used == 0) return fail(ctx, HEAD_ERR_SYNTAX, step);
        *step = {used, HEAD_ACT_PASS, nullptr, 0};
        return HEAD_OK;
    }

    // A head is fed one byte at a time: the byte that ends it is then
    // known exactly, whatever the parser does after its callback.
    for (size_t i = 0; i < n; ++i) {
        if (ctx->head.size() >= HTTP_HEAD_MAX) return fail(ctx, HEAD_ERR_TOO_LONG, step);
        size_t used = http_parser_execute(&ctx->parser, &kSettings, p + i, 1);
        if (used != 1 || HTTP_PARSER_ERRNO(&ctx->parser) != HPE_OK)
            return fail(ctx, HEAD_ERR_SYNTAX, step);
        ctx->head.push_back(p[i]);
        if (!(ctx->ucEvents & EV_HEADERS_DONE)) continue;

        if (ctx->parser.upgrade) return fail(ctx, HEAD_ERR_UPGRADE, step);
        std::string out;
        // HTTP/1.1 and later name their host; a server answers 400 without.
        const bool host_required =
            ctx->parser.http_major > 1 || (ctx->parser.http_major == 1 && ctx->parser.http_minor >= 1);
        const bool chunked = (ctx->parser.flags & F_CHUNKED) != 0;
        if (uint8_t rc = rewrite_head(ctx->head, host, host_required, chunked, &out); rc != HEAD_OK)
            return fail(ctx, rc, step);
        ctx->head.swap(out);
        ctx->bHeadSent = true;
        ctx->bChunked = (ctx->parser.flags & F_CHUNKED) != 0;
        ctx->ucChunkState = CK_SIZE;
        ctx->ucChunkDigits = 0;
        ctx->ulChunkLeft = 0;
        ++ctx->uiRequests;
        if (!(ctx->ucEvents & EV_MESSAGE_DONE)) ctx->ucPhase = HEAD_PH_BODY;
        *step = {i + 1, HEAD_ACT_HEAD, ctx->head.data(), ctx->head.size()};
        return HEAD_OK;
    }
    *step = {n, HEAD_ACT_HOLD, nullptr, 0};
    return HEAD_OK;
}

uint64_t http_head_body_movable(const HTTP_HEAD_CTX *ctx)
{
    // The parser counts a known length, and the data of a chunk, down in
    // content_length while it reads them; in a chunked body only chunk
    // data may move, where both readings agree on what is left of it.
    if (ctx->ucPhase != HEAD_PH_BODY) return 0;
    const uint64_t left = ctx->parser.content_length;
    if (ctx->bChunked && (ctx->ucChunkState != CK_DATA || ctx->ulChunkLeft != left)) return 0;
    if (left == 0 || left == ULLONG_MAX) return 0;
    return left - 1;
}

void http_head_body_moved(HTTP_HEAD_CTX *ctx, uint64_t n)
{
    if (n > http_head_body_movable(ctx)) return;
    ctx->parser.content_length -= n;
    if (ctx->bChunked) ctx->ulChunkLeft -= n;
}

size_t http_head_pending(const HTTP_HEAD_CTX *ctx)
{
    return ctx->ucPhase == HEAD_PH_HEAD && !ctx->bHeadSent ? ctx->head.size() : 0;
}

const char *http_head_strerror(uint8_t rc)
{
    switch (rc) {
    case HEAD_OK: return "no error";
    case HEAD_ERR_SYNTAX: return "not a valid HTTP request";
    case HEAD_ERR_TOO_LONG: return "request head too long";
    case HEAD_ERR_HOST: return "more than one Host header";
    case HEAD_ERR_NO_HOST: return "no Host header";
    case HEAD_ERR_FOLDED: return "folded header line";
    case HEAD_ERR_NAME: return "bad header name";
    case HEAD_ERR_BARE_CR: return "CR without LF";
    case HEAD_ERR_UPGRADE: return "protocol switch not supported";
    case HEAD_ERR_REQUEST_LINE: return "bad request line";
    case HEAD_ERR_CHUNK: return "bad chunk framing";
    default: return "unknown error";
    }
}
