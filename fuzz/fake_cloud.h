// Stands in for acc-ctrl's HTTPS client in the fuzz targets: it defines
// every function of ctrl/https_client.h, so the archive's libcurl client
// is never linked, and answers each request at once with the next queued
// reply. An empty queue is a failed transfer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fake_cloud {

struct request {
    std::string url;
    std::string body;
};

void reset();
void push_reply(std::string_view text);
// Requests seen since the last reset, in order.
const std::vector<request> &requests();

}  // namespace fake_cloud
