#include "ctrl/node_speed.h"
#include "ctrl/json_util.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "ctrl/cloud_exchange.h"
#include "ctrl/sys_helpers.h"
#include "ctrl/login_record.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

NODE_INFO g_nodes[NODE_TABLE_MAX];
// Bumped whenever the table is refilled or cleared: a speed thread of an
// earlier start never writes into a newer table.
std::atomic<uint32_t> g_table_gen{0};
// Guards g_nodes and the bump: detached speed threads store results
// while the acceleration thread reads the table and the HTTP thread may
// clear it. A store checks the generation under the same lock, so a late
// thread cannot slip its result into a table refilled meanwhile.
std::mutex g_nodes_mu;
// The speed test of the current table: threads started and threads that
// have answered (measured or given up), under g_nodes_mu. The
// acceleration thread waits on g_speed_cv until both match.
std::condition_variable g_speed_cv;
uint32_t g_speed_started = 0;
uint32_t g_speed_done = 0;

struct speed_arg {
    size_t index;
    uint32_t gen;
    char ip[ACC_IPV4_LEN];
};

// Waits up to ms for fd to become readable. True when it did.
bool wait_readable(int fd, int ms)
{
    int64_t deadline = mono_ms() + ms;
    for (;;) {
        int left = static_cast<int>(deadline - mono_ms());
        if (left < 0) left = 0;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, left);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// A speed thread is done; a measured one stores its entry's results.
// Nothing lands in a table refilled meanwhile.
bool finish_speed(const speed_arg &arg, const NODE_INFO *measured, uint32_t *delay_c)
{
    std::lock_guard lk(g_nodes_mu);
    if (g_table_gen.load() != arg.gen) return false;
    if (measured) {
        NODE_INFO &n = g_nodes[arg.index];
        n.delay_b = measured->delay_b;
        n.lost = measured->lost;
        *delay_c = n.delay_c;
    }
    ++g_speed_done;
    g_speed_cv.notify_all();
    return true;
}

void *node_speed_thread(void *argp)
{
    std::unique_ptr<speed_arg> arg(static_cast<speed_arg *>(argp));
    unique_fd fd;
    sockaddr_in dst{};
    uint8_t opened = open_node_echo(arg->ip, &fd, &dst);
    if (opened == NODE_ECHO_NO_SOCKET) {
        (void)finish_speed(*arg, nullptr, nullptr);
        return nullptr;
    }
    bool addr_ok = opened == NODE_ECHO_OK;

    node_probe_result r{0, 0, UINT32_MAX, 0, 0};
    const char payload = '1';
    for (int i = 0; i < NODE_SPEED_PROBES && addr_ok; ++i) {
        int64_t sent = mono_ms();
        if (sendto(fd.get(), &payload, 1, 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 1) {
            LOG_E("sendto node speed data failed! errno : %d, msg : %s.", errno, strerror(errno));
            break;
        }
        if (!wait_readable(fd.get(), NODE_PROBE_WAIT_MS)) continue;
        uint32_t rtt = static_cast<uint32_t>(mono_ms() - sent);
        r.sum += rtt;
        r.answered += 1;
        if (rtt > r.largest) r.largest = rtt;
        if (rtt < r.smallest) r.smallest = rtt;
        char buf[16];
        if (recv(fd.get(), buf, sizeof buf, 0) < 0)
            LOG_E("read data failed! fd : %d, errno : %d, msg : %s.", fd.get(), errno, strerror(errno));
    }
    fd.reset();
    // skipped probes count as lost: a node that cannot be reached must
    // not look loss-free
    r.lost = NODE_SPEED_PROBES - r.answered;
    NODE_INFO measured{};
    measured.delay_b = node_delay_from_probes(r);
    measured.lost = r.lost;
    const uint32_t delay_b = measured.delay_b;
    uint32_t delay_c = 0;
    if (!finish_speed(*arg, &measured, &delay_c)) return nullptr;
    LOG_D("speed node ip : %s, delay time B: %u, delay time C: %u, total delay time : %u, lost pkg : %u.",
          arg->ip, delay_b, delay_c, delay_b + delay_c, r.lost);
    return nullptr;
}

void copy_entry(const NODE_INFO &from, NODE_INFO *to)
{
    std::lock_guard lk(g_nodes_mu);
    *to = from;
}

bool eligible(const NODE_INFO &n) { return n.delay_b != 0 && n.delay_c <= NODE_CLOUD_DELAY_MAX; }
uint32_t total(const NODE_INFO &n) { return n.delay_b + n.delay_c; }
bool not_worse(const NODE_INFO &n, const NODE_INFO &best)
{
    return n.lost <= best.lost && total(n) <= total(best);
}

}  // namespace

uint8_t open_node_echo(const char *ip, unique_fd *fd, sockaddr_in *dst)
{
    int raw = -1;
    if (create_socket_ipv4(SOCK_TYPE_UDP, 1, &raw, 1) != 0) {
        LOG_E("create acc server socket failed.");
        return NODE_ECHO_NO_SOCKET;
    }
    fd->reset(raw);
    *dst = sockaddr_in{};
    dst->sin_family = AF_INET;
    dst->sin_port = htons(NODE_ECHO_PORT);
    if (inet_pton(AF_INET, ip, &dst->sin_addr) != 1) {
        LOG_E("node ip is error! ip : %s.", ip);
        return NODE_ECHO_BAD_ADDR;
    }
    return NODE_ECHO_OK;
}

NODE_INFO *node_table() { return g_nodes; }

void clear_node_table()
{
    std::lock_guard lk(g_nodes_mu);
    g_table_gen.fetch_add(1);
    for (NODE_INFO &n : g_nodes) n = NODE_INFO{};
}

uint32_t node_delay_from_probes(const node_probe_result &r)
{
    uint32_t d = 0;
    if (r.answered == 0 || r.lost >= static_cast<uint32_t>(NODE_SPEED_PROBES))
        d = 0;
    else if (r.lost == 0 && r.answered >= 3)
        d = (r.sum - r.largest - r.smallest) / (r.answered - 2);
    else
        d = r.sum / r.answered;
    return d > NODE_DELAY_CAP ? NODE_DELAY_CAP : d;
}

uint8_t choose_nodes(const NODE_INFO *t, size_t count, node_choice *out)
{
    *out = node_choice{};
    if (!t || count == 0) return 1;
    size_t best = 0;
    for (size_t i = 1; i < count; ++i)
        if (eligible(t[i]) && not_worse(t[i], t[best])) best = i;
    const NODE_INFO &first = t[best];
    out->first_id = first.id;
    out->first_line = first.line;

    size_t second = count;
    for (size_t i = 0; i < count; ++i)
        if (eligible(t[i]) && t[i].id != first.id) {
            second = i;
            break;
        }
    if (second < count) {
        for (size_t i = 0; i < count; ++i)
            if (eligible(t[i]) && t[i].id != first.id && not_worse(t[i], t[second])) second = i;
        out->second_id = t[second].id;
        out->second_line = t[second].line;
    }
    uint64_t sum = uint64_t{out->first_id} + out->first_line + out->second_id + out->second_line;
    return sum == 0 ? 1 : 0;
}

uint64_t make_chosen_node(const node_choice &c)
{
    // the widths are those the cloud decodes: 32-bit first-node code and
    // second line term, 64-bit second id term
    uint32_t first = c.first_id * 1000u + c.first_line * 10u + 4u;
    uint32_t second_line = c.second_line * 10000000u;
    return uint64_t{c.second_id} * 1000000000ull + second_line + 4000000ull + first;
}

uint8_t parse_server_code_id(std::string_view code, int *id)
{
    int v = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), v, 10);
    if (ec != std::errc() || end == code.data() || v < 0) return 1;
    *id = v;
    return 0;
}

