#include "tools/status.h"

#include "common/c_owner.h"
#include "common/manage_proto.h"
#include "common/spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace status {

namespace {

constexpr int kApiTimeoutSec = 10;
// A whole dump, fence included: longer than acc-proxy's own window for a
// slow reader, so a busy proxy is waited for and a stuck one is reported.
constexpr int kDumpWaitMs = 4000;
constexpr std::string_view kCfgFirstLine = "[acc cfg] ucFlowRule : [";

json_object *jstr(const std::string &s) { return json_object_new_string(s.c_str()); }

void put(json_object *o, const char *key, json_object *v) { json_object_object_add(o, key, v); }

json_object *get(json_object *o, const char *key)
{
    json_object *v = nullptr;
    return o && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

std::string get_s(json_object *o, const char *key)
{
    json_object *v = get(o, key);
    return v && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : "";
}

long long get_i(json_object *o, const char *key, long long def = -1)
{
    json_object *v = get(o, key);
    return v && json_object_is_type(v, json_type_int) ? json_object_get_int64(v) : def;
}

bool read_file(const std::string &path, std::string *out)
{
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf, static_cast<size_t>(n));
    }
}

// One POST to the local API; the reply's JSON object, or null with *err.
json_object *api_post(const std::string &addr, int port, const char *route, const std::string &body,
                      std::string *err)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        *err = "bad API address " + addr;
        return nullptr;
    }
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{kApiTimeoutSec, 0};
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0 ||
        connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        *err = std::string("cannot reach acc-ctrl at ") + addr + ":" + std::to_string(port) + ": " +
               strerror(errno);
        return nullptr;
    }
    std::string req = std::string("POST ") + route + " HTTP/1.1\r\nHost: " + addr +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t off = 0; off < req.size();) {
        ssize_t n = send(fd.get(), req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = std::string("sending to acc-ctrl failed: ") + strerror(errno);
            return nullptr;
        }
        off += static_cast<size_t>(n);
    }
    std::string rsp;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd.get(), buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = std::string("no answer from acc-ctrl: ") + strerror(errno);
            return nullptr;
        }
        if (n == 0) break;
        rsp.append(buf, static_cast<size_t>(n));
        if (rsp.size() > (1u << 20)) break;
    }
    size_t head = rsp.find("\r\n\r\n");
    if (rsp.compare(0, 5, "HTTP/") != 0 || head == std::string::npos ||
        rsp.find(" 200 ") > rsp.find("\r\n")) {
        *err = "acc-ctrl answered " + rsp.substr(0, rsp.find("\r\n"));
        return nullptr;
    }
    json_object *o = json_tokener_parse(rsp.c_str() + head + 4);
    if (!o || !json_object_is_type(o, json_type_object)) {
        json_object_put(o);
        *err = "acc-ctrl's answer is not JSON";
        return nullptr;
    }
    return o;
}

// The management queries this tool sends, where their lines go, and how
// each dump ends: the configuration is one datagram, the domain dump ends
// with its status, the others may be empty and get a fence.
const struct {
    manage::cmd cmd;
    uint8_t sub;
    const char *key;
    dump_reader::end_kind end;
} kQueries[] = {
    {manage::CMD_ACC, manage::ACC_GET_CFG, "config", dump_reader::END_FIRST},
    {manage::CMD_ACC, manage::ACC_GET_PORTS, "ports", dump_reader::END_FENCE},
    {manage::CMD_DOMAIN, manage::DOMAIN_GET, "domains", dump_reader::END_STATUS},
    {manage::CMD_QUERY, manage::QUERY_TCP_REQ_MAP, "tcp", dump_reader::END_FENCE},
    {manage::CMD_QUERY, manage::QUERY_UDP_FOUR_TUPLE, "udp", dump_reader::END_FENCE},
    {manage::CMD_QUERY, manage::QUERY_TCP_RSP_MAP, "tcpRspMap", dump_reader::END_FENCE},
    {manage::CMD_QUERY, manage::QUERY_UDP_RSP_MAP, "udpRspMap", dump_reader::END_FENCE},
};

