// The client side of a download connection read as HTTP requests.
//
// The bytes a client sends are a sequence of requests. Each request's
// head is collected (at most HTTP_HEAD_MAX bytes), checked by the HTTP
// parser and by the stricter rules below, and handed back rewritten:
// its one Host header (name compared case-insensitively) gets the
// accelerate domain as its value, an HTTP/1.0 request without one gets it
// added (HTTP/1.1 without one is refused), every other header is written
// as "Name: value" without blanks around the value (so a server reads a
// Transfer-Encoding with a tab as the parser did),
// and an absolute-form target loses its scheme and authority, so the
// server can only serve the accelerate domain. Bodies (Content-Length or
// chunked, with their chunk framing and trailers) and the bytes between
// requests are framed by the parser and pass unchanged.
//
// Refused, and the connection is to be closed: what the parser refuses
// (conflicting lengths, Content-Length with Transfer-Encoding, a
// Transfer-Encoding other than chunked, bad syntax), a head longer than
// HTTP_HEAD_MAX, more than one Host header, a header line folded onto
// the next line, a name with blanks or other characters outside a
// token, a bare CR, and requests that switch protocol (CONNECT,
// Upgrade): those bytes would no longer be framed.
//
// The parser as packaged is lenient where a server may not be (it takes
// any byte where the version's letters or a line end of the chunk
// framing belong), so the request line and the chunk framing are checked
// again strictly, and a request is passed only where both readings
// agree: a server then sees the same requests as the proxy.
//
// Pure: no I/O, no logging; everything lives in the context record.
//
// Layer: codec. Includes the HTTP parser only.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t HTTP_HEAD_MAX = 16384;  // bytes of one head, request line included

enum http_head_rc : uint8_t {
    HEAD_OK = 0,
    HEAD_ERR_SYNTAX = 1,    // the parser refused the bytes
    HEAD_ERR_TOO_LONG = 2,  // no end of head within HTTP_HEAD_MAX bytes
    HEAD_ERR_HOST = 3,      // more than one Host header
    HEAD_ERR_FOLDED = 4,    // a header line continued on the next line
    HEAD_ERR_NAME = 5,      // a header name that is not a token, or a line without a colon
    HEAD_ERR_BARE_CR = 6,   // a CR not followed by LF
    HEAD_ERR_UPGRADE = 7,   // CONNECT or a protocol switch
    HEAD_ERR_REQUEST_LINE = 8,  // not "method SP target SP HTTP/d.d"
    HEAD_ERR_CHUNK = 9,     // chunk framing not strictly CR LF delimited
    HEAD_ERR_NO_HOST = 10,  // an HTTP/1.1 request without a Host header
};

enum http_head_action : uint8_t {
    HEAD_ACT_HOLD = 0,  // the bytes went into the head being read: drop them from the input
    HEAD_ACT_HEAD = 1,  // as HOLD, and the head is complete: send pHead[0..uiHeadLen)
    HEAD_ACT_PASS = 2,  // body or chunk framing: pass them unchanged
};

// What became of the first uiLen bytes offered to one step (uiLen > 0
// unless the step failed).
struct HTTP_HEAD_STEP {
    size_t uiLen;
    uint8_t ucAction;
    const char *pHead;  // HEAD_ACT_HEAD: the rewritten head, valid until the next step
    size_t uiHeadLen;
};

enum http_head_phase : uint8_t {
    HEAD_PH_HEAD = 0,    // reading a head
    HEAD_PH_BODY = 1,    // passing a body
    HEAD_PH_FAILED = 2,  // refused; every later step fails with ucError
};

// One connection's reading state. Zero-filled then http_head_init.
struct HTTP_HEAD_CTX {
    http_parser parser;   // its data points to this record
    uint8_t ucPhase;      // http_head_phase
    uint8_t ucError;      // http_head_rc once failed
    uint8_t ucEvents;     // parser callbacks seen in the current step
    bool bHeadSent;       // head holds a finished head; cleared by the next step
    uint32_t uiRequests;  // heads passed so far
    std::string head;     // the head being read, then its rewritten form
    // The strict reading of a chunked body. Whether the body is chunked
    // is taken from the head: the parser's flag also follows a
    // Transfer-Encoding among the trailers.
    bool bChunked;
    uint8_t ucChunkState;
    uint8_t ucChunkDigits;
    uint64_t ulChunkLeft;  // data bytes left in the current chunk
};

void http_head_init(HTTP_HEAD_CTX *ctx);

// One step over p[0..n), n > 0; host is the accelerate domain. HEAD_OK
// with *step filled, or an http_head_rc (then step->uiLen is 0).
[[nodiscard]] uint8_t http_head_step(HTTP_HEAD_CTX *ctx, const char *host, const char *p, size_t n,
                                     HTTP_HEAD_STEP *step);

// Body bytes of the current request that the caller may move past this
// reader (a relay by splice): a body of known length, or the data of the
// current chunk (never its framing); the last byte is always left to
// http_head_step, which so sees where it ends. 0 when nothing may move.
uint64_t http_head_body_movable(const HTTP_HEAD_CTX *ctx);
// Counts n (at most http_head_body_movable) body bytes as passed.
void http_head_body_moved(HTTP_HEAD_CTX *ctx, uint64_t n);

// Bytes of a head read but not complete yet (0 between requests).
size_t http_head_pending(const HTTP_HEAD_CTX *ctx);

// A short English phrase for an http_head_rc.
const char *http_head_strerror(uint8_t rc);
