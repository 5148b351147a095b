#include "ctrl/proxy_cfg.h"

#include "common/elog.h"
#include "ctrl/manage_cmd.h"

#include <mutex>
#include <vector>

namespace {

enum kept_kind : uint8_t { KEPT_DOMAIN_CFG = 0, KEPT_PORT_CFG = 1 };

// One list message as it was sent: domain (5 arrays) or port (udp, tcp).
struct kept_cfg {
    kept_kind kind;
    json_ptr lists[5];
};

std::mutex g_kept_mu;
std::vector<kept_cfg> g_kept;

// A new reference for a builder, which takes it over.
json_object *lend(const json_ptr &p) { return p ? json_object_get(p.get()) : nullptr; }

// Called with g_kept_mu held.
uint8_t send_kept(int fd, const kept_cfg &m)
{
    if (m.kind == KEPT_DOMAIN_CFG)
        return send_domain_cfg_to_mode(fd, lend(m.lists[0]), lend(m.lists[1]), lend(m.lists[2]),
                                       lend(m.lists[3]), lend(m.lists[4]));
    json_object *u = lend(m.lists[0]), *t = lend(m.lists[1]);
    return send_port_cfg_to_mode(fd, &u, &t);
}

uint8_t push_kept(int fd, kept_cfg m)
{
    std::lock_guard<std::mutex> lock(g_kept_mu);
    uint8_t rc = send_kept(fd, m);
    if (rc == 0) g_kept.push_back(std::move(m));
    return rc;
}

}  // namespace

void clear_proxy_cfg(int fd)
{
    if (clear_mode_all_cfg_data(fd) != 0) LOG_E("clear mode all config data failed!");
}

uint8_t push_domain_cfg(int fd, json_ptr (&lists)[5])
{
    kept_cfg m{KEPT_DOMAIN_CFG, {}};
    for (size_t i = 0; i < 5; ++i) m.lists[i] = std::move(lists[i]);
    return push_kept(fd, std::move(m));
}

uint8_t push_port_cfg(int fd, json_ptr udp, json_ptr tcp)
{
    kept_cfg m{KEPT_PORT_CFG, {}};
    m.lists[0] = std::move(udp);
    m.lists[1] = std::move(tcp);
    return push_kept(fd, std::move(m));
}

void drop_kept_list_cfg()
{
    std::vector<kept_cfg> gone;
    std::lock_guard<std::mutex> lock(g_kept_mu);
    gone.swap(g_kept);
}

uint8_t push_link_cfg(int fd, bool relinked, const proxy_link_cfg &link)
{
    if (relinked) {
        std::lock_guard<std::mutex> lock(g_kept_mu);
        for (const kept_cfg &m : g_kept) {
            if (send_kept(fd, m) != 0) {
                LOG_E("send kept list config to mode failed!");
                return 1;
            }
        }
    }
    if (send_flow_rule_to_mode(fd) != 0) {
        LOG_E("send flow rule to mode failed!");
        return 1;
    }
    if (send_acc_cfg_to_mode(fd, link.node_ip, link.set_names) != 0) {
        LOG_E("send acc config information to mode failed!");
        return 1;
    }
    if (send_auth_cfg_to_mode(fd, link.user, link.password, link.node_ip, link.dev_ip,
                              link.dev_mac) != 0) {
        LOG_E("send auth config information to mode failed!");
        return 1;
    }
    return 0;
}