bool send_query(int fd, manage::cmd cmd, uint8_t sub)
{
    json_ptr q(manage::new_message(cmd, sub));
    size_t len = 0;
    const char *msg = q ? json_object_to_json_string_length(q.get(), JSON_C_TO_STRING_PLAIN, &len)
                        : nullptr;
    return msg && send(fd, msg, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

// One dump, read until its end (see dump_reader). Each query has a
// socket of its own, so lines of an earlier dump that come late are never
// taken for this one's.
bool ask_proxy(const std::string &to, manage::cmd cmd, uint8_t sub, const char *key,
               dump_reader *r, std::string *err)
{
    unique_fd fd;
    if (manage::open_exchange_socket(to.c_str(), "acc-status", &fd) != 0 ||
        !send_query(fd.get(), cmd, sub) ||
        (r->end == dump_reader::END_FENCE &&
         !send_query(fd.get(), manage::CMD_ACC, manage::ACC_GET_CFG))) {
        *err = "acc-proxy is not running (" + to + ": " + strerror(errno) + ")";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDumpWaitMs);
    char buf[65536];
    while (!r->done) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        int rc = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (rc < 0 && errno == EINTR) continue;
        ssize_t n = rc > 0 ? recv(fd.get(), buf, sizeof(buf), 0) : -1;
        if (n < 0) {
            *err = std::string("acc-proxy did not finish its ") + key + " dump";
            return false;
        }
        r->take(std::string_view(buf, static_cast<size_t>(n)));
    }
    return true;
}

// "ipset list NAME": its exit status and output, or -1 when it did not run.
int run_ipset_list(const std::string &name, std::string *out)
{
    const char *argv[] = {"ipset", "list", name.c_str(), nullptr};
    spawn_opts o;
    o.in = SPAWN_DISCARD;
    o.out = SPAWN_CAPTURE;
    o.err = SPAWN_DISCARD;
    o.output = out;
    o.output_max = 4u << 20;
    o.timeout_ms = 10000;
    int st = 0;
    return spawn_run(argv, o, &st) == SPAWN_OK ? st : -1;
}

int map_size(const std::vector<std::string> &lines)
{
    unsigned n = 0;
    for (const auto &l : lines)
        if (const char *p = strstr(l.c_str(), "map size : ["); p && sscanf(p, "map size : [%u]", &n) == 1)
            return static_cast<int>(n);
    return -1;
}

}  // namespace

std::vector<std::string> config_candidates(const std::string &exe)
{
    std::vector<std::string> out{CONFIG_RUN, CONFIG_ETC};
    size_t slash = exe.rfind('/');
    if (slash != std::string::npos) {
        std::string bin = exe.substr(0, slash);
        size_t up = bin.rfind('/');
        if (up != std::string::npos) {
            std::string mine = bin.substr(0, up) + "/etc/tavuro/acc-ctrl.json";
            if (mine != CONFIG_ETC) out.push_back(mine);
        }
    }
    return out;
}

void dump_reader::take(std::string_view datagram)
{
    if (done) return;
    if (end == END_STATUS && (datagram == manage::REPLY_OK || datagram == manage::REPLY_FAIL)) {
        done = true;
        return;
    }
    if (end == END_FENCE && datagram.substr(0, kCfgFirstLine.size()) == kCfgFirstLine) {
        done = true;
        return;
    }
    while (!datagram.empty()) {
        size_t nl = datagram.find('\n');
        std::string_view line = datagram.substr(0, nl);
        if (!line.empty()) lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        datagram.remove_prefix(nl + 1);
    }
    if (end == END_FIRST) done = true;
}

namespace {

// The text between "NAME : [" and the next "]" of a dump line.
bool dump_field(const std::string &line, const char *name, std::string *out)
{
    std::string tag = std::string(name) + " : [";
    size_t at = line.find(tag);
    if (at == std::string::npos) return false;
    at += tag.size();
    size_t end = line.find(']', at);
    if (end == std::string::npos) return false;
    *out = line.substr(at, end - at);
    return true;
}

json_object *dump_int(const std::string &text)
{
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    return end && end != text.c_str() && !*end ? json_object_new_int64(v) : nullptr;
}

}  // namespace