uint8_t get_node_list(ctrl_context *ctx)
{
    if (int64_t user = get_login_user_id(ctx); user == 0) {
        LOG_E("userId is error! ulUserId : %lu.", static_cast<unsigned long>(user));
        return ACC_CFG_ERR_USER;
    }
    // The acceleration's copy, taken when it started: the AccCtrl route
    // rewrites acc_request while this thread runs.
    const acc_info_t &ar = ctx->acc_info;
    const uint32_t game_id = ar.gameId;
    if (game_id == 0) {
        LOG_E("gameId is error! gameId : %u", game_id);
        return ACC_CFG_ERR;
    }
    json_ptr req(json_object_new_object());
    if (!req || !json_add_int(req.get(), "gameId", game_id) || !json_add_int(req.get(), "gameArea", ar.gameArea) ||
        !json_add_int(req.get(), "serverid", ar.serverid)) {
        LOG_E("create new object failed!");
        return ACC_CFG_ERR_KEY;
    }
    std::string text;
    if (acc_cloud_request_text(req.get(), &text) != 0) return ACC_CFG_ERR;
    LOG_D("get nodeList request data : %s.", text.c_str());
    https_rsp_guard g;
    if (acc_cloud_post(EP_NODELIST, text, &g.rsp) != 0) {
        LOG_E("get nodeList failed!");
        return ACC_CFG_ERR;
    }
    std::string reply(g.text());
    LOG_D("get node list response data len : %d, data : %s.", static_cast<int>(reply.size()), reply.c_str());
    return parse_node_list_data(ctx, reply);
}

