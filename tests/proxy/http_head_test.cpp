// The download proxy's request reader as a pure function over a client's
// bytes: each input is fed whole, cut once at every position and one byte
// per read, and must give the same output and the same verdict.
#include "proxy/http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char *kAcc = "acc.example";

struct Result {
    std::string out;
    uint8_t rc = HEAD_OK;
};

// The proxy's loop over one read.
void feed(HTTP_HEAD_CTX &ctx, const std::string &chunk, Result &r)
{
    size_t off = 0;
    while (off < chunk.size() && r.rc == HEAD_OK) {
        HTTP_HEAD_STEP s{};
        r.rc = http_head_step(&ctx, kAcc, chunk.data() + off, chunk.size() - off, &s);
        if (r.rc != HEAD_OK) {
            EXPECT_EQ(s.uiLen, 0u);
            return;
        }
        ASSERT_GT(s.uiLen, 0u);
        ASSERT_LE(s.uiLen, chunk.size() - off);
        if (s.ucAction == HEAD_ACT_PASS) r.out.append(chunk, off, s.uiLen);
        if (s.ucAction == HEAD_ACT_HEAD) r.out.append(s.pHead, s.uiHeadLen);
        off += s.uiLen;
    }
}

Result run(const std::string &in, const std::vector<size_t> &cuts)
{
    HTTP_HEAD_CTX ctx{};
    http_head_init(&ctx);
    Result r;
    size_t prev = 0;
    for (size_t c : cuts) {
        feed(ctx, in.substr(prev, c - prev), r);
        prev = c;
    }
    feed(ctx, in.substr(prev), r);
    return r;
}