json_object *parse_cfg_dump(const std::vector<std::string> &lines)
{
    json_object *o = json_object_new_object();
    json_object *sets = json_object_new_object();
    std::string v;
    for (const std::string &l : lines) {
        if (dump_field(l, "ucFlowRule", &v)) put(o, "flowRule", dump_int(v));
        if (dump_field(l, "dns server", &v)) put(o, "node", jstr(v));
        if (dump_field(l, "dns port", &v)) put(o, "dnsPort", dump_int(v));
        for (const manage::set_key &k : manage::SET_KEYS) {
            // the dump names the field "ucIpWNetT" for the key "ipWNetT"
            std::string field = std::string("uc") + k.key;
            field[2] = static_cast<char>(field[2] - 'a' + 'A');
            if (dump_field(l, field.c_str(), &v)) put(sets, k.key, jstr(v));
        }
    }
    put(o, "sets", sets);
    return o;
}

json_object *parse_ports_dump(const std::vector<std::string> &lines)
{
    json_object *o = json_object_new_object();
    for (const std::string &l : lines) {
        const char *proto = l.find("] udp ports") != std::string::npos   ? "udp"
                            : l.find("] tcp ports") != std::string::npos ? "tcp"
                                                                         : nullptr;
        std::string size, list;
        if (!proto || !dump_field(l, "size", &size) || !dump_field(l, "ports list", &list)) continue;
        // "word:bits, ...": word i holds ports 32 i .. 32 i + 31, bit b port 32 i + b
        std::vector<uint32_t> ports;
        for (const char *p = list.c_str(); *p;) {
            unsigned word = 0;
            unsigned long bits = 0;
            int used = 0;
            if (sscanf(p, "%u:%lu%n", &word, &bits, &used) != 2 || word >= 65536 / 32) break;
            for (unsigned b = 0; b < 32; ++b)
                if (bits >> b & 1u) ports.push_back(word * 32 + b);
            p += used;
            while (*p == ',' || *p == ' ') ++p;
        }
        json_object *ranges = json_object_new_array();
        for (size_t i = 0; i < ports.size();) {
            size_t j = i;
            while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
            std::string r = std::to_string(ports[i]);
            if (j > i) r += "-" + std::to_string(ports[j]);
            json_object_array_add(ranges, jstr(r));
            i = j + 1;
        }
        json_object *one = json_object_new_object();
        put(one, "count", dump_int(size));
        put(one, "ports", ranges);
        put(o, proto, one);
    }
    return o;
}

json_object *parse_domains_dump(const std::vector<std::string> &lines)
{
    json_object *arr = json_object_new_array();
    for (const std::string &l : lines) {
        json_object *o = json_object_new_object();
        std::string domain, list, pollute, proto, ports;
        if (dump_field(l, "domain", &domain) && dump_field(l, "ucListType", &list) &&
            dump_field(l, "ucIsPollute", &pollute) && dump_field(l, "ucProto", &proto) &&
            dump_field(l, "port", &ports)) {
            put(o, "domain", jstr(domain));
            put(o, "list", jstr(list));
            put(o, "pollute", json_object_new_boolean(pollute != "0"));
            put(o, "proto", dump_int(proto));
            json_object *p = json_object_new_array();
            for (const char *c = ports.c_str(); *c;) {
                char *end = nullptr;
                long v = strtol(c, &end, 10);
                if (end == c) break;
                json_object_array_add(p, json_object_new_int64(v));
                c = *end == ',' ? end + 1 : end;
            }
            put(o, "ports", p);
        } else {
            put(o, "line", jstr(l));
        }
        json_object_array_add(arr, o);
    }
    return arr;
}