uint8_t parse_node_list_data(ctrl_context *ctx, std::string_view text)
{
    // a list that is not JSON counts as a missing key here
    static constexpr cloud_reply_texts texts = {"parse json failed!", ACC_CFG_ERR_KEY,
                                                "get nodeList failed, warnCode : 0x%x, warnMsg : %s."};
    json_ptr obj;
    if (uint8_t rc = open_cloud_reply(text, texts, &obj); rc != 0) return rc;
    json_object *list = get_json_key(obj.get(), "nodelist", json_type_array);
    if (!list) {
        LOG_E("cannot find nodelist array object.");
        return ACC_CFG_ERR_KEY;
    }
    {
        std::lock_guard lk(g_nodes_mu);
        g_table_gen.fetch_add(1);
    }
    size_t n = json_object_array_length(list);
    size_t stored = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i >= NODE_TABLE_MAX) {
            LOG_W("nodelist array is too more!!");
            break;
        }
        json_object *e = json_object_array_get_idx(list, i);
        if (!e || !json_object_is_type(e, json_type_object)) {
            LOG_E("cannot find array[%d] object.", static_cast<int>(i));
            return ACC_CFG_ERR_KEY;
        }
        json_object *id = get_json_key(e, "fnodecata", json_type_int);
        json_object *line = get_json_key(e, "fLineCata", json_type_int);
        json_object *ip = get_json_key(e, "speedip", json_type_string);
        json_object *speed = get_json_key(e, "speed", json_type_int);
        const char *missing = !id ? "fnodecata" : !line ? "fLineCata" : !ip ? "speedip" : !speed ? "speed" : nullptr;
        if (missing) {
            LOG_E("cannot find %s object.", missing);
            return ACC_CFG_ERR_KEY;
        }
        NODE_INFO node{};
        node.id = static_cast<uint32_t>(json_object_get_int64(id));
        node.line = static_cast<uint32_t>(json_object_get_int64(line));
        node.delay_c = static_cast<uint32_t>(json_object_get_int64(speed));
        acc_strlcpy(node.ip, json_object_get_string(ip), sizeof node.ip);
        {
            std::lock_guard lk(g_nodes_mu);
            g_nodes[i] = node;
        }
        LOG_D("node id: %d, ip : %s, speed : %u ms, index : %d.", static_cast<int>(node.id), node.ip,
              node.delay_c, static_cast<int>(i));
        stored = i + 1;
    }
    ctx->acc_info.node_count = static_cast<uint16_t>(stored);
    LOG_D("get acc node num : %d.", static_cast<int>(stored));
    return 0;
}

