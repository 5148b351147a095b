// libFuzzer target: the download proxy's streaming Host rewriter over a
// client's bytes. The first bytes of the input choose where the stream
// is cut into reads; the result must not depend on the cuts, must equal
// a plain whole-text rewrite, every step must stay inside its input and
// the loop must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "proxy/http_proxy.h"

namespace {

const std::string kAcc = "acc.example";

// Feeds one read; the caller's loop as the proxy runs it.
void feed(HOST_REWRITER &st, const char *p, size_t n, std::string &out)
{
    size_t off = 0;
    // Each step takes bytes or inserts; bounded so a step that does
    // neither is found as a failure instead of a hang.
    for (size_t steps = 0; off < n; ++steps) {
        if (steps > 3 * n + 3) abort();
        HOST_STEP s = host_rewrite_step(&st, p + off, n - off);
        if (s.uiLen > n - off) abort();
        if (!s.bDrop) out.append(p + off, s.uiLen);
        off += s.uiLen;
        if (s.ucInsert == HOST_INS_HOST) out += " " + kAcc;
        if (s.ucInsert == HOST_INS_CR) out += "\r";
        if (s.ucInsert > HOST_INS_CR) abort();
    }
}

std::string rewrite(const std::string &in, const std::vector<size_t> &cuts)
{
    HOST_REWRITER st{};
    std::string out;
    size_t prev = 0;
    for (size_t c : cuts) {
        feed(st, in.data() + prev, c - prev, out);
        prev = c;
    }
    feed(st, in.data() + prev, in.size() - prev, out);
    return out;
}

// The rule written out over the whole text: every "Host:" keeps its
// five bytes and gets " " and the domain; its value up to the line end
// is dropped, a CR right before the LF that ends it kept.
std::string reference(const std::string &in)
{
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t h = in.find("Host:", pos);
        if (h == std::string::npos) return out + in.substr(pos);
        size_t value = h + 5;
        out += in.substr(pos, value - pos) + " " + kAcc;
        size_t lf = in.find('\n', value);
        if (lf == std::string::npos) return out;
        if (lf > value && in[lf - 1] == '\r') out += '\r';
        pos = lf;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_PROXY, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192) return 0;
    // data[0]: how many cut positions follow (each one byte, scaled).
    size_t ncuts = data[0] % 8;
    if (size < 1 + ncuts) return 0;
    std::string in(reinterpret_cast<const char *>(data + 1 + ncuts), size - 1 - ncuts);
    std::vector<size_t> cuts;
    for (size_t i = 0; i < ncuts; ++i) {
        size_t c = in.empty() ? 0 : data[1 + i] * in.size() / 255;
        if (cuts.empty() || c >= cuts.back()) cuts.push_back(c);
    }
    const std::string whole = rewrite(in, {});
    if (whole != reference(in)) abort();
    if (rewrite(in, cuts) != whole) abort();
    // One byte per read is the hardest chunking.
    if (in.size() <= 512) {
        std::vector<size_t> each;
        for (size_t i = 1; i < in.size(); ++i) each.push_back(i);
        if (rewrite(in, each) != whole) abort();
    }
    return 0;
}
