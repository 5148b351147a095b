#include "ipsetd/ip_set_hash_netport.h"

#include "common/elog.h"
#include "common/socket_info.h"

#include <arpa/inet.h>

#include <cstdio>

namespace {

uint8_t hash_netport_create(ip_set *) { return IP_SET_RC_OK; }

uint8_t hash_netport_add(ip_set *set, uint8_t proto, uint32_t ip, uint8_t cidr, uint16_t port)
{
    uint32_t from = ip & ip_set_mask(cidr), to = from | ~ip_set_mask(cidr);
    LOG_D("ipfrom:0x%x ipto:0x%x cidr:%u portfrom:%u portto:%u", from, to, cidr, port, port);
    while (ip_set_range_open(from, to)) {
        uint32_t last;
        uint8_t prefix = ip_set_next_block(from, to, &last);
        uint8_t rc = ip_set_hash_insert(set, ip_set_key(from, port, proto, prefix));
        if (rc != IP_SET_RC_OK) return rc;
        from = last + 1;
    }
    return IP_SET_RC_OK;
}

uint8_t hash_netport_test(const ip_set *set, uint8_t proto, uint32_t ip, uint8_t cidr,
                          uint16_t port)
{
    uint32_t from = ip & ip_set_mask(cidr), to = from | ~ip_set_mask(cidr);
    LOG_D("ipfrom:0x%x ipto:0x%x cidr:%u portfrom:%u portto:%u", from, to, cidr, port, port);
    const uint64_t tag = ip_set_key(0, port, proto, 0);
    while (ip_set_range_open(from, to)) {
        uint32_t last;
        (void)ip_set_next_block(from, to, &last);
        if (ip_set_hash_probe(set, from, tag)) {
            LOG_D("element exist.");
            return IP_SET_RC_OK;
        }
        from = last + 1;
    }
    LOG_D("element does not exist.");
    return IP_SET_RC_NOT_FOUND;
}

uint8_t hash_netport_del(ip_set *set, uint8_t proto, uint32_t ip, uint8_t cidr, uint16_t port)
{
    uint32_t from = ip & ip_set_mask(cidr), to = from | ~ip_set_mask(cidr);
    LOG_D("ipfrom:0x%x ipto:0x%x cidr:%u portfrom:%u portto:%u", from, to, cidr, port, port);
    while (ip_set_range_open(from, to)) {
        uint32_t last;
        uint8_t prefix = ip_set_next_block(from, to, &last);
        char text[16];
        ip_to_str(htonl(from), text);
        if (!ip_set_hash_remove(set, ip_set_key(from, port, proto, prefix))) {
            LOG_E("can't find ip:%s port:%d cidr:%u del fail", text, port, prefix);
            return IP_SET_RC_NOT_FOUND;
        }
        LOG_D("find ip:%s port:%d cidr:%u ", text, port, prefix);
        from = last + 1;
    }
    return IP_SET_RC_OK;
}

uint8_t hash_netport_list(const ip_set *set, json_object *entries)
{
    ip_set_hash_for_each(set, [entries](uint64_t key) {
        char ip[16], text[40];
        ip_to_str(htonl(ip_set_key_ip(key)), ip);
        uint8_t cidr = ip_set_key_cidr(key);
        if (cidr >= 1 && cidr <= 31)
            snprintf(text, sizeof text, "%s/%d,%d:%d", ip, cidr, ip_set_key_proto(key),
                     ip_set_key_port(key));
        else
            snprintf(text, sizeof text, "%s,%d", ip, ip_set_key_port(key));
        json_object *s = json_object_new_string(text);
        if (s && json_object_array_add(entries, s) != 0) json_object_put(s);
    });
    return IP_SET_RC_OK;
}

uint8_t hash_netport_flush(ip_set *set)
{
    ip_set_hash_flush(set);
    return IP_SET_RC_OK;
}

}  // namespace

const ip_set_type ip_set_hash_netport_type = {
    "hash:net,port",
    2,
    IP_SET_PROTOCOL_VERSION,
    {hash_netport_create, hash_netport_add, hash_netport_list, hash_netport_flush,
     hash_netport_flush, hash_netport_test, hash_netport_del},
};
