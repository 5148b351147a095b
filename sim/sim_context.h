// The simulated cloud's process-wide state. Everything runs on the one
// event-loop thread, so nothing here is locked.
#pragma once

#include "common/c_owner.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Result codes of the simulator's own functions; zero is success.
enum sim_result : uint8_t {
    SIM_OK = 0,
    SIM_ERR = 1,       // general failure, text in the error string
    SIM_BAD_INPUT = 2, // a control request or configuration value is wrong
    SIM_IO = 4,        // a file cannot be read
};

struct sim_config {
    std::string listen_addr = "0.0.0.0";
    uint16_t api_port = 9004;
    uint16_t web_port = 443;
    uint16_t fp_port = 6080;
    uint16_t log_port = 9240;
    std::string control_addr = "127.0.0.1";
    uint16_t control_port = 9180;
    std::string cert_file;
    std::string key_file;
    std::string api_host = "api.cloud.tavuro.example";
    std::string web_host = "web.cloud.tavuro.example";
    std::string pkg_host = "pkg.cloud.tavuro.example";
    std::string fp_host = "fp.cloud.tavuro.example";
    std::string log_host = "log.cloud.tavuro.example";
    std::string node_ip = "127.0.0.1";
    std::string public_ip; // empty: answer with the requester's address
    std::string fp_key;    // empty: any key is accepted
    std::string package_file;
    std::string package_version = "1.0.0.0";
    std::string signing_key; // PEM Ed25519 private key file
    std::string signature_key = "signature";
    uint32_t max_records = 10000;
};

// One request as received: what a test asserts byte for byte.
struct sim_record {
    uint64_t seq = 0;
    std::string endpoint;
    std::string service; // "api", "web", "fp", "log"
    std::string peer;    // "a.b.c.d:port"
    std::string host;    // Host header, as sent
    std::string method;
    std::string uri;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int64_t time_ms = 0;
};

// A scripted or default reply. Only one body source is used: json, then
// raw (from "body" or "body_b64"), then file; none means the built-in reply.
struct reply_entry {
    int status = 200;
    json_ptr json;
    std::optional<std::string> raw;
    std::string file;
    json_ptr merge; // object; a null member removes the key
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    uint32_t delay_ms = 0;
    bool close = false;

    bool replaces_body() const { return json || raw || !file.empty(); }
};

struct endpoint_state {
    std::deque<reply_entry> queue;
    std::optional<reply_entry> def; // none: the built-in reply
};

enum command_state : uint8_t { CMD_QUEUED, CMD_DELIVERED, CMD_ANSWERED };

struct remote_command {
    std::string sessionid;
    int64_t userid = 0;
    std::string command;
    json_ptr param;
    bool param_raw = false; // send "param" as plain JSON, not quote-wrapped
    command_state state = CMD_QUEUED;
    std::optional<std::string> response;
};

struct package_info {
    std::string file;
    std::string version;
    std::string signing_key;
    std::optional<std::string> signature; // explicit value wins over signing
    std::string signature_key;
    json_ptr extra; // object of further keys for the version information
};

struct sim_context {
    sim_config cfg;
    std::map<std::string, endpoint_state> endpoints;
    std::deque<sim_record> records;
    uint64_t next_seq = 1;
    std::vector<remote_command> commands; // in queue order, kept after delivery
    uint64_t next_session = 1;
    std::map<int64_t, std::string> bindings;         // userid -> guid
    std::map<std::string, std::string> fingerprints; // MAC -> device name
    package_info package;
    int64_t last_login_userid = 10001; // default "userid" of queued commands
    // Actual ports after binding (a configured 0 picks one).
    uint16_t bound_api = 0, bound_web = 0, bound_fp = 0, bound_log = 0, bound_control = 0;
};

// Endpoint names, in the order the README lists them.
extern const char *const sim_endpoint_names[];
bool is_sim_endpoint(std::string_view name);

// sim_config.cpp
[[nodiscard]] sim_result load_sim_config(int argc, char **argv, sim_config &cfg, std::string &err);

// sim_script.cpp
void reset_sim_state(sim_context &ctx);
[[nodiscard]] sim_result parse_reply_entry(json_object *obj, reply_entry &out, std::string &err);
std::string match_endpoint(std::string_view service, std::string_view path, std::string_view body);
void add_record(sim_context &ctx, sim_record rec);
json_ptr record_to_json(const sim_record &rec);
// Takes the reply for one request of an endpoint: the queue's head or the
// default (an empty entry means the built-in reply).
reply_entry take_reply(sim_context &ctx, const std::string &endpoint);

struct rendered_reply {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
// Builds the bytes of a reply to req. A built-in reply that succeeds
// (no body override, not closed, status 200, "warnCode" 0 or absent) also
// leaves its state behind: a binding, a handed-out command, a response.
[[nodiscard]] sim_result render_reply(sim_context &ctx, const sim_record &req, const reply_entry &entry,
                                      rendered_reply &out, std::string &err);

// Control requests: method, path (no query), query, body → status and JSON.
int handle_control(sim_context &ctx, std::string_view method, std::string_view path, std::string_view query,
                   std::string_view body, std::string &out);

std::string base64_encode(std::string_view in);
[[nodiscard]] bool base64_decode(std::string_view in, std::string &out);
[[nodiscard]] sim_result sign_ed25519(const std::string &key_file, std::string_view data, std::string &sig_b64,
                                      std::string &err);