std::string body_post(const std::string &body)
{
    return "POST /up HTTP/1.1\r\nHost: dl.example\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string body_post_out(const std::string &body)
{
    return "POST /up HTTP/1.1\r\nHost: acc.example\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kChunked = "POST /c HTTP/1.1\r\nHost: dl.example\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "12;ext=1\r\nHost: dl.example\r\n\r\n0\r\nHost: trailer\r\n\r\n";
const std::string kChunkedOut = "POST /c HTTP/1.1\r\nHost: acc.example\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "12;ext=1\r\nHost: dl.example\r\n\r\n0\r\nHost: trailer\r\n\r\n";
const std::string kGet = "GET /a HTTP/1.1\r\nHost: dl.example\r\n\r\n";
const std::string kGetOut = "GET /a HTTP/1.1\r\nHost: acc.example\r\n\r\n";

struct Case {
    const char *name;
    std::string in;
    std::string out;  // for a refusal: what must have been passed before it
    uint8_t rc;
};

const Case kCases[] = {
    {"lower-case host", "GET /f HTTP/1.1\r\nhost: dl.example\r\nAccept: */*\r\n\r\n",
     "GET /f HTTP/1.1\r\nhost: acc.example\r\nAccept: */*\r\n\r\n", HEAD_OK},
    {"Host: in the request line", "GET /Host:dl.example HTTP/1.1\r\nHOST:dl.example:80\r\n\r\n",
     "GET /Host:dl.example HTTP/1.1\r\nHOST: acc.example\r\n\r\n", HEAD_OK},
    {"Host: in a Content-Length body", body_post("Host: dl.example\r\n\r\nHost: x"),
     body_post_out("Host: dl.example\r\n\r\nHost: x"), HEAD_OK},
    {"Host: in a chunked body and its trailer", kChunked, kChunkedOut, HEAD_OK},
    {"Transfer-Encoding among the trailers",
     "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n"
     "Transfer-Encoding: gzip\r\nHost: b\r\n\r\n" + kGet,
     "POST /t HTTP/1.1\r\nHost: acc.example\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n"
     "Transfer-Encoding: gzip\r\nHost: b\r\n\r\n" + kGetOut,
     HEAD_OK},
    {"pipelined requests each rewritten", body_post("GET / HTTP/1.1\r\n") + kGet + kGet,
     body_post_out("GET / HTTP/1.1\r\n") + kGetOut + kGetOut, HEAD_OK},
    {"request without Host gets one", "GET /z HTTP/1.0\r\nAccept: */*\r\n\r\n",
     "GET /z HTTP/1.0\r\nHost: acc.example\r\nAccept: */*\r\n\r\n", HEAD_OK},
    {"absolute-form target to origin form",
     "GET http://other.example/p?q=1 HTTP/1.1\r\nHost: other.example\r\n\r\n"
     "GET http://other.example HTTP/1.1\r\nHost: x\r\n\r\n",
     "GET /p?q=1 HTTP/1.1\r\nHost: acc.example\r\n\r\nGET / HTTP/1.1\r\nHost: acc.example\r\n\r\n",
     HEAD_OK},
    {"LF line ends and blank lines before a request", "\r\nGET / HTTP/1.0\nhost: d\nX: y\n\n",
     "\r\nGET / HTTP/1.0\nhost: acc.example\nX: y\n\n", HEAD_OK},
    // A server would answer 400; the request is refused before it.
    {"HTTP/1.1 without Host", kGet + "GET /z HTTP/1.1\r\nAccept: */*\r\n\r\n", kGetOut,
     HEAD_ERR_NO_HOST},
    // The server must read the framing the parser read: values go on
    // without the blanks (a tab is one) around them.
    {"Transfer-Encoding with a tab", "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\tchunked\r\n\r\n"
     "1\r\nx\r\n0\r\n\r\n" + kGet,
     "POST /t HTTP/1.1\r\nHost: acc.example\r\nTransfer-Encoding: chunked\r\n\r\n"
     "1\r\nx\r\n0\r\n\r\n" + kGetOut, HEAD_OK},
    // The parser does not read this one as chunked: refused, never passed.
    {"Transfer-Encoding with a tab after the value",
     "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\t\r\n\r\n1\r\nx\r\n0\r\n\r\n", "",
     HEAD_ERR_SYNTAX},
    {"Content-Length with blanks", "POST /t HTTP/1.1\r\nHost: a\r\nContent-Length:\t 1\r\n\r\nx" + kGet,
     "POST /t HTTP/1.1\r\nHost: acc.example\r\nContent-Length: 1\r\n\r\nx" + kGetOut, HEAD_OK},
    {"other values without blanks around them", "GET / HTTP/1.1\r\nHost: a\r\nX-A:b\r\nX-B: \t\r\n\r\n",
     "GET / HTTP/1.1\r\nHost: acc.example\r\nX-A: b\r\nX-B: \r\n\r\n", HEAD_OK},
    {"empty Host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET / HTTP/1.1\r\nHost: acc.example\r\n\r\n",
     HEAD_OK},
    {"head not complete yet is held", kGet + "GET /b HTTP/1.1\r\nHost: dl.ex", kGetOut, HEAD_OK},

    {"malformed request line", "GET\x01/ HTTP/1.1\r\n\r\n", "", HEAD_ERR_SYNTAX},
    {"not HTTP after a good request", kGet + "\x16\x03\x01\x02\x00", kGetOut, HEAD_ERR_SYNTAX},
    {"blank before the colon", "GET / HTTP/1.1\r\nHost : dl.example\r\n\r\n", "", HEAD_ERR_NAME},
    {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "", HEAD_ERR_HOST},
    {"folded Host", "GET / HTTP/1.1\r\nX: 1\r\nHost: a\r\n b\r\n\r\n", "", HEAD_ERR_FOLDED},
    {"bare CR in a value", "GET / HTTP/1.1\r\nX: a\rHost: b\r\n\r\n", "", HEAD_ERR_SYNTAX},
    {"two Content-Lengths",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 20\r\n\r\nx", "",
     HEAD_ERR_SYNTAX},
    {"Content-Length with chunked",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     "", HEAD_ERR_SYNTAX},
    {"bad chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "",
     HEAD_ERR_SYNTAX},
    {"letters of the version not checked by the parser", "GET /a H\n\nP/0.1\r\n\r\n", "",
     HEAD_ERR_REQUEST_LINE},
    {"request line without a version", "GET /\r\nHost: a\r\n\r\n", "", HEAD_ERR_REQUEST_LINE},
    {"end of head with a bare CR", "GET / HTTP/1.1\r\nHost: a\r\n\rX", "", HEAD_ERR_BARE_CR},
    {"chunk data not ended by CR LF",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n" + kGet,
     "POST / HTTP/1.1\r\nHost: acc.example\r\nTransfer-Encoding: chunked\r\n\r\n", HEAD_ERR_CHUNK},
    {"chunk size line not ended by CR LF",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\rX\r\n" + kGet,
     "POST / HTTP/1.1\r\nHost: acc.example\r\nTransfer-Encoding: chunked\r\n\r\n", HEAD_ERR_CHUNK},
    {"CONNECT", "CONNECT other:443 HTTP/1.1\r\nHost: other:443\r\n\r\n", "", HEAD_ERR_UPGRADE},
    {"protocol upgrade", "GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n",
     "", HEAD_ERR_UPGRADE},
    {"over-long head", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(HTTP_HEAD_MAX, 'x') + "\r\n\r\n",
     "", HEAD_ERR_TOO_LONG},
    {"endless blank lines", std::string(HTTP_HEAD_MAX + 2, '\n'), "", HEAD_ERR_TOO_LONG},
};

TEST(HttpHead, SameResultUnderEveryChunking)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string &in = c.in;
        auto check = [&](const Result &r) {
            ASSERT_EQ(int(r.rc), int(c.rc)) << http_head_strerror(r.rc);
            if (c.rc == HEAD_OK)
                ASSERT_EQ(r.out, c.out);
            else
                ASSERT_EQ(r.out.substr(0, c.out.size()), c.out);
        };
        check(run(in, {}));
        // Every cut of a short input; long ones at a sample of places.
        size_t stride = in.size() > 400 ? 97 : 1;
        for (size_t cut = 1; cut < in.size(); cut += stride) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            check(run(in, {cut}));
        }
        std::vector<size_t> each;
        for (size_t p = 1; p < in.size(); ++p) each.push_back(p);
        SCOPED_TRACE("one byte per read");
        check(run(in, each));
    }
}