bool parse_flow_line(const std::string &line, flow *out)
{
    char src[16], dst[16];
    int sp = 0, dp = 0, mark = 0, a = 0, b = 0;
    long long oct = 0, pk = 0;
    unsigned long start = 0;
    if (sscanf(line.c_str(),
               "[tcp request] [%15[0-9.]:%d] <--> [%15[0-9.]:%d] ucTcpMark : [%d], zTcpReqFd : [%d], "
               "zTcpProxyFd : [%d], ulOctets : [%lld], ulPkgs : [%lld].",
               src, &sp, dst, &dp, &mark, &a, &b, &oct, &pk) == 9) {
        out->proto = "tcp";
    } else if (sscanf(line.c_str(),
                      "[udp four tuple] [%15[0-9.]:%d] <--> [%15[0-9.]:%d] zUdpReqFd : [%d], "
                      "zUdpRspFd : [%d], ucUdpMark : [%d], ulStartTime : [%lu], ulOctets : [%lld], "
                      "ulPkgs : [%lld].",
                      src, &sp, dst, &dp, &a, &b, &mark, &start, &oct, &pk) == 10) {
        out->proto = "udp";
    } else {
        return false;
    }
    out->src = std::string(src) + ":" + std::to_string(sp);
    out->dst = std::string(dst) + ":" + std::to_string(dp);
    out->mark = mark;
    out->octets = oct;
    out->pkgs = pk;
    return true;
}

const char *flow_verdict(const flow &f)
{
    if (f.proto == "tcp") {
        switch (f.mark) {
        case 10: return "node";
        case 0: case 1: case 2: case 4: return "connecting";
        case 9: return "pass";
        case 5: case 6: case 8: return "refused";
        default: return "unknown";
        }
    }
    switch (f.mark) {
    case 10: return "node";
    case 9: return "pass";
    case 11: return "router";
    case 12: return "refused";
    case 0: return "undecided";
    default: return "unknown";
    }
}

const char *state_name(int state)
{
    switch (state) {
    case 0: return "ACC_IDLE";
    case 1: return "ACC_START";
    case 2: return "ACC_CFG_FAILED";
    case 3: return "ACC_DIALING";
    case 4: return "ACC_DIAL_TIMEOUT";
    case 6: return "ACC_LINK_FAILED";
    case 8: return "ACC_SUCCESS";
    case 9: return "ACC_STOP";
    case 11: return "ACC_RECONNET";
    case 12: return "ACC_REDIALING";
    default: return "";
    }
}

std::vector<std::string> parse_ipset_members(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = text.find("Members:\n");
    if (at == std::string::npos) return out;
    std::string_view rest(text);
    rest.remove_prefix(at + 9);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty()) out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

int parse_args(int argc, char **argv, options *opts)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string *dst) {
            if (i + 1 >= argc) {
                fprintf(stderr, "acc-status: %s needs a value\n", a.c_str());
                return false;
            }
            *dst = argv[++i];
            return true;
        };
        if (a == "--json") {
            opts->json = true;
        } else if (a == "--config" || a == "-c") {
            if (!value(&opts->config)) return 2;
        } else if (a == "--api") {
            if (!value(&opts->api)) return 2;
        } else if (a == "--proxy-socket") {
            if (!value(&opts->proxy_socket)) return 2;
        } else if (a == "--help" || a == "-h") {
            printf("Usage: acc-status [--config FILE] [--api ADDR:PORT] [--proxy-socket PATH] [--json]\n"
                   "Shows the acceleration (acc-ctrl's local API), the flows in acc-proxy's tables\n"
                   "and the contents of the nine address sets. Without --config the first of\n"
                   "%s, %s and PREFIX/etc/tavuro/acc-ctrl.json\n"
                   "(beside this program's PREFIX/bin) that exists is read.\n",
                   CONFIG_RUN, CONFIG_ETC);
            return 1;
        } else if (a == "--version") {
            printf("acc-status %s\n", ACC_VERSION);
            return 1;
        } else {
            fprintf(stderr, "acc-status: unknown option %s (try --help)\n", a.c_str());
            return 2;
        }
    }
    return 0;
}

