/*
 * Answers HTTPS calls from an in-memory queue instead of the network. The post and get entry
 * points all go through answer(), which records the request and then moves one queued reply into
 * the caller's https_rsp. Queue and record persist between calls until reset(), so replies must be
 * pushed after it and before the request that takes them.
 */
#include "fuzz/fake_cloud.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "ctrl/https_client.h"

namespace {

std::deque<std::string> g_replies;
std::vector<fake_cloud::request> g_requests;

// Hands over the next reply the way the real sink leaves it: a malloc'd
// copy followed by a NUL that length does not count.
uint8_t answer(const char *url, const char *body, size_t body_len, https_rsp *rsp)
{
    if (!url || !rsp) return 2;
    g_requests.push_back({url, body ? std::string(body, body_len) : std::string()});
    // The request is already recorded when it fails here, and a sink in another mode leaves the
    // queued reply for a later call.
    if (g_replies.empty() || rsp->mode != HTTPS_RSP_MEMORY) {
        rsp->http_code = 0;
        return 1;
    }
    const std::string &r = g_replies.front();
    auto *p = static_cast<char *>(malloc(r.size() + 1));
    if (!p) abort();
    memcpy(p, r.data(), r.size());
    p[r.size()] = '\0';
    free(rsp->data);
    rsp->data = p;
    rsp->length = static_cast<uint32_t>(r.size());
    // Capacity counts the NUL: "abc" gives length 3 and capacity 4.
    rsp->capacity = static_cast<uint32_t>(r.size() + 1);
    rsp->http_code = 200;
    // r refers to the front element, so the pop has to follow its last use.
    g_replies.pop_front();
    return 0;
}

}  // namespace

namespace fake_cloud {

void reset()
{
    g_replies.clear();
    g_requests.clear();
}

void push_reply(std::string_view text)
{
    g_replies.emplace_back(text);
}

const std::vector<request> &requests()
{
    return g_requests;
}

}  // namespace fake_cloud

void https_set_hosts(const char *, const char *, const char *) {}
void https_set_ca_file(const char *) {}
void https_set_thread_timeout(long) {}

std::string endpoint_url(uint8_t number)
{
    // to_string takes the uint8_t as a number, so 7 ends the URL in "/7".
    return "https://cloud.fuzz.invalid/endpoint/" + std::to_string(number);
}

uint8_t https_sync_post(const char *url, const char *body, size_t body_len, https_rsp *rsp)
{
    return answer(url, body, body_len, rsp);
}

uint8_t https_sync_get(const char *url, const char *, https_rsp *rsp)
{
    return answer(url, nullptr, 0, rsp);
}

uint8_t https_sync_get_with_json_data(const char *url, const char *body, size_t body_len,
                                      https_rsp *rsp)
{
    return answer(url, body, body_len, rsp);
}

size_t save_https_rsp_callback(char *, size_t, size_t, void *) noexcept
{
    return 0;
}

void https_rsp_release(https_rsp *rsp)
{
    if (!rsp) return;
    free(rsp->data);
    rsp->data = nullptr;
    // With the fields cleared, a second release frees and closes nothing.
    rsp->length = rsp->capacity = 0;
    if (rsp->file) {
        fclose(rsp->file);
        rsp->file = nullptr;
    }
}
