#include "proxy/proxy_threads.h"

#include "common/elog.h"
#include "proxy/manage.h"

const proxy_thread_entry g_proxy_threads[PROXY_THREAD_NUM] = {
    {proxy_client_tcp_request, "create tcp client to server request proxy pthread failed!"},
    {proxy_tcp_client_connect, "create tcp client to server request proxy pthread failed!"},
    {proxy_server_tcp_response, "create tcp server to client response proxy pthread failed!"},
    {proxy_client_udp_request, "create udp client to server request proxy pthread failed!"},
    {proxy_server_udp_response, "create udp server to client response proxy pthread failed!"},
    {manage_thread, "create manage pthread failed!"},
};

namespace {
bool g_started[PROXY_THREAD_NUM];
}

uint8_t start_proxy_threads(pthread_t tids[PROXY_THREAD_NUM])
{
    for (size_t i = 0; i < PROXY_THREAD_NUM; ++i) {
        g_started[i] = false;
        if (!g_proxy_threads[i].body) continue;
        if (pthread_create(&tids[i], nullptr, g_proxy_threads[i].body, nullptr) != 0) {
            LOG_E("%s", g_proxy_threads[i].fail_msg);
            return 1;
        }
        g_started[i] = true;
    }
    return 0;
}

void join_proxy_threads(const pthread_t tids[PROXY_THREAD_NUM])
{
    static constexpr size_t kJoinOrder[PROXY_THREAD_NUM] = {4, 3, 1, 0, 2, 5};
    for (size_t i : kJoinOrder)
        if (g_started[i]) pthread_join(tids[i], nullptr);
}