uint8_t acc_nodes_speed(ctrl_context *ctx)
{
    uint16_t count = ctx->acc_info.node_count;
    if (count < 1 || count > NODE_TABLE_MAX) {
        LOG_W("acc node number is error, usNodeNum : %d.", count);
        return 1;
    }
    uint32_t gen = 0;
    {
        std::lock_guard lk(g_nodes_mu);
        gen = g_table_gen.load();
        g_speed_started = count;
        g_speed_done = 0;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        LOG_E("speed thread detach failed, i : %d, errno : %d, msg : %s.", 0, errno, strerror(errno));
        return 1;
    }
    for (size_t i = 0; i < count; ++i) {
        for (;;) {
            auto *arg = new (std::nothrow) speed_arg{i, gen, {}};
            int err = ENOMEM;
            if (arg) {
                {
                    std::lock_guard lk(g_nodes_mu);
                    acc_strlcpy(arg->ip, g_nodes[i].ip, sizeof arg->ip);
                }
                pthread_t tid;
                err = pthread_create(&tid, &attr, node_speed_thread, arg);
                if (err == 0) break;
                delete arg;
            }
            LOG_E("create node speed thread failed, i : %d, errno : %d, msg : %s.", static_cast<int>(i), err,
                  strerror(err));
            sleep_ms(1000);
        }
        sleep_ms(50);
    }
    pthread_attr_destroy(&attr);
    return 0;
}

uint8_t wait_nodes_speed(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lk(g_nodes_mu);
    const uint32_t gen = g_table_gen.load();
    const bool all = g_speed_cv.wait_until(lk, deadline, [gen] {
        return g_table_gen.load() != gen || g_speed_done >= g_speed_started;
    });
    return all && g_table_gen.load() == gen ? 0 : 1;
}

uint8_t choose_acc_node(ctrl_context *ctx)
{
    size_t count = ctx->acc_info.node_count;
    if (count > NODE_TABLE_MAX) count = NODE_TABLE_MAX;
    LOG_D("usNodeNum : %d.", static_cast<int>(count));
    NODE_INFO copy[NODE_TABLE_MAX];
    for (size_t i = 0; i < count; ++i) copy_entry(g_nodes[i], &copy[i]);
    node_choice c;
    uint8_t rc = choose_nodes(copy, count, &c);
    LOG_D("uzNodeIdOne : %d, uzLineIdOne : %d, uzNodeIdTwo : %d, uzLineIdTwo : %d.", static_cast<int>(c.first_id),
          static_cast<int>(c.first_line), static_cast<int>(c.second_id), static_cast<int>(c.second_line));
    if (rc != 0) return 1;
    uint64_t chosen = make_chosen_node(c);
    ctx->acc_info.chosen_node = chosen;
    LOG_D("ulChooseNode : %llu.", static_cast<unsigned long long>(chosen));
    return 0;
}

