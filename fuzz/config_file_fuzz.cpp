// libFuzzer target: the configuration file of one daemon (chosen at
// build time by ACC_FUZZ_DAEMON: 1 acc-ctrl, 2 acc-proxy, 3 acc-ipsetd),
// written to a scratch file and read by that daemon's reader. What the
// reader keeps must be terminated text within its fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_util.h"

#if ACC_FUZZ_DAEMON == 1
#include "ctrl/config.h"
#elif ACC_FUZZ_DAEMON == 2
#include "proxy/acc_cfg.h"
#include "proxy/client_script.h"
#include "proxy/config.h"
#include "proxy/proxy_context.h"
#elif ACC_FUZZ_DAEMON == 3
#include "ipsetd/config.h"
#else
#error "ACC_FUZZ_DAEMON must be 1, 2 or 3"
#endif

namespace {

// N is deduced from the array itself, so the search covers exactly the field's declared size; a
// plain pointer does not compile here.
template <size_t N>
void check_text(const char (&field)[N])
{
    if (!memchr(field, '\0', N)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The build-time number is cast straight to the role, so the two numberings have to agree.
    fuzz::init_process(static_cast<acc_role>(ACC_FUZZ_DAEMON));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) return 0;
    const char *path = fuzz::write_scratch(data, size);
#if ACC_FUZZ_DAEMON == 1
    static base_cfg cfg;
    if (get_base_cfg_info(path, &cfg) == 0) {
        check_text(cfg.version);
        check_text(cfg.log);
        check_text(cfg.route_mac);
        check_text(cfg.guid);
        // check_text has already found a terminator in guid, so strlen stays inside the field; an
        // accepted file with 31 or 33 characters here aborts.
        if (strlen(cfg.guid) != 32) abort();
        if (strlen(cfg.guid_salt) != 26) abort();
        for (const auto &name : cfg.set_names) check_text(name);
        check_text(cfg.cloud_api_host);
        check_text(cfg.fingerprint_key);
    }
#elif ACC_FUZZ_DAEMON == 2
    static PROXY_CONTEXT ctx;
    // The static context outlives the call, so it is zeroed before each input, and the path is
    // stored only afterwards because this would wipe it.
    memset(static_cast<void *>(&ctx), 0, sizeof ctx);
    strcpy(ctx.szCfgPath, path);
    if (get_log_file(&ctx) == 0) {
        check_text(ctx.szLogPath);
        check_text(ctx.szScriptPath);
        char cmd[CLIENT_SCRIPT_TEXT_LEN];
        // Both values of the flag are tried; a refused build is accepted, and only a command
        // reported as built must be terminated.
        for (uint8_t online : {0, 1})
            if (build_client_script_cmd(&ctx, online, cmd, sizeof cmd) == 0) check_text(cmd);
    }
    // Runs even when get_log_file failed, on the same context.
    if (get_base_cfg_info(&ctx) == 0) {
        check_text(ctx.szLocalDomain);
        check_text(ctx.szCertFile);
        check_text(ctx.szKeyFile);
    }
#else
    static IPSET_OPTIONS opt;
    memset(&opt, 0, sizeof opt);
    if (get_base_cfg_info(&opt, path) == 0) {
        check_text(opt.szLogPath);
        check_text(opt.szLocalIp);
    }
#endif
    return 0;
}
