// Configuration of the simulator: a JSON file ("--config") and "--<key>
// <value>" options with the same keys; the command line wins.
#include "sim/sim_context.h"

#include <json-c/json.h>

#include <charconv>
#include <cstring>

namespace {

enum class key_kind { text, port, count };

struct config_key {
    const char *name;
    key_kind kind;
    std::string sim_config::*text;
    uint16_t sim_config::*port;
    uint32_t sim_config::*count;
};

constexpr config_key text_key(const char *n, std::string sim_config::*m) { return {n, key_kind::text, m, nullptr, nullptr}; }
constexpr config_key port_key(const char *n, uint16_t sim_config::*m) { return {n, key_kind::port, nullptr, m, nullptr}; }

const config_key config_keys[] = {
    text_key("listen-addr", &sim_config::listen_addr),
    port_key("api-port", &sim_config::api_port),
    port_key("web-port", &sim_config::web_port),
    port_key("fp-port", &sim_config::fp_port),
    port_key("log-port", &sim_config::log_port),
    text_key("control-addr", &sim_config::control_addr),
    port_key("control-port", &sim_config::control_port),
    text_key("cert-file", &sim_config::cert_file),
    text_key("key-file", &sim_config::key_file),
    text_key("api-host", &sim_config::api_host),
    text_key("web-host", &sim_config::web_host),
    text_key("pkg-host", &sim_config::pkg_host),
    text_key("fp-host", &sim_config::fp_host),
    text_key("log-host", &sim_config::log_host),
    text_key("node-ip", &sim_config::node_ip),
    text_key("public-ip", &sim_config::public_ip),
    text_key("fp-key", &sim_config::fp_key),
    text_key("package-file", &sim_config::package_file),
    text_key("package-version", &sim_config::package_version),
    text_key("signing-key", &sim_config::signing_key),
    text_key("signature-key", &sim_config::signature_key),
    {"max-records", key_kind::count, nullptr, nullptr, &sim_config::max_records},
};

const config_key *find_key(std::string_view name)
{
    for (const auto &k : config_keys)
        if (name == k.name) return &k;
    return nullptr;
}

bool parse_number(std::string_view text, uint64_t max, uint64_t &out)
{
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size() && out <= max;
}

sim_result set_value(sim_config &cfg, const config_key &k, std::string_view text, std::string &err)
{
    uint64_t n = 0;
    switch (k.kind) {
    case key_kind::text:
        cfg.*k.text = std::string(text);
        return SIM_OK;
    case key_kind::port:
        if (!parse_number(text, 65535, n)) break;
        cfg.*k.port = static_cast<uint16_t>(n);
        return SIM_OK;
    case key_kind::count:
        if (!parse_number(text, 100000000, n) || n == 0) break;
        cfg.*k.count = static_cast<uint32_t>(n);
        return SIM_OK;
    }
    err = "bad value for " + std::string(k.name) + ": " + std::string(text);
    return SIM_BAD_INPUT;
}

sim_result load_file(const char *path, sim_config &cfg, std::string &err)
{
    json_ptr root(json_object_from_file(path));
    if (!root) {
        err = std::string("cannot read config ") + path + ": " + json_util_get_last_err();
        return SIM_IO;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        err = std::string("config ") + path + " is not a JSON object";
        return SIM_BAD_INPUT;
    }
    json_object_object_foreach(root.get(), name, val)
    {
        const config_key *k = find_key(name);
        if (!k) {
            err = std::string("unknown config key ") + name;
            return SIM_BAD_INPUT;
        }
        bool numeric = k->kind != key_kind::text;
        if (numeric ? !json_object_is_type(val, json_type_int) : !json_object_is_type(val, json_type_string)) {
            err = std::string("config key ") + name + (numeric ? " must be an integer" : " must be a string");
            return SIM_BAD_INPUT;
        }
        if (sim_result r = set_value(cfg, *k, json_object_get_string(val), err)) return r;
    }
    return SIM_OK;
}

} // namespace

sim_result load_sim_config(int argc, char **argv, sim_config &cfg, std::string &err)
{
    // The file first, so the options can override it wherever they stand.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") != 0) continue;
        if (i + 1 >= argc) {
            err = "--config needs a file";
            return SIM_BAD_INPUT;
        }
        if (sim_result r = load_file(argv[i + 1], cfg, err)) return r;
    }
    for (int i = 1; i < argc; i += 2) {
        std::string_view opt = argv[i];
        if (opt == "--config") continue;
        const config_key *k = opt.starts_with("--") ? find_key(opt.substr(2)) : nullptr;
        if (!k) {
            err = "unknown option " + std::string(opt);
            return SIM_BAD_INPUT;
        }
        if (i + 1 >= argc) {
            err = std::string(opt) + " needs a value";
            return SIM_BAD_INPUT;
        }
        if (sim_result r = set_value(cfg, *k, argv[i + 1], err)) return r;
    }
    if (cfg.cert_file.empty() || cfg.key_file.empty()) {
        err = "cert-file and key-file are required";
        return SIM_BAD_INPUT;
    }
    return SIM_OK;
}