json_object *gather(const options &opts, bool *complete, std::string *error)
{
    *complete = true;
    std::string path = opts.config;
    if (path.empty()) {
        std::string tried;
        for (const std::string &c : config_candidates(opts.exe)) {
            if (access(c.c_str(), F_OK) == 0) {
                path = c;
                break;
            }
            tried += (tried.empty() ? "" : ", ") + c;
        }
        if (path.empty()) {
            *error = "cannot find acc-ctrl's configuration (tried " + tried + "; give --config FILE)";
            return nullptr;
        }
    }
    json_ptr cfg(json_object_from_file(path.c_str()));
    if (!cfg || !json_object_is_type(cfg.get(), json_type_object)) {
        *error = "cannot read acc-ctrl's configuration " + path;
        return nullptr;
    }
    json_object *report = json_object_new_object();
    put(report, "configFile", jstr(path));

    // the acceleration, from the local API
    std::string addr = get_s(cfg.get(), "httpd-svr");
    long long port = get_i(cfg.get(), "httpd-port", 0);
    if (!opts.api.empty()) {
        size_t colon = opts.api.rfind(':');
        addr = opts.api.substr(0, colon);
        port = colon == std::string::npos ? port : atoll(opts.api.c_str() + colon + 1);
    }
    json_object *api = json_object_new_object();
    put(report, "api", api);
    put(api, "address", jstr(addr + ":" + std::to_string(port)));
    long long user_id = -1;
    std::string saved;
    if (read_file(get_s(cfg.get(), "user-info"), &saved)) {
        json_ptr login(json_tokener_parse(saved.c_str()));
        user_id = get_i(login.get(), "userId");
    }
    std::string err;
    // with the saved user the reply names the device too
    const char *route = user_id >= 0 ? "/route/AccStatus" : "/route/AccInfo";
    std::string body = user_id >= 0 ? "{\"userId\":" + std::to_string(user_id) + "}" : "{}";
    json_ptr rsp(api_post(addr, static_cast<int>(port), route, body, &err));
    put(api, "reachable", json_object_new_boolean(rsp != nullptr));
    if (!rsp) {
        put(api, "error", jstr(err));
        *complete = false;
    } else {
        long long code = get_i(rsp.get(), "status");
        put(api, "status", json_object_new_int64(code));
        put(api, "loggedIn", json_object_new_boolean(code != 29));
        json_object *arr = get(rsp.get(), "accInfo");
        json_object *info = arr && json_object_is_type(arr, json_type_array) &&
                                    json_object_array_length(arr) > 0
                                ? json_object_array_get_idx(arr, 0)
                                : nullptr;
        long long state = info ? get_i(info, "accStatus", 0) : 0;
        put(api, "state", json_object_new_int64(state));
        put(api, "stateName", jstr(state_name(static_cast<int>(state))));
        if (info) put(api, "accInfo", json_object_get(info));
        if (long long w = get_i(rsp.get(), "warnCode", 0); w != 0) {
            put(api, "warnCode", json_object_new_int64(w));
            put(api, "warnMsg", jstr(get_s(rsp.get(), "warnMsg")));
        }
    }

    // the flows and configuration, from acc-proxy
    json_object *proxy = json_object_new_object();
    put(report, "proxy", proxy);
    bool up = true;
    json_object *flows = json_object_new_array();
    for (const auto &q : kQueries) {
        dump_reader r{q.end};
        if (!ask_proxy(opts.proxy_socket, q.cmd, q.sub, q.key, &r, &err)) {
            up = false;
            break;
        }
        const std::vector<std::string> &lines = r.lines;
        if (q.cmd == manage::CMD_QUERY &&
            (q.sub == manage::QUERY_TCP_REQ_MAP || q.sub == manage::QUERY_UDP_FOUR_TUPLE)) {
            for (const auto &l : lines) {
                flow f;
                if (!parse_flow_line(l, &f)) continue;
                json_object *o = json_object_new_object();
                put(o, "proto", jstr(f.proto));
                put(o, "src", jstr(f.src));
                put(o, "dst", jstr(f.dst));
                put(o, "mark", json_object_new_int(f.mark));
                put(o, "verdict", jstr(flow_verdict(f)));
                put(o, "octets", json_object_new_int64(f.octets));
                put(o, "pkgs", json_object_new_int64(f.pkgs));
                json_object_array_add(flows, o);
            }
        } else if (q.cmd == manage::CMD_QUERY) {
            // an empty map sends no line
            int n = map_size(lines);
            put(proxy, q.key, json_object_new_int(n < 0 ? 0 : n));
        } else if (q.cmd == manage::CMD_DOMAIN) {
            put(proxy, q.key, parse_domains_dump(lines));
        } else if (q.sub == manage::ACC_GET_PORTS) {
            put(proxy, q.key, parse_ports_dump(lines));
        } else {
            put(proxy, q.key, parse_cfg_dump(lines));
        }
    }
    put(proxy, "running", json_object_new_boolean(up));
    put(proxy, "flows", flows);
    if (!up) {
        put(proxy, "error", jstr(err));
        *complete = false;
    }

    // the nine sets
    json_object *sets = json_object_new_object();
    put(report, "sets", sets);
    bool ipsetd = get_i(cfg.get(), "ipset-enable", 0) > 0;
    put(sets, "holder", jstr(ipsetd ? "acc-ipsetd" : "kernel"));
    json_object *list = json_object_new_array();
    put(sets, "sets", list);
    json_object *names = get(cfg.get(), "routeList");
    for (const manage::set_key &k : manage::SET_KEYS) {
        const char *key = k.key;
        json_object *o = json_object_new_object();
        std::string name = get_s(names, key);
        put(o, "key", jstr(key));
        put(o, "name", jstr(name));
        if (!ipsetd && !name.empty()) {
            std::string text;
            int rc = run_ipset_list(name, &text);
            put(o, "exists", json_object_new_boolean(rc == 0));
            json_object *m = json_object_new_array();
            for (const auto &e : parse_ipset_members(text)) json_object_array_add(m, jstr(e));
            put(o, "members", m);
        }
        json_object_array_add(list, o);
    }
    if (ipsetd) put(sets, "note", jstr("acc-ipsetd answers only acc-ctrl and acc-proxy; not listed"));
    return report;
}

