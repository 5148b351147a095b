// libFuzzer target: requests to acc-ipsetd's set service. The input is a
// run of 43-byte requests (a short last one reads as zeros in its
// missing bytes, as the service does) applied in order to a fresh
// registry; the replies go to a private socket. A successful add must
// be found by a test of the same element, and a listing must be JSON.
// The same bytes are also read as a log-level message, the service's
// other kind of datagram, and checked as a possible test batch.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <json-c/json.h>

#include "common/c_owner.h"
#include "common/ipset_ctrl.h"
#include "fuzz/fuzz_util.h"
#include "ipsetd/ip_set_core.h"
#include "ipsetd/ipset_apply.h"

namespace {

fuzz::reply_sink *g_sink;

uint32_t reply_code(const std::string &r)
{
    if (r.size() == 1) return static_cast<uint8_t>(r[0]);
    if (r.size() != sizeof(uint32_t)) abort();
    uint32_t c;
    memcpy(&c, r.data(), sizeof c);
    return c;
}

void apply(const IPSET_REQ &wire)
{
    IPSET_REQ req = wire;
    ipset_apply_proc(&req, g_sink->addr(), g_sink->fd());
    auto replies = g_sink->drain();
    const bool answers = wire.cmd == IPSET_CMD_CREATE || wire.cmd == IPSET_CMD_DESTROY ||
                         wire.cmd == IPSET_CMD_LIST || wire.cmd == IPSET_CMD_ADD ||
                         wire.cmd == IPSET_CMD_TEST;
    if (replies.size() != (answers ? 1u : 0u)) abort();
    if (!answers) return;
    const std::string &r = replies[0];
    if (wire.cmd == IPSET_CMD_LIST && r.size() > sizeof(uint32_t)) {
        json_ptr list(json_tokener_parse(r.c_str()));
        if (!list || !json_object_is_type(list.get(), json_type_object)) abort();
        return;
    }
    if (wire.cmd != IPSET_CMD_ADD || reply_code(r) != IP_SET_RC_OK) return;
    const uint8_t cidr = wire.cidr;
    if (cidr < 1 || cidr > 32) return;
    // The element just added is in the set.
    char name[IPSET_NAME_LEN + 1] = {};
    memcpy(name, wire.name, IPSET_NAME_LEN);
    if (ip_set_test(name, wire.proto, ntohl(wire.ip), cidr, ntohs(wire.port)) != IP_SET_RC_OK)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_IPSETD);
    if (ip_set_core_init() != 0) abort();
    g_sink = new fuzz::reply_sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * sizeof(IPSET_REQ)) return 0;
    {
        std::string text(reinterpret_cast<const char *>(data), size);  // NUL after len bytes
        receive_ipset_log_level_data(text.c_str(), text.size());
        log_set_filter_level(ELOG_LVL_VERBOSE);
    }
    // A datagram read as a test batch is whole records, every one a test.
    const size_t k = ipset_test_batch_len(data, size);
    if (k > 0) {
        if (k < 2 || k > IPSET_TEST_BATCH_MAX || k * sizeof(IPSET_REQ) != size) abort();
        for (size_t r = 0; r < k; r++)
            if (data[r * sizeof(IPSET_REQ) + offsetof(IPSET_REQ, cmd)] != IPSET_CMD_TEST) abort();
    }
    (void)ip_set_destroy(nullptr);
    for (size_t at = 0; at < size; at += sizeof(IPSET_REQ)) {
        IPSET_REQ req;
        memset(&req, 0, sizeof req);
        memcpy(&req, data + at, size - at < sizeof req ? size - at : sizeof req);
        apply(req);
    }
    return 0;
}
