// libFuzzer target: raw bytes from a LAN client to acc-ctrl's local API.
// The input is sent over a real stream socket to an HTTP server set up as
// the controller sets up its own (limits, methods, the route table),
// which parses it and runs the routes; the client side reads until the
// server closes. The session is logged in with user 4242, so the routes
// get past their login checks; cloud exchanges go to the fake cloud and
// fail, and the record files are files of this process.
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

// The routes of the controller's server (ctrl/http_server.cpp). Its two
// placeholder routes answer nothing, and the server then keeps such a
// connection past its time-out; here they answer, so that an input
// naming one does not stall the search for everything else.
void placeholder_cb(evhttp_request *req, void *)
{
    evhttp_send_reply(req, HTTP_OK, "OK", nullptr);
}

const struct {
    const char *path;
    void (*handler)(evhttp_request *, void *);
} kRoutes[] = {
    {"/test", placeholder_cb},
    {"/route/Login", login_request_cb},
    {"/route/AccLog", placeholder_cb},
    {"/route/BindCtrl", bind_ctrl_cb},
    {"/route/AccStatus", get_acc_status_cb},
    {"/route/AccInfo", get_acc_info_cb},
    {"/route/AccCtrl", do_acc_control_cb},
    {"/route/AccRecord", get_acc_record_cb},
    {"/route/DevList", get_dev_list_cb},
    {"/route/SetDevice", set_device_cb},
    {"/route/PlugInfo", get_plugin_info_cb},
    {"/route/Update", plugin_update_cb},
    {"/route/Uninstall", uninstall_cb},
};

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
    evhttp_set_timeout(http, HTTPD_TIMEOUT_SEC);
    evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_OPTIONS);
    evhttp_set_max_body_size(http, HTTPD_MAX_BODY);
    evhttp_set_max_headers_size(http, HTTPD_MAX_HEADERS);
    for (const auto &r : kRoutes)
        if (evhttp_set_cb(http, r.path, r.handler, ctx) != 0) abort();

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
        // The server's time-out ends every connection; past it, the
        // server has kept one for good.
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
