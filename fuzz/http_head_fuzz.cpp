// libFuzzer target: the download proxy's request reader over a client's
// bytes. The first bytes of the input choose where the stream is cut
// into reads. The verdict and the output must not depend on the cuts,
// every step must stay inside its input and take bytes, the loop must
// end, and what passed must read again as the same requests: fed through
// a fresh reader it comes out unchanged, every head with one Host that
// names the accelerate domain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "proxy/http_head.h"

namespace {

const char *kAcc = "acc.example";

struct Result {
    std::string out;
    uint8_t rc = HEAD_OK;
    uint32_t heads = 0;
};

// Feeds one read; the caller's loop as the proxy runs it.
void feed(HTTP_HEAD_CTX &ctx, const char *p, size_t n, Result &r)
{
    size_t off = 0;
    while (off < n && r.rc == HEAD_OK) {
        HTTP_HEAD_STEP s{};
        r.rc = http_head_step(&ctx, kAcc, p + off, n - off, &s);
        if (r.rc != HEAD_OK) {
            if (s.uiLen != 0) abort();
            return;
        }
        if (s.uiLen == 0 || s.uiLen > n - off || s.ucAction > HEAD_ACT_PASS) abort();
        if (s.ucAction == HEAD_ACT_PASS) r.out.append(p + off, s.uiLen);
        if (s.ucAction == HEAD_ACT_HEAD) {
            if (!s.pHead || s.uiHeadLen == 0) abort();
            r.out.append(s.pHead, s.uiHeadLen);
            ++r.heads;
        }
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
        feed(ctx, in.data() + prev, c - prev, r);
        prev = c;
    }
    feed(ctx, in.data() + prev, in.size() - prev, r);
    if (r.heads != ctx.uiRequests) abort();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_PROXY, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 32768) return 0;
    // data[0]: how many cut positions follow (each one byte, scaled).
    size_t ncuts = data[0] % 8;
    if (size < 1 + ncuts) return 0;
    std::string in(reinterpret_cast<const char *>(data + 1 + ncuts), size - 1 - ncuts);
    std::vector<size_t> cuts;
    for (size_t i = 0; i < ncuts; ++i) {
        size_t c = in.empty() ? 0 : data[1 + i] * in.size() / 255;
        if (cuts.empty() || c >= cuts.back()) cuts.push_back(c);
    }
    const Result whole = run(in, {});
    // A refused body may have passed more or fewer of its bytes,
    // depending on where the reads were cut; the verdict may not differ.
    auto same = [&](const Result &r) {
        if (r.rc != whole.rc || r.heads != whole.heads) abort();
        if (whole.rc == HEAD_OK && r.out != whole.out) abort();
    };
    same(run(in, cuts));
    if (in.size() <= 2048) {
        std::vector<size_t> each;
        for (size_t i = 1; i < in.size(); ++i) each.push_back(i);
        same(run(in, each));
    }
    // What passed, read again, is the same stream: accepted, unchanged.
    if (whole.rc == HEAD_OK) {
        Result again = run(whole.out, {});
        if (again.rc != HEAD_OK || again.out != whole.out || again.heads != whole.heads) abort();
    }
    return 0;
}