std::string render_text(json_object *r)
{
    std::string out;
    char line[512];
    auto add = [&](const char *fmt, auto... args) {
        snprintf(line, sizeof(line), fmt, args...);
        out += line;
    };
    json_object *api = get(r, "api");
    if (!get(api, "reachable") || !json_object_get_boolean(get(api, "reachable"))) {
        add("acceleration  unknown: %s\n", get_s(api, "error").c_str());
    } else if (get_i(api, "status") == 29) {
        add("acceleration  acc-ctrl at %s is not logged in\n", get_s(api, "address").c_str());
    } else {
        long long st = get_i(api, "state", 0);
        add("acceleration  %s (%lld)\n", get_s(api, "stateName").c_str(), st);
        if (json_object *i = get(api, "accInfo")) {
            add("  game        %lld \"%s\", area %lld \"%s\", server %lld\n", get_i(i, "gameId"),
                get_s(i, "gameName").c_str(), get_i(i, "gameArea"), get_s(i, "gameAreaName").c_str(),
                get_i(i, "serverid"));
            if (json_object *d = get(i, "devs"))
                add("  device      %s %s, type %lld\n", get_s(d, "devIpv4").c_str(),
                    get_s(d, "devMac").c_str(), get_i(d, "devType"));
            // the node's address is what acc-ctrl configured acc-proxy with
            std::string node = get_s(get(get(r, "proxy"), "config"), "node");
            if (node.empty() || node == "0.0.0.0") node = "?";
            add("  node        %s, delay %lld ms, loss %lld %%, stability %lld, accelerated %lld s\n",
                node.c_str(), get_i(i, "delay"), get_i(i, "pkgLoss"), get_i(i, "stability"),
                get_i(i, "accTime"));
        }
        if (get(api, "warnCode"))
            add("  refused     %lld \"%s\"\n", get_i(api, "warnCode"), get_s(api, "warnMsg").c_str());
    }
    json_object *proxy = get(r, "proxy");
    if (!json_object_get_boolean(get(proxy, "running"))) {
        add("acc-proxy     %s\n", get_s(proxy, "error").c_str());
    } else {
        out += "acc-proxy     running\n";
        json_object *cfg = get(proxy, "config");
        std::string node = get_s(cfg, "node");
        if (node.empty() || node == "0.0.0.0")
            out += "  session     none configured\n";
        else
            add("  session     node %s, DNS port %lld, flow rule %lld\n", node.c_str(),
                get_i(cfg, "dnsPort"), get_i(cfg, "flowRule"));
        json_object *ports = get(proxy, "ports");
        for (const char *proto : {"udp", "tcp"}) {
            json_object *list = get(get(ports, proto), "ports");
            std::string text;
            for (size_t k = 0; list && k < json_object_array_length(list); ++k)
                text += std::string(k ? " " : "") +
                        json_object_get_string(json_object_array_get_idx(list, k));
            add("  %s ports   %s\n", proto, text.empty() ? "none" : text.c_str());
        }
        json_object *domains = get(proxy, "domains");
        size_t nd = domains ? json_object_array_length(domains) : 0;
        for (size_t k = 0; k < nd; ++k) {
            json_object *d = json_object_array_get_idx(domains, k);
            if (get(d, "line")) {
                add("  %-10s  %s\n", k ? "" : "domains", get_s(d, "line").c_str());
                continue;
            }
            std::string p;
            json_object *pa = get(d, "ports");
            for (size_t j = 0; pa && j < json_object_array_length(pa); ++j)
                p += std::string(j ? "," : "") + json_object_get_string(json_object_array_get_idx(pa, j));
            add("  %-10s  %s %s%s%s%s\n", k ? "" : "domains", get_s(d, "domain").c_str(),
                get_s(d, "list").c_str(), json_object_get_boolean(get(d, "pollute")) ? ", polluted" : "",
                p.empty() ? "" : ", ports ", p.c_str());
        }
        json_object *f = get(proxy, "flows");
        size_t n = json_object_array_length(f);
        int counts[3] = {0, 0, 0};
        for (size_t k = 0; k < n; ++k) {
            std::string v = get_s(json_object_array_get_idx(f, k), "verdict");
            ++counts[v == "node" || v == "connecting" ? 0 : v == "refused" ? 2 : 1];
        }
        add("flows         %zu: %d through the node, %d passed, %d refused\n", n, counts[0], counts[1],
            counts[2]);
        for (size_t k = 0; k < n; ++k) {
            json_object *o = json_object_array_get_idx(f, k);
            add("  %s %-21s -> %-21s %-10s %lld bytes, %lld packets\n", get_s(o, "proto").c_str(),
                get_s(o, "src").c_str(), get_s(o, "dst").c_str(), get_s(o, "verdict").c_str(),
                get_i(o, "octets", 0), get_i(o, "pkgs", 0));
        }
    }
    json_object *sets = get(r, "sets");
    add("sets          in %s\n", get_s(sets, "holder").c_str());
    if (json_object *note = get(sets, "note")) add("  %s\n", json_object_get_string(note));
    json_object *list = get(sets, "sets");
    for (size_t k = 0; list && k < json_object_array_length(list); ++k) {
        json_object *o = json_object_array_get_idx(list, k);
        json_object *m = get(o, "members");
        if (!m) continue;
        std::string members;
        for (size_t j = 0; j < json_object_array_length(m); ++j)
            members += std::string(j ? " " : "") + json_object_get_string(json_object_array_get_idx(m, j));
        bool exists = json_object_get_boolean(get(o, "exists"));
        add("  %-8s %-20s ", get_s(o, "key").c_str(), get_s(o, "name").c_str());
        out += !exists ? "(absent)" : members.empty() ? "(empty)" : members;
        out += "\n";
    }
    return out;
}

}  // namespace status