// A body of known length moved past the reader (by splice) but its last
// byte: the reader then ends the request there and reads the next head;
// chunked bodies and requests between heads offer nothing.
TEST(HttpHead, KnownLengthBodyMovedPastTheReader)
{
    HTTP_HEAD_CTX ctx{};
    http_head_init(&ctx);
    Result r;
    feed(ctx, "PUT /up HTTP/1.1\r\nHost: dl.example\r\nContent-Length: 10\r\n\r\n", r);
    ASSERT_EQ(r.rc, HEAD_OK);
    // The head is sent in the step that completed it; the body starts after.
    HTTP_HEAD_STEP s{};
    ASSERT_EQ(http_head_step(&ctx, kAcc, "ab", 2, &s), HEAD_OK);
    EXPECT_EQ(s.ucAction, HEAD_ACT_PASS);
    EXPECT_EQ(http_head_body_movable(&ctx), 7u);
    http_head_body_moved(&ctx, 7);
    EXPECT_EQ(http_head_body_movable(&ctx), 0u);
    r.out.clear();
    feed(ctx, "zGET /n HTTP/1.1\r\nHost: x\r\n\r\n", r);
    ASSERT_EQ(r.rc, HEAD_OK);
    EXPECT_EQ(r.out, "zGET /n HTTP/1.1\r\nHost: acc.example\r\n\r\n");
    EXPECT_EQ(ctx.uiRequests, 2u);
    EXPECT_EQ(http_head_body_movable(&ctx), 0u);

    // Chunked: the data of each chunk, not its framing.
    http_head_init(&ctx);
    r = Result{};
    feed(ctx, "PUT /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", r);
    EXPECT_EQ(http_head_body_movable(&ctx), 0u);  // before the first size line
    feed(ctx, "a\r\nab", r);
    ASSERT_EQ(r.rc, HEAD_OK);
    EXPECT_EQ(http_head_body_movable(&ctx), 7u);
    http_head_body_moved(&ctx, 7);
    r.out.clear();
    feed(ctx, "z\r\n", r);
    EXPECT_EQ(http_head_body_movable(&ctx), 0u);  // in the framing
    feed(ctx, "3\r\nxyz\r\n0\r\n\r\nGET /n HTTP/1.0\r\n\r\n", r);
    ASSERT_EQ(r.rc, HEAD_OK);
    EXPECT_EQ(r.out, "z\r\n3\r\nxyz\r\n0\r\n\r\nGET /n HTTP/1.0\r\nHost: acc.example\r\n\r\n");
    EXPECT_EQ(ctx.uiRequests, 2u);
}

// After a refusal the reader stays refused: nothing later passes.
TEST(HttpHead, RefusalIsFinal)
{
    HTTP_HEAD_CTX ctx{};
    http_head_init(&ctx);
    Result r;
    feed(ctx, "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", r);
    ASSERT_EQ(r.rc, HEAD_ERR_HOST);
    HTTP_HEAD_STEP s{};
    EXPECT_EQ(http_head_step(&ctx, kAcc, kGet.data(), kGet.size(), &s), HEAD_ERR_HOST);
    EXPECT_EQ(s.uiLen, 0u);
}

}  // namespace