uint8_t build_acc_node_request(ctrl_context *ctx, std::string *text)
{
    const base_cfg &cfg = ctx->cfg;
    const acc_info_t &ar = ctx->acc_info;  // not acc_request: see get_node_list
    uint64_t chosen = ctx->acc_info.chosen_node;
    std::string client_ver;
    const login_request_t lreq = get_login_request(ctx);
    const login_reply_t lrep = get_login_reply(ctx);
    if (const char *suffix = client_version_suffix(lreq.app_type))
        client_ver = std::string(cfg.version) + suffix;
    std::string mac = md5_hex(cfg.route_mac, true);

    // node keys: the table walk, a later match overwriting an earlier one
    int64_t k1[4] = {0, 0, 0, 0}, k2[4] = {0, 0, 0, 0};
    uint32_t id1 = static_cast<uint32_t>((chosen % 1000000) / 1000);
    uint32_t id2 = static_cast<uint32_t>(chosen / 1000000000);
    size_t count = ctx->acc_info.node_count;
    if (count > NODE_TABLE_MAX) count = NODE_TABLE_MAX;
    for (size_t i = 0; i < count; ++i) {
        NODE_INFO n;
        copy_entry(g_nodes[i], &n);
        int64_t *k = n.id == id1 ? k1 : n.id == id2 ? k2 : nullptr;
        if (!k) continue;
        k[0] = n.id;
        k[1] = n.line;
        k[2] = total(n);
        k[3] = n.lost;
    }

    json_ptr req(json_object_new_object());
    json_object *o = req.get();
    bool ok = o && json_add_str(o, "acct", lrep.dbLoginID) &&
              json_add_str(o, "passwd", lrep.dbVerifyCode) && json_add_str(o, "mac", mac.c_str()) &&
              json_add_int(o, "NewLineType", static_cast<int64_t>(chosen)) && json_add_int(o, "gamearea", ar.gameArea) &&
              json_add_int(o, "serverid", ar.serverid) && json_add_int(o, "gameid", ar.gameId) &&
              json_add_str(o, "spid", lreq.spId) && json_add_str(o, "client_ver", client_ver.c_str()) &&
              json_add_int(o, "client_tgy", ACC_CLIENT_TGY) && json_add_int(o, "AutoNode", 1) &&
              json_add_int(o, "app_type", 400) && json_add_int(o, "autoMode", 1) &&
              json_add_str(o, "init_mac", cfg.route_mac) && json_add_int(o, "nodeid_1", k1[0]) &&
              json_add_int(o, "line_1", k1[1]) && json_add_int(o, "pingtime_1", k1[2]) && json_add_int(o, "loss_1", k1[3]) &&
              json_add_int(o, "nodeid_2", k2[0]) && json_add_int(o, "line_2", k2[1]) && json_add_int(o, "pingtime_2", k2[2]) &&
              json_add_int(o, "loss_2", k2[3]);
    if (!ok) {
        LOG_E("create new json object failed!");
        return ACC_CFG_ERR_CREATE;
    }
    return acc_cloud_request_text(o, text);
}

uint8_t post_acc_node_info(ctrl_context *ctx, https_rsp *rsp)
{
    std::string text;
    if (uint8_t rc = build_acc_node_request(ctx, &text); rc != 0) return rc;
    LOG_D("post node data : %s.", mask_json_keys(text, {"passwd"}).c_str());
    if (acc_cloud_post(EP_ACCELERATE, text, rsp) != 0) {
        LOG_E("post choose node info failed!");
        return ACC_CFG_ERR_EXCHANGE;
    }
    return 0;
}

uint8_t parse_choose_node_data(ctrl_context *ctx, std::string_view text)
{
    (void)ctx;
    clear_acc_node();
    LOG_D("choose node response data : %s.", mask_json_keys(text, {"vpnPassword"}).c_str());
    static constexpr cloud_reply_texts texts = {"parse json failed.", ACC_CFG_ERR_NOT_JSON,
                                                "choose node failed! warnCode : 0x%x, warnMsg : %s."};
    json_ptr obj;
    if (uint8_t rc = open_cloud_reply(text, texts, &obj); rc != 0) return rc;
    static constexpr const char *keys[] = {"ip", "userName", "vpnPassword", "serverCode"};
    const char *vals[4];
    for (int i = 0; i < 4; ++i) {
        json_object *v = require_json_key(obj.get(), keys[i], json_type_string);
        if (!v) return ACC_CFG_ERR_KEY;
        vals[i] = json_object_get_string(v);
    }
    acc_node_t node{};
    in_addr probe{};
    // the address is dialled as given: only a dotted IPv4 address is taken
    if (strlen(vals[0]) >= sizeof node.ip || inet_pton(AF_INET, vals[0], &probe) != 1) {
        LOG_E("acc node ip is error! ip : %s.", vals[0]);
        return ACC_CFG_ERR;
    }
    acc_strlcpy(node.ip, vals[0], sizeof node.ip);
    acc_strlcpy(node.userName, vals[1], sizeof node.userName);
    acc_strlcpy(node.vpnPassword, vals[2], sizeof node.vpnPassword);
    acc_strlcpy(node.serverCode, vals[3], sizeof node.serverCode);
    if (parse_server_code_id(node.serverCode, &node.id) != 0) {
        LOG_E("get acc node id failed!");
        return ACC_CFG_ERR;
    }
    set_acc_node(node);
    return 0;
}
