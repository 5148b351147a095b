// Endpoint matching, scripted and built-in replies, request records and
// the control requests of the tests. No sockets here: the server module
// hands in what it received and sends what comes back.
#include "sim/sim_context.h"

#include <event2/http.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

const char *const sim_endpoint_names[] = {
    "login",    "bindrouterbyuserid", "userrouterrelation", "nodelist", "accelerate",   "bwglist-ip",
    "bwglist-domain", "bwglist-port", "bwglist",           "routerrequest", "routerresponse", "getClientIp",
    "get-info", "version",            "package",            "fp-query", "fp-modify",    "collector",
    "unknown",  nullptr,
};

bool is_sim_endpoint(std::string_view name)
{
    for (const char *const *n = sim_endpoint_names; *n; ++n)
        if (name == *n) return true;
    return false;
}

namespace {

constexpr int default_node_id = 101;
constexpr const char *json_content = "application/json";

json_object *jstr(std::string_view s) { return json_object_new_string_len(s.data(), static_cast<int>(s.size())); }
json_object *jint(int64_t n) { return json_object_new_int64(n); }

void put(json_object *o, const char *key, json_object *v) { (void)json_object_object_add(o, key, v); }

std::string to_text(json_object *o)
{
    return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

json_ptr parse_json(std::string_view text)
{
    json_tokener *tok = json_tokener_new();
    if (!tok) return nullptr;
    json_object *o = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    // Trailing bytes after the value make the body something else than JSON.
    bool whole = json_tokener_get_error(tok) == json_tokener_success &&
                 json_tokener_get_parse_end(tok) == text.size();
    json_tokener_free(tok);
    if (!whole) {
        json_object_put(o);
        return nullptr;
    }
    return json_ptr(o);
}

json_object *member(json_object *o, const char *key)
{
    json_object *v = nullptr;
    if (!o || !json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, key, &v)) return nullptr;
    return v;
}

bool get_int(json_object *o, const char *key, int64_t &out)
{
    json_object *v = member(o, key);
    if (!v || !json_object_is_type(v, json_type_int)) return false;
    out = json_object_get_int64(v);
    return true;
}

bool get_str(json_object *o, const char *key, std::string &out)
{
    json_object *v = member(o, key);
    if (!v || !json_object_is_type(v, json_type_string)) return false;
    out.assign(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
    return true;
}

bool get_bool(json_object *o, const char *key, bool dflt)
{
    json_object *v = member(o, key);
    return v ? json_object_get_boolean(v) != 0 : dflt;
}

bool read_file(const std::string &path, std::string &out)
{
    file_ptr f(fopen(path.c_str(), "rb"));
    if (!f) return false;
    out.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
    return !ferror(f.get());
}

std::string query_param(std::string_view query, std::string_view name, bool &found)
{
    found = false;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        size_t eq = item.find('=');
        if (item.substr(0, eq) != name) continue;
        found = true;
        std::string raw(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        char *dec = evhttp_uridecode(raw.c_str(), 1, nullptr);
        std::string val = dec ? dec : raw;
        free(dec);
        return val;
    }
    return {};
}

std::string peer_ip(const std::string &peer) { return peer.substr(0, peer.rfind(':')); }

std::string join_url(const std::string &scheme, const std::string &host, uint16_t port, uint16_t dflt,
                     const char *path)
{
    std::string url = scheme + "://" + host;
    if (port != dflt) url += ":" + std::to_string(port);
    return url + path;
}

// What the built-in reply of an endpoint is before any merge.
struct builtin_reply {
    int status = 200;
    json_ptr json;
    std::optional<std::string> raw;
    std::string content_type = json_content;
    bool wrap_param = false; // routerrequest: write "param" quote-wrapped
};

json_ptr warn_reply(int code, const char *msg)
{
    json_ptr o(json_object_new_object());
    put(o.get(), "warnCode", jint(code));
    put(o.get(), "warnMsg", jstr(msg));
    return o;
}

json_ptr node_entry(int id, int line, const std::string &ip, int speed)
{
    json_ptr o(json_object_new_object());
    put(o.get(), "fnodecata", jint(id));
    put(o.get(), "fLineCata", jint(line));
    put(o.get(), "speedip", jstr(ip));
    put(o.get(), "speed", jint(speed));
    return o;
}

json_object *str_array(std::initializer_list<const char *> items)
{
    json_object *a = json_object_new_array();
    for (const char *s : items) (void)json_object_array_add(a, jstr(s));
    return a;
}

remote_command *first_queued(sim_context &ctx)
{
    for (auto &c : ctx.commands)
        if (c.state == CMD_QUEUED) return &c;
    return nullptr;
}

remote_command *find_command(sim_context &ctx, const std::string &sessionid)
{
    for (auto &c : ctx.commands)
        if (c.sessionid == sessionid) return &c;
    return nullptr;
}

sim_result build_version(sim_context &ctx, builtin_reply &r, std::string &err)
{
    const package_info &p = ctx.package;
    r.json.reset(json_object_new_object());
    put(r.json.get(), "version", jstr(p.version));
    if (p.signature) {
        put(r.json.get(), p.signature_key.c_str(), jstr(*p.signature));
    } else if (!p.file.empty() && !p.signing_key.empty()) {
        std::string bytes, sig;
        if (!read_file(p.file, bytes)) {
            err = "cannot read package " + p.file + ": " + strerror(errno);
            return SIM_IO;
        }
        if (sim_result rc = sign_ed25519(p.signing_key, bytes, sig, err)) return rc;
        put(r.json.get(), p.signature_key.c_str(), jstr(sig));
    }
    if (p.extra) {
        json_object_object_foreach(p.extra.get(), k, v) put(r.json.get(), k, json_object_get(v));
    }
    return SIM_OK;
}

sim_result build_builtin(sim_context &ctx, const sim_record &req, builtin_reply &r, std::string &err)
{
    const std::string &ep = req.endpoint;
    const sim_config &cfg = ctx.cfg;
    json_ptr body = parse_json(req.body);
    json_object *b = body && json_object_is_type(body.get(), json_type_object) ? body.get() : nullptr;
    if (ep == "unknown") {
        r.status = 404;
        r.json = warn_reply(404, "not found");
        return SIM_OK;
    }
    if (req.service == "api" && !b && ep != "bwglist") {
        r.json = warn_reply(1, "body is not JSON");
        return SIM_OK;
    }

    if (ep == "login") {
        r.json = warn_reply(0, "");
        put(r.json.get(), "dbLoginID", jstr("simuser"));
        put(r.json.get(), "dbVerifyCode", jstr("5F4DCC3B5AA765D6"));
        put(r.json.get(), "tip", jstr("welcome"));
        put(r.json.get(), "userId", jint(10001));
        put(r.json.get(), "userareaid", jint(1));
    } else if (ep == "bindrouterbyuserid") {
        int64_t uid;
        std::string guid;
        if (!get_int(b, "userid", uid)) r.json = warn_reply(1, "missing userid");
        else if (!get_str(b, "guid", guid)) r.json = warn_reply(1, "missing guid");
        else r.json = warn_reply(0, "");
    } else if (ep == "userrouterrelation") {
        int64_t uid;
        if (!get_int(b, "userid", uid)) {
            r.json = warn_reply(1, "missing userid");
        } else {
            auto it = ctx.bindings.find(uid);
            r.json = warn_reply(0, "");
            put(r.json.get(), "guid", jstr(it == ctx.bindings.end() ? "" : it->second));
        }
    } else if (ep == "nodelist") {
        r.json = warn_reply(0, "");
        json_object *list = json_object_new_array();
        (void)json_object_array_add(list, node_entry(default_node_id, 1, cfg.node_ip, 20).release());
        (void)json_object_array_add(list, node_entry(default_node_id + 1, 2, cfg.node_ip, 30).release());
        put(r.json.get(), "nodelist", list);
    } else if (ep == "accelerate") {
        int64_t id = 0;
        if (!get_int(b, "nodeid_1", id) || id <= 0) id = default_node_id;
        r.json = warn_reply(0, "");
        put(r.json.get(), "ip", jstr(cfg.node_ip));
        put(r.json.get(), "userName", jstr("simacc"));
        put(r.json.get(), "vpnPassword", jstr("simvpnpass"));
        put(r.json.get(), "serverCode", jstr(std::to_string(id) + "-sim"));
    } else if (ep == "bwglist-ip") {
        r.json = warn_reply(0, "");
        put(r.json.get(), "blacklist", str_array({}));
        put(r.json.get(), "greylist", str_array({}));
        put(r.json.get(), "whitelist", str_array({"3325256704/24:sim:0:[]"}));
    } else if (ep == "bwglist-domain") {
        r.json = warn_reply(0, "");
        put(r.json.get(), "blacklist", str_array({}));
        put(r.json.get(), "greylist", str_array({}));
        put(r.json.get(), "whitelist", str_array({"1:1:game.tavuro.example:0:0:[]"}));
        put(r.json.get(), "cdnlist", str_array({}));
        put(r.json.get(), "cn2list", str_array({}));
    } else if (ep == "bwglist-port") {
        r.json = warn_reply(0, "");
        put(r.json.get(), "whitelist", str_array({"27015:0"}));
    } else if (ep == "bwglist") {
        r.json = warn_reply(1, "bad itype");
    } else if (ep == "routerrequest") {
        remote_command *c = first_queued(ctx);
        if (!c) {
            r.json = warn_reply(1, "no command");
        } else {
            r.json.reset(json_object_new_object());
            put(r.json.get(), "warnCode", jint(0));
            put(r.json.get(), "sessionid", jstr(c->sessionid));
            put(r.json.get(), "userid", jint(c->userid));
            put(r.json.get(), "command", jstr(c->command));
            put(r.json.get(), "param", json_object_get(c->param.get()));
            r.wrap_param = !c->param_raw;
        }
    } else if (ep == "routerresponse") {
        std::string sid;
        if (!get_str(b, "sessionid", sid)) r.json = warn_reply(1, "missing sessionid");
        else if (!find_command(ctx, sid)) r.json = warn_reply(1, "unknown sessionid");
        else if (!member(b, "response")) r.json = warn_reply(1, "missing response");
        else r.json = warn_reply(0, "");
    } else if (ep == "getClientIp") {
        r.json.reset(json_object_new_object());
        put(r.json.get(), "id", jint(1));
        put(r.json.get(), "ip", jstr(cfg.public_ip.empty() ? peer_ip(req.peer) : cfg.public_ip));
    } else if (ep == "get-info") {
        r.json.reset(json_object_new_object());
        if (!b) {
            put(r.json.get(), "id", jint(0));
            put(r.json.get(), "info", json_object_new_object());
        } else {
            put(r.json.get(), "id", jint(1));
            json_object *info = json_object_new_object();
            put(info, "url", jstr(join_url("https", cfg.pkg_host, ctx.bound_web, 443, "/routeplugin/version.json")));
            put(r.json.get(), "info", info);
        }
    } else if (ep == "version") {
        return build_version(ctx, r, err);
    } else if (ep == "package") {
        std::string bytes;
        if (ctx.package.file.empty()) {
            r.status = 404;
            r.raw = "no package";
            r.content_type = "text/plain";
        } else if (!read_file(ctx.package.file, bytes)) {
            err = "cannot read package " + ctx.package.file + ": " + strerror(errno);
            return SIM_IO;
        } else {
            r.raw = std::move(bytes);
            r.content_type = "application/gzip";
        }
    } else if (ep == "fp-query" || ep == "fp-modify") {
        bool found = false;
        std::string key = query_param(req.query, "key", found);
        std::string mac, name;
        r.json.reset(json_object_new_object());
        if (!cfg.fp_key.empty() && (!found || key != cfg.fp_key)) {
            r.status = 403;
            put(r.json.get(), "code", jint(403));
            put(r.json.get(), "msg", jstr("bad key"));
        } else if (!b || !get_str(b, "mac", mac)) {
            r.status = 400;
            put(r.json.get(), "code", jint(400));
            put(r.json.get(), "msg", jstr(b ? "missing mac" : "body is not JSON"));
        } else if (ep == "fp-modify") {
            if (!get_str(b, "device_name", name)) {
                r.status = 400;
                put(r.json.get(), "code", jint(400));
                put(r.json.get(), "msg", jstr("missing device_name"));
            } else {
                put(r.json.get(), "code", jint(0));
                put(r.json.get(), "msg", jstr("ok"));
            }
        } else {
            auto it = ctx.fingerprints.find(mac);
            if (it != ctx.fingerprints.end()) name = it->second;
            else if (!get_str(b, "local_device_name", name) || name.empty()) name = "Other";
            put(r.json.get(), "mac", jstr(mac));
            put(r.json.get(), "device_name", jstr(name));
        }
    }
    return SIM_OK;
}

// The state a successful built-in reply leaves behind.
void commit_builtin(sim_context &ctx, const sim_record &req, json_object *reply)
{
    json_ptr body = parse_json(req.body);
    const std::string &ep = req.endpoint;
    int64_t uid = 0;
    std::string s, name;
    if (ep == "login") {
        if (get_int(reply, "userId", uid)) ctx.last_login_userid = uid;
    } else if (ep == "bindrouterbyuserid") {
        if (get_int(body.get(), "userid", uid) && get_str(body.get(), "guid", s)) ctx.bindings[uid] = s;
    } else if (ep == "routerrequest") {
        if (get_str(reply, "sessionid", s))
            if (remote_command *c = find_command(ctx, s)) c->state = CMD_DELIVERED;
    } else if (ep == "routerresponse") {
        if (!get_str(body.get(), "sessionid", s)) return;
        remote_command *c = find_command(ctx, s);
        json_object *rsp = member(body.get(), "response");
        if (!c || !rsp) return;
        c->state = CMD_ANSWERED;
        c->response = json_object_is_type(rsp, json_type_string) ? std::string(json_object_get_string(rsp))
                                                                  : to_text(rsp);
    } else if (ep == "fp-modify") {
        if (get_str(body.get(), "mac", s) && get_str(body.get(), "device_name", name)) ctx.fingerprints[s] = name;
    }
}

// The cloud writes "param" as an object inside double quotes with its
// inner quotes unescaped, which the router undoes before parsing.
std::string serialise_wrapped_param(json_object *reply)
{
    json_object *param = member(reply, "param");
    if (!param || !(json_object_is_type(param, json_type_object) || json_object_is_type(param, json_type_array)))
        return to_text(reply);
    std::string inner = to_text(param);
    static constexpr std::string_view mark = "\"\x01param\x01\"";
    put(reply, "param", jstr(mark.substr(1, mark.size() - 2)));
    std::string text = to_text(reply);
    std::string escaped_mark = "\"\\u0001param\\u0001\"";
    size_t at = text.find(escaped_mark);
    if (at != std::string::npos) text.replace(at, escaped_mark.size(), "\"" + inner + "\"");
    return text;
}

void apply_merge(json_object *target, json_object *merge)
{
    json_object_object_foreach(merge, k, v)
    {
        if (v == nullptr) json_object_object_del(target, k);
        else put(target, k, json_object_get(v));
    }
}

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

void reset_sim_state(sim_context &ctx)
{
    ctx.endpoints.clear();
    for (const char *const *n = sim_endpoint_names; *n; ++n) ctx.endpoints[*n];
    ctx.records.clear();
    ctx.commands.clear();
    ctx.bindings.clear();
    ctx.fingerprints.clear();
    ctx.last_login_userid = 10001;
    ctx.package = package_info{};
    ctx.package.file = ctx.cfg.package_file;
    ctx.package.version = ctx.cfg.package_version;
    ctx.package.signing_key = ctx.cfg.signing_key;
    ctx.package.signature_key = ctx.cfg.signature_key;
}

sim_result parse_reply_entry(json_object *obj, reply_entry &out, std::string &err)
{
    out = reply_entry{};
    if (!obj || !json_object_is_type(obj, json_type_object)) {
        err = "a reply entry must be an object";
        return SIM_BAD_INPUT;
    }
    json_object_object_foreach(obj, key, val)
    {
        std::string_view k = key;
        auto need = [&](json_type t, const char *what) {
            if (json_object_is_type(val, t)) return true;
            err = std::string("reply key ") + key + " must be " + what;
            return false;
        };
        if (k == "status") {
            if (!need(json_type_int, "an integer")) return SIM_BAD_INPUT;
            int64_t s = json_object_get_int64(val);
            if (s < 100 || s > 599) {
                err = "reply status must be 100 to 599";
                return SIM_BAD_INPUT;
            }
            out.status = static_cast<int>(s);
        } else if (k == "json") {
            // json-c holds a JSON null as a null pointer.
            if (val) out.json.reset(json_object_get(val));
            else out.raw = "null";
        } else if (k == "body") {
            if (!need(json_type_string, "a string")) return SIM_BAD_INPUT;
            if (!out.raw) out.raw.emplace(json_object_get_string(val), json_object_get_string_len(val));
        } else if (k == "body_b64") {
            std::string bytes;
            if (!need(json_type_string, "a string")) return SIM_BAD_INPUT;
            if (!base64_decode(json_object_get_string(val), bytes)) {
                err = "reply key body_b64 is not base64";
                return SIM_BAD_INPUT;
            }
            if (!out.raw) out.raw = std::move(bytes);
        } else if (k == "file") {
            if (!need(json_type_string, "a string")) return SIM_BAD_INPUT;
            out.file = json_object_get_string(val);
        } else if (k == "merge") {
            if (!need(json_type_object, "an object")) return SIM_BAD_INPUT;
            out.merge.reset(json_object_get(val));
        } else if (k == "warnCode" || k == "warnMsg") {
            if (!need(k == "warnCode" ? json_type_int : json_type_string, k == "warnCode" ? "an integer" : "a string"))
                return SIM_BAD_INPUT;
            if (!out.merge) out.merge.reset(json_object_new_object());
            put(out.merge.get(), key, json_object_get(val));
        } else if (k == "content_type") {
            if (!need(json_type_string, "a string")) return SIM_BAD_INPUT;
            out.content_type = json_object_get_string(val);
        } else if (k == "headers") {
            if (!need(json_type_object, "an object")) return SIM_BAD_INPUT;
            json_object_object_foreach(val, hk, hv)
            {
                if (!json_object_is_type(hv, json_type_string)) {
                    err = "reply header values must be strings";
                    return SIM_BAD_INPUT;
                }
                out.headers.emplace_back(hk, json_object_get_string(hv));
            }
        } else if (k == "delay_ms") {
            if (!need(json_type_int, "an integer")) return SIM_BAD_INPUT;
            int64_t d = json_object_get_int64(val);
            if (d < 0 || d > 3600000) {
                err = "reply delay_ms must be 0 to 3600000";
                return SIM_BAD_INPUT;
            }
            out.delay_ms = static_cast<uint32_t>(d);
        } else if (k == "close") {
            out.close = json_object_get_boolean(val) != 0;
        } else {
            err = "unknown reply key " + std::string(k);
            return SIM_BAD_INPUT;
        }
    }
    return SIM_OK;
}

std::string match_endpoint(std::string_view service, std::string_view path, std::string_view body)
{
    struct route {
        const char *service, *path, *endpoint;
    };
    static const route routes[] = {
        {"api", "/v2/core/login", "login"},
        {"api", "/v2/core/bindrouterbyuserid", "bindrouterbyuserid"},
        {"api", "/v2/core/userrouterrelation", "userrouterrelation"},
        {"api", "/v2/core/nodelist", "nodelist"},
        {"api", "/v2/core/accelerate", "accelerate"},
        {"api", "/v2/core/routerrequest", "routerrequest"},
        {"api", "/v2/core/routerresponse", "routerresponse"},
        {"web", "/index.php/Info/getClientIp", "getClientIp"},
        {"web", "/index.php/vendor/get-info", "get-info"},
        {"web", "/routeplugin/version.json", "version"},
        {"web", "/routeplugin/install.tar.gz", "package"},
        {"fp", "/api/fingerprint/query", "fp-query"},
        {"fp", "/api/fingerprint/modify", "fp-modify"},
    };
    if (service == "log") return "collector";
    if (service == "api" && path == "/v2/core/bwglist") {
        json_ptr b = parse_json(body);
        int64_t itype = -1;
        if (!get_int(b.get(), "itype", itype)) return "bwglist";
        switch (itype) {
        case 0: return "bwglist-ip";
        case 1: return "bwglist-domain";
        case 2: return "bwglist-port";
        default: return "bwglist";
        }
    }
    for (const auto &r : routes)
        if (service == r.service && path == r.path) return r.endpoint;
    return "unknown";
}

void add_record(sim_context &ctx, sim_record rec)
{
    rec.seq = ctx.next_seq++;
    rec.time_ms = now_ms();
    ctx.records.push_back(std::move(rec));
    while (ctx.records.size() > ctx.cfg.max_records) ctx.records.pop_front();
}

json_ptr record_to_json(const sim_record &rec)
{
    json_ptr o(json_object_new_object());
    put(o.get(), "seq", jint(static_cast<int64_t>(rec.seq)));
    put(o.get(), "endpoint", jstr(rec.endpoint));
    put(o.get(), "service", jstr(rec.service));
    put(o.get(), "peer", jstr(rec.peer));
    put(o.get(), "host", jstr(rec.host));
    put(o.get(), "method", jstr(rec.method));
    put(o.get(), "uri", jstr(rec.uri));
    put(o.get(), "path", jstr(rec.path));
    put(o.get(), "query", jstr(rec.query));
    json_object *hs = json_object_new_array();
    for (const auto &[k, v] : rec.headers) {
        json_object *h = json_object_new_array();
        (void)json_object_array_add(h, jstr(k));
        (void)json_object_array_add(h, jstr(v));
        (void)json_object_array_add(hs, h);
    }
    put(o.get(), "headers", hs);
    put(o.get(), "body_b64", jstr(base64_encode(rec.body)));
    put(o.get(), "time_ms", jint(rec.time_ms));
    return o;
}

reply_entry take_reply(sim_context &ctx, const std::string &endpoint)
{
    endpoint_state &st = ctx.endpoints[endpoint];
    if (!st.queue.empty()) {
        reply_entry e = std::move(st.queue.front());
        st.queue.pop_front();
        return e;
    }
    if (!st.def) return reply_entry{};
    // The default is reused: hand out a copy that shares the JSON values.
    reply_entry e;
    const reply_entry &d = *st.def;
    e.status = d.status;
    if (d.json) e.json.reset(json_object_get(d.json.get()));
    e.raw = d.raw;
    e.file = d.file;
    if (d.merge) e.merge.reset(json_object_get(d.merge.get()));
    e.content_type = d.content_type;
    e.headers = d.headers;
    e.delay_ms = d.delay_ms;
    e.close = d.close;
    return e;
}

sim_result render_reply(sim_context &ctx, const sim_record &req, const reply_entry &entry, rendered_reply &out,
                        std::string &err)
{
    out = rendered_reply{};
    out.headers = entry.headers;
    out.status = entry.status;
    out.content_type = entry.content_type.empty() ? json_content : entry.content_type;
    if (entry.json) {
        out.body = to_text(entry.json.get());
        return SIM_OK;
    }
    if (entry.raw) {
        out.body = *entry.raw;
        return SIM_OK;
    }
    if (!entry.file.empty()) {
        if (!read_file(entry.file, out.body)) {
            err = "cannot read reply file " + entry.file + ": " + strerror(errno);
            return SIM_IO;
        }
        return SIM_OK;
    }
    builtin_reply b;
    if (sim_result r = build_builtin(ctx, req, b, err)) return r;
    if (entry.status == 200) out.status = b.status;
    if (entry.content_type.empty()) out.content_type = b.content_type;
    if (b.raw) {
        out.body = std::move(*b.raw);
        return SIM_OK;
    }
    if (entry.merge && json_object_is_type(b.json.get(), json_type_object)) apply_merge(b.json.get(), entry.merge.get());
    int64_t warn = 0;
    bool ok = !entry.close && out.status == 200 && (!member(b.json.get(), "warnCode") || (get_int(b.json.get(), "warnCode", warn) && warn == 0));
    if (ok) commit_builtin(ctx, req, b.json.get());
    out.body = b.wrap_param ? serialise_wrapped_param(b.json.get()) : to_text(b.json.get());
    return SIM_OK;
}

// --- control requests ------------------------------------------------------

namespace {

int control_error(std::string &out, const std::string &msg)
{
    json_ptr o(json_object_new_object());
    put(o.get(), "error", jstr(msg));
    out = to_text(o.get());
    return 400;
}

int control_ok(std::string &out)
{
    out = "{\"ok\":true}";
    return 200;
}

int control_json(std::string &out, json_ptr o)
{
    out = to_text(o.get());
    return 200;
}

int control_script(sim_context &ctx, json_object *b, std::string &out)
{
    std::string ep, err;
    if (!get_str(b, "endpoint", ep) || !is_sim_endpoint(ep)) return control_error(out, "unknown endpoint " + ep);
    std::vector<reply_entry> replies;
    if (json_object *rs = member(b, "replies")) {
        if (!json_object_is_type(rs, json_type_array)) return control_error(out, "replies must be an array");
        for (size_t i = 0; i < json_object_array_length(rs); ++i) {
            reply_entry e;
            if (parse_reply_entry(json_object_array_get_idx(rs, i), e, err))
                return control_error(out, "replies[" + std::to_string(i) + "]: " + err);
            replies.push_back(std::move(e));
        }
    }
    json_object *def = nullptr;
    bool has_def = json_object_object_get_ex(b, "default", &def);
    std::optional<reply_entry> new_def;
    if (def) {
        new_def.emplace();
        if (parse_reply_entry(def, *new_def, err)) return control_error(out, "default: " + err);
    }
    endpoint_state &st = ctx.endpoints[ep];
    for (auto &e : replies) st.queue.push_back(std::move(e));
    if (has_def) st.def = std::move(new_def);
    return control_ok(out);
}

int control_requests(sim_context &ctx, std::string_view query, std::string &out)
{
    bool has_ep = false, has_since = false;
    std::string ep = query_param(query, "endpoint", has_ep);
    std::string since_text = query_param(query, "since", has_since);
    uint64_t since = 0;
    if (has_since) {
        auto [p, ec] = std::from_chars(since_text.data(), since_text.data() + since_text.size(), since);
        if (ec != std::errc() || p != since_text.data() + since_text.size())
            return control_error(out, "since must be a number");
    }
    json_ptr o(json_object_new_object());
    json_object *list = json_object_new_array();
    for (const auto &r : ctx.records)
        if (r.seq > since && (!has_ep || r.endpoint == ep))
            (void)json_object_array_add(list, record_to_json(r).release());
    put(o.get(), "requests", list);
    return control_json(out, std::move(o));
}

int control_add_command(sim_context &ctx, json_object *b, std::string &out)
{
    remote_command c;
    if (!get_str(b, "command", c.command)) return control_error(out, "command must be a string");
    if (!get_int(b, "userid", c.userid)) {
        if (member(b, "userid")) return control_error(out, "userid must be an integer");
        c.userid = ctx.last_login_userid;
    }
    if (!get_str(b, "sessionid", c.sessionid)) c.sessionid = "sim-" + std::to_string(ctx.next_session++);
    if (find_command(ctx, c.sessionid)) return control_error(out, "sessionid in use: " + c.sessionid);
    json_object *p = member(b, "param");
    c.param.reset(p ? json_object_get(p) : json_object_new_object());
    c.param_raw = get_bool(b, "param_raw", false);
    json_ptr o(json_object_new_object());
    put(o.get(), "sessionid", jstr(c.sessionid));
    ctx.commands.push_back(std::move(c));
    return control_json(out, std::move(o));
}

int control_list_commands(sim_context &ctx, std::string &out)
{
    static const char *const states[] = {"queued", "delivered", "answered"};
    json_ptr o(json_object_new_object());
    json_object *list = json_object_new_array();
    for (const auto &c : ctx.commands) {
        json_object *e = json_object_new_object();
        put(e, "sessionid", jstr(c.sessionid));
        put(e, "userid", jint(c.userid));
        put(e, "command", jstr(c.command));
        put(e, "param", json_object_get(c.param.get()));
        put(e, "state", jstr(states[c.state]));
        put(e, "response", c.response ? jstr(*c.response) : nullptr);
        (void)json_object_array_add(list, e);
    }
    put(o.get(), "commands", list);
    return control_json(out, std::move(o));
}

int control_package(sim_context &ctx, json_object *b, std::string &out)
{
    package_info &p = ctx.package;
    std::string s;
    struct text_field {
        const char *key;
        std::string *target;
    } fields[] = {{"file", &p.file}, {"version", &p.version}, {"signing_key", &p.signing_key},
                  {"signature_key", &p.signature_key}};
    for (auto &f : fields) {
        if (!member(b, f.key)) continue;
        if (!get_str(b, f.key, s)) return control_error(out, std::string(f.key) + " must be a string");
        *f.target = s;
    }
    if (json_object *sig = member(b, "signature")) {
        if (!json_object_is_type(sig, json_type_string)) return control_error(out, "signature must be a string");
        p.signature = json_object_get_string(sig);
    }
    if (json_object *extra = member(b, "extra")) {
        if (!json_object_is_type(extra, json_type_object)) return control_error(out, "extra must be an object");
        p.extra.reset(json_object_get(extra));
    }
    if (p.signature_key.empty()) p.signature_key = "signature";
    return control_ok(out);
}

int control_bindings(sim_context &ctx, json_object *b, bool set, std::string &out)
{
    if (set) {
        int64_t uid;
        std::string guid;
        if (!get_int(b, "userid", uid) || !get_str(b, "guid", guid))
            return control_error(out, "userid (integer) and guid (string) are required");
        if (guid.empty()) ctx.bindings.erase(uid);
        else ctx.bindings[uid] = guid;
        return control_ok(out);
    }
    json_ptr o(json_object_new_object());
    json_object *m = json_object_new_object();
    for (const auto &[uid, guid] : ctx.bindings) put(m, std::to_string(uid).c_str(), jstr(guid));
    put(o.get(), "bindings", m);
    return control_json(out, std::move(o));
}

int control_fingerprints(sim_context &ctx, json_object *b, bool set, std::string &out)
{
    if (set) {
        std::string mac, name;
        if (!get_str(b, "mac", mac) || !get_str(b, "device_name", name))
            return control_error(out, "mac and device_name (strings) are required");
        ctx.fingerprints[mac] = name;
        return control_ok(out);
    }
    json_ptr o(json_object_new_object());
    json_object *m = json_object_new_object();
    for (const auto &[mac, name] : ctx.fingerprints) put(m, mac.c_str(), jstr(name));
    put(o.get(), "fingerprints", m);
    return control_json(out, std::move(o));
}

} // namespace

int handle_control(sim_context &ctx, std::string_view method, std::string_view path, std::string_view query,
                   std::string_view body, std::string &out)
{
    bool get = method == "GET", post = method == "POST";
    json_ptr parsed;
    if (post) {
        parsed = body.empty() ? json_ptr(json_object_new_object()) : parse_json(body);
        if (!parsed || !json_object_is_type(parsed.get(), json_type_object))
            return control_error(out, "body must be a JSON object");
    }
    json_object *b = parsed.get();
    if (get && path == "/_sim/health") {
        json_ptr o(json_object_new_object());
        put(o.get(), "ok", json_object_new_boolean(1));
        json_object *ports = json_object_new_object();
        put(ports, "api", jint(ctx.bound_api));
        put(ports, "web", jint(ctx.bound_web));
        put(ports, "fp", jint(ctx.bound_fp));
        put(ports, "log", jint(ctx.bound_log));
        put(ports, "control", jint(ctx.bound_control));
        put(o.get(), "ports", ports);
        return control_json(out, std::move(o));
    }
    if (post && path == "/_sim/reset") {
        reset_sim_state(ctx);
        return control_ok(out);
    }
    if (post && path == "/_sim/script") return control_script(ctx, b, out);
    if (get && path == "/_sim/requests") return control_requests(ctx, query, out);
    if (post && path == "/_sim/commands") return control_add_command(ctx, b, out);
    if (get && path == "/_sim/commands") return control_list_commands(ctx, out);
    if (post && path == "/_sim/package") return control_package(ctx, b, out);
    if ((get || post) && path == "/_sim/bindings") return control_bindings(ctx, b, post, out);
    if ((get || post) && path == "/_sim/fingerprints") return control_fingerprints(ctx, b, post, out);
    control_error(out, "no such control request: " + std::string(method) + " " + std::string(path));
    return 404;
}

// --- encoding and signing --------------------------------------------------

std::string base64_encode(std::string_view in)
{
    static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t)in[i] << 16 | (uint8_t)in[i + 1] << 8 | (uint8_t)in[i + 2];
        out += {tab[v >> 18], tab[(v >> 12) & 63], tab[(v >> 6) & 63], tab[v & 63]};
    }
    if (i + 1 == in.size()) {
        uint32_t v = (uint8_t)in[i] << 16;
        out += {tab[v >> 18], tab[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t)in[i] << 16 | (uint8_t)in[i + 1] << 8;
        out += {tab[v >> 18], tab[(v >> 12) & 63], tab[(v >> 6) & 63], '='};
    }
    return out;
}

bool base64_decode(std::string_view in, std::string &out)
{
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out.clear();
    if (in.size() % 4) return false;
    for (size_t i = 0; i < in.size(); i += 4) {
        bool last = i + 4 == in.size();
        int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=') : 0;
        int v[4];
        for (int j = 0; j < 4 - pad; ++j)
            if ((v[j] = val(in[i + j])) < 0) return false;
        for (int j = 4 - pad; j < 4; ++j) v[j] = 0;
        uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 255);
        if (pad < 1) out += static_cast<char>(n & 255);
    }
    return true;
}

sim_result sign_ed25519(const std::string &key_file, std::string_view data, std::string &sig_b64, std::string &err)
{
    file_ptr f(fopen(key_file.c_str(), "r"));
    if (!f) {
        err = "cannot open signing key " + key_file + ": " + strerror(errno);
        return SIM_IO;
    }
    pkey_ptr key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        err = "signing key " + key_file + " is not an Ed25519 private key";
        return SIM_BAD_INPUT;
    }
    md_ctx_ptr md(EVP_MD_CTX_new());
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char *>(data.data()), data.size()) != 1) {
        err = "Ed25519 signing failed";
        return SIM_ERR;
    }
    sig_b64 = base64_encode(std::string_view(reinterpret_cast<const char *>(sig), len));
    return SIM_OK;
}
