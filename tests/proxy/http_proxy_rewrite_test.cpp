// The Host rewriter as a pure state machine: each input is fed under
// several chunkings and must give the same output as in one piece.
#include "proxy/http_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kAcc = "acc.example";

std::string feed(HOST_REWRITER &st, const std::string &chunk)
{
    std::string out;
    size_t off = 0;
    while (off < chunk.size()) {
        HOST_STEP s = host_rewrite_step(&st, chunk.data() + off, chunk.size() - off);
        EXPECT_LE(s.uiLen, chunk.size() - off);
        if (!s.bDrop) out.append(chunk, off, s.uiLen);
        off += s.uiLen;
        if (s.ucInsert == HOST_INS_HOST) out += " " + kAcc;
        if (s.ucInsert == HOST_INS_CR) out += "\r";
    }
    return out;
}

std::string rewrite(const std::string &in, const std::vector<size_t> &cuts)
{
    HOST_REWRITER st{};
    std::string out;
    size_t prev = 0;
    for (size_t c : cuts) {
        out += feed(st, in.substr(prev, c - prev));
        prev = c;
    }
    return out + feed(st, in.substr(prev));
}

struct Case {
    const char *name;
    std::string in;
    std::string out;
};

const Case kCases[] = {
    {"one request", "GET /f HTTP/1.1\r\nHost: dl.example\r\nAccept: */*\r\n\r\n",
     "GET /f HTTP/1.1\r\nHost: acc.example\r\nAccept: */*\r\n\r\n"},
    {"pipelined requests",
     "GET /a HTTP/1.1\r\nHost: dl.example\r\n\r\nGET /b HTTP/1.1\r\nHost:dl.example:80\r\n\r\n",
     "GET /a HTTP/1.1\r\nHost: acc.example\r\n\r\nGET /b HTTP/1.1\r\nHost: acc.example\r\n\r\n"},
    {"lower-case name left alone", "GET / HTTP/1.1\r\nhost: dl.example\r\n\r\n",
     "GET / HTTP/1.1\r\nhost: dl.example\r\n\r\n"},
    {"upper-case name left alone", "HOST: dl.example\r\n", "HOST: dl.example\r\n"},
    {"LF line ends", "GET / HTTP/1.0\nHost: dl.example\nX: y\n\n",
     "GET / HTTP/1.0\nHost: acc.example\nX: y\n\n"},
    {"empty value", "Host:\r\n\r\n", "Host: acc.example\r\n\r\n"},
    {"restart after H", "HHost: a\r\n", "HHost: acc.example\r\n"},
    {"restart after partial name", "HosHost: a\r\n", "HosHost: acc.example\r\n"},
    {"name broken by other byte", "Hos t: a\r\n", "Hos t: a\r\n"},
    {"lone CR inside value", "Host: a\rb\r\nX: 1\r\n", "Host: acc.example\r\nX: 1\r\n"},
    {"CR CR LF", "Host: a\r\r\n", "Host: acc.example\r\n"},
    {"value not ended yet", "GET / HTTP/1.1\r\nHost: dl.exa", "GET / HTTP/1.1\r\nHost: acc.example"},
    {"anywhere in the stream", "X-Note: Host:dl\r\n", "X-Note: Host: acc.example\r\n"},
    {"binary without a header", std::string("bin\0\x01\xffHo", 8), std::string("bin\0\x01\xffHo", 8)},
};

TEST(HostRewriter, SameOutputUnderEveryChunking)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string &in = c.in;
        EXPECT_EQ(rewrite(in, {}), c.out);
        for (size_t cut = 1; cut < in.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            ASSERT_EQ(rewrite(in, {cut}), c.out);
        }
        for (size_t step : {1, 2, 3, 5}) {
            SCOPED_TRACE("chunks of " + std::to_string(step));
            std::vector<size_t> cuts;
            for (size_t p = step; p < in.size(); p += step) cuts.push_back(p);
            EXPECT_EQ(rewrite(in, cuts), c.out);
        }
    }
}

// Every step consumes bytes, inserts, or leaves the value; a caller that
// loops until its input is used up therefore always ends.
TEST(HostRewriter, StepsMakeProgress)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        HOST_REWRITER st{};
        size_t off = 0;
        int idle = 0;
        while (off < c.in.size()) {
            uint8_t before = st.ucState;
            HOST_STEP s = host_rewrite_step(&st, c.in.data() + off, c.in.size() - off);
            off += s.uiLen;
            bool progressed = s.uiLen > 0 || s.ucInsert != HOST_INS_NONE || st.ucState != before;
            idle = progressed ? 0 : idle + 1;
            ASSERT_LT(idle, 1);
        }
    }
}

}  // namespace
