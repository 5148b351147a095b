// libFuzzer target: the cloud's replies of one acceleration and the
// fingerprint service's answers, as acc-ctrl reads them. The first byte
// names the reply, the rest is its body:
//   N node list      A accelerate      I address lists
//   D domain lists   O port lists      E one address-list entry
//   F fingerprint answer               C serverCode text
//   M one read of the node's master-link handshake
// The set client and the management link are closed descriptors, so
// every set write and every hand-off to acc-proxy fails cleanly and
// nothing leaves the process.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "ctrl/acc_cfg.h"
#include "ctrl/acc_state.h"
#include "ctrl/acc_thread.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/device_fingerprints.h"
#include "ctrl/node_speed.h"
#include "fuzz/fake_cloud.h"
#include "fuzz/fuzz_util.h"

namespace {

bool terminated(const char *s, size_t cap)
{
    return memchr(s, '\0', cap) != nullptr;
}

void reset_context(ctrl_context *ctx)
{
    ctx->set_client_fd = -1;
    ctx->proxy_link_fd = -1;
    ctx->login_state = LOGIN_STATE_IN;
    ctx->login_reply.userId = 4242;
    static const char *const names[ACC_SET_COUNT] = {"bt", "gt", "wt", "bu", "gu",
                                                     "wu", "bp", "gp", "wp"};
    for (int i = 0; i < ACC_SET_COUNT; ++i) strcpy(ctx->cfg.set_names[i], names[i]);
    ctx->acc_info.node_count = 0;
    clear_node_table();
    clear_acc_node();
}

void node_list(ctrl_context *ctx, std::string_view b)
{
    if (parse_node_list_data(ctx, b) != 0) return;
    const uint16_t n = ctx->acc_info.node_count;
    if (n > NODE_TABLE_MAX) abort();
    const NODE_INFO *t = node_table();
    for (uint16_t i = 0; i < n; ++i)
        if (!terminated(t[i].ip, sizeof t[i].ip)) abort();
    node_choice c{};
    if (choose_nodes(t, n, &c) == 0 && n == 0) abort();
}

void accelerate(ctrl_context *ctx, std::string_view b)
{
    if (parse_choose_node_data(ctx, b) != 0) return;
    const acc_node_t node = get_acc_node();
    in_addr a{};
    // What is dialled is a dotted IPv4 address.
    if (!terminated(node.ip, sizeof node.ip) || inet_pton(AF_INET, node.ip, &a) != 1) abort();
    if (!terminated(node.userName, sizeof node.userName) ||
        !terminated(node.vpnPassword, sizeof node.vpnPassword) ||
        !terminated(node.serverCode, sizeof node.serverCode))
        abort();
}

void one_entry(ctrl_context *ctx, std::string_view b)
{
    ip_entry_fields f{};
    if (split_ip_entry(b, &f) == 0) {
        if (f.ports.size() > b.size()) abort();
        if (!f.ports.empty() &&
            (f.ports.data() < b.data() || f.ports.data() + f.ports.size() > b.data() + b.size()))
            abort();  // the ports must lie inside the entry
    }
    acc_cfg_lists lists;
    (void)parse_ip_string(IP_LIST_WHITE, b, &lists);
    (void)ctx;
}

void fingerprint(std::string_view b)
{
    static const char kMac[] = "AA:BB:CC:DD:EE:01";
    // New evidence marks the record changed, so the service is asked
    // rather than the cached answer returned.
    static unsigned n;
    ensure_fingerprint_record(kMac);
    record_user_agent(kMac, ("agent-" + std::to_string(++n)).c_str());
    fake_cloud::push_reply(b);
    const uint8_t code = get_remote_device_type(kMac, 1);
    if (code != 0 && !device_code_name(code)) abort();
    FINGERPRINTS_INFO rec;
    if (!get_fingerprint_record(kMac, &rec)) abort();
    fake_cloud::push_reply(b);
    (void)set_remote_device_type(kMac, code ? code : 1);
}

// Each handshake step accepts exactly its two-byte answer.
void master_replies(std::string_view b)
{
    const auto *p = reinterpret_cast<const uint8_t *>(b.data());
    const bool two = b.size() == 2 && p[0] == 0x05;
    if ((master_select_method_response(p, b.size()) == 0) != (two && p[1] == 0x02)) abort();
    if ((master_auth_response(p, b.size()) == 0) != (two && p[1] == 0x00)) abort();
    if ((master_connect_response(p, b.size()) == 0) != (two && p[1] == 0x00)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_CTRL);
    if (device_fingerprints_init() != 0) abort();
    set_fingerprint_key("fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    ctrl_context *ctx = &g_ctrl_ctx;
    reset_context(ctx);
    fake_cloud::reset();
    // The body in a buffer of its own size, so a read past it is caught.
    std::unique_ptr<char[]> exact(new char[size]);
    memcpy(exact.get(), data + 1, size - 1);
    std::string_view b(exact.get(), size - 1);
    switch (data[0]) {
    case 'N': node_list(ctx, b); break;
    case 'A': accelerate(ctx, b); break;
    case 'I':
        // A port range is one set write (and two log lines) per port:
        // logging is off here so that a wide range costs milliseconds.
        log_set_filter_level(ELOG_LVL_ASSERT);
        {
            acc_cfg_lists lists;
            (void)parse_ip_list(b, &lists);
        }
        log_set_filter_level(ELOG_LVL_VERBOSE);
        break;
    case 'D': {
        acc_cfg_lists lists;
        (void)parse_domain_list(b, &lists);
        break;
    }
    case 'O': {
        acc_cfg_lists lists;
        (void)parse_port_list(b, &lists);
        break;
    }
    case 'E':
        log_set_filter_level(ELOG_LVL_ASSERT);
        one_entry(ctx, b);
        log_set_filter_level(ELOG_LVL_VERBOSE);
        break;
    case 'F': fingerprint(b); break;
    case 'C': {
        int id = 0;
        (void)parse_server_code_id(b, &id);
        break;
    }
    case 'M': master_replies(b); break;
    default: break;
    }
    return 0;
}
