// libFuzzer target: raw bytes from a LAN client to acc-ctrl's local API.
// The input is sent over a real stream socket to an HTTP server set up by
// the controller's own setup (limits, methods, connection keeping, the
// header checks, the route table), which parses it and runs the routes;
// the client side reads until the server closes. The router is
// 192.168.1.1:8090 with the origin https://web.fuzz.invalid allowed. The session is logged in with user 4242, so the routes
// get past their login checks; cloud exchanges go to the fake cloud and
// fail, and the record files are files of this process.
#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/http.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ctrl/acc_routes.h"
#include "ctrl/acc_state.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/device_routes.h"
#include "ctrl/device_type.h"
#include "ctrl/http_server.h"
#include "ctrl/login.h"
#include "fuzz/fake_cloud.h"
#include "fuzz/fuzz_util.h"

namespace {

event_base *g_base;
sockaddr_un g_addr;

void reset_session(ctrl_context *ctx)
{
    if (ctx->acc_state != ACC_IDLE) (void)set_do_acc_state(ACC_IDLE);
    ctx->login_state = LOGIN_STATE_IN;
    ctx->upgrade_state = UPGRADE_STATE_NONE;  // no upgrade thread
    ctx->login_reply = login_reply_t{};
    ctx->login_reply.userId = 4242;
    strcpy(ctx->login_reply.dbLoginID, "player");
    strcpy(ctx->login_reply.dbVerifyCode, "secret");
    strcpy(ctx->upgrade_cfg_url, "https://pkg.fuzz.invalid/v.json");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_CTRL);
    ctrl_context *ctx = &g_ctrl_ctx;
    ctx->cmd_send_fd = -1;
    ctx->proxy_link_fd = -1;
    ctx->set_client_fd = -1;
    ctx->epoll_fd = -1;
    ctx->cfg.built_in = true;  // no uninstall script
    strcpy(ctx->cfg.version, "1.2.3");
    strcpy(ctx->cfg.route_mac, "00:11:22:33:44:55");
    ctx->cfg.httpd_svr = inet_addr("192.168.1.1");
    ctx->cfg.httpd_port = 8090;
    ctx->cfg.httpd_max_conn = 4;
    strcpy(ctx->cfg.httpd_origins[0], "https://web.fuzz.invalid");
    ctx->cfg.httpd_origin_count = 1;
    strcpy(ctx->cfg.httpd_hosts[0], "router.fuzz.invalid");
    ctx->cfg.httpd_host_count = 1;
    static const std::string user = fuzz::private_file("user"), dev = fuzz::private_file("dev"),
                             game = fuzz::private_file("game");
    (void)fuzz::private_file("dev.tmp");
    (void)fuzz::private_file("game.tmp");
    strcpy(ctx->cfg.user_info, user.c_str());
    strcpy(ctx->cfg.device_info, dev.c_str());
    strcpy(ctx->cfg.game_info, game.c_str());
    static const char kEmptyCapture[] = {'\xd4', '\xc3', '\xb2', '\xa1', 2, 0, 4, 0, 0, 0, 0, 0,
                                         0,      0,      0,      0,      '\xff', '\xff', 0, 0,
                                         1,      0,      0,      0};
    const char *pcap = fuzz::write_scratch(reinterpret_cast<const uint8_t *>(kEmptyCapture),
                                           sizeof kEmptyCapture);
    if (device_type_init(pcap) != 0) abort();

    g_base = event_base_new();
    evhttp *http = g_base ? evhttp_new(g_base) : nullptr;
    if (!http) abort();
    static httpd_state_ptr server = httpd_setup(g_base, http, ctx);
    if (!server) abort();

    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    g_addr = sockaddr_un{};
    g_addr.sun_family = AF_UNIX;
    snprintf(g_addr.sun_path + 1, sizeof g_addr.sun_path - 1, "acc-fuzz-http-%d", getpid());
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&g_addr), sizeof g_addr) != 0 ||
        listen(lfd, 16) != 0 || evhttp_accept_socket(http, lfd) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384) return 0;  // fits the socket buffer: written before the server runs
    reset_session(&g_ctrl_ctx);
    fake_cloud::reset();
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&g_addr), sizeof g_addr) != 0) abort();
    if (size && write(c, data, size) != static_cast<ssize_t>(size)) abort();
    shutdown(c, SHUT_WR);
    // Serve until the server has closed its end: everything it answered
    // has been read then.
    char buf[4096];
    const time_t until = time(nullptr) + HTTPD_TIMEOUT_SEC + 2;
    for (;;) {
        // The request's deadline ends every connection, however its
        // route ended; past it, the server has kept one for good.
        if (time(nullptr) > until) abort();
        event_base_loop(g_base, EVLOOP_NONBLOCK);
        ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        if (n < 0) {
            pollfd p{c, POLLIN, 0};
            (void)poll(&p, 1, 1);
        }
    }
    close(c);
    return 0;
}
