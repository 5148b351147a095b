#include "tools/status.h"

#include "common/c_owner.h"
#include "common/spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace status {

namespace {

constexpr int kApiTimeoutSec = 10;
constexpr int kQuietMs = 300;  // a dump has ended after this long without a datagram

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

// The management queries this tool sends, and where their lines go.
const struct {
    int cmd, sub;
    const char *key;
} kQueries[] = {
    {3, 1, "config"}, {3, 5, "ports"}, {5, 1, "domains"},
    {4, 3, "tcp"},    {4, 1, "udp"},   {4, 4, "tcpRspMap"}, {4, 2, "udpRspMap"},
};

class manage_client {
public:
    bool open(std::string *err)
    {
        fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "/tmp/acc-status.%ld", static_cast<long>(getpid()));
        path_ = sa.sun_path;
        unlink(path_.c_str());
        if (!fd_ || bind(fd_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
            *err = std::string("cannot bind ") + path_ + ": " + strerror(errno);
            path_.clear();
            return false;
        }
        return true;
    }
    ~manage_client()
    {
        if (!path_.empty()) unlink(path_.c_str());
    }

    // Every datagram answered to one message, until a quiet spell.
    bool ask(const std::string &to, int cmd, int sub, std::vector<std::string> *out, std::string *err)
    {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", to.c_str());
        std::string msg = "{\"Cmd\":" + std::to_string(cmd) + ",\"Subcmd\":" + std::to_string(sub) + "}";
        if (sendto(fd_.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
            *err = "acc-proxy is not running (" + to + ": " + strerror(errno) + ")";
            return false;
        }
        pollfd p{fd_.get(), POLLIN, 0};
        char buf[65536];
        while (poll(&p, 1, kQuietMs) > 0) {
            ssize_t n = recv(fd_.get(), buf, sizeof(buf), 0);
            if (n <= 0) break;
            std::string_view text(buf, static_cast<size_t>(n));
            while (!text.empty()) {
                size_t nl = text.find('\n');
                std::string_view line = text.substr(0, nl);
                if (!line.empty()) out->emplace_back(line);
                if (nl == std::string_view::npos) break;
                text.remove_prefix(nl + 1);
            }
        }
        return true;
    }

private:
    unique_fd fd_;
    std::string path_;
};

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

// The nine sets, in the order of the management message.
const char *const kSetKeys[] = {"ipWNetT", "ipGNetT", "ipBNetT", "ipWNetU", "ipGNetU",
                                "ipBNetU", "ipWNetP", "ipGNetP", "ipBNetP"};

int map_size(const std::vector<std::string> &lines)
{
    unsigned n = 0;
    for (const auto &l : lines)
        if (const char *p = strstr(l.c_str(), "map size : ["); p && sscanf(p, "map size : [%u]", &n) == 1)
            return static_cast<int>(n);
    return -1;
}

}  // namespace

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
                   "and the contents of the nine address sets.\n");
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
    json_ptr cfg(json_object_from_file(opts.config.c_str()));
    if (!cfg || !json_object_is_type(cfg.get(), json_type_object)) {
        *error = "cannot read acc-ctrl's configuration " + opts.config;
        return nullptr;
    }
    json_object *report = json_object_new_object();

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
    manage_client mc;
    bool up = mc.open(&err);
    json_object *flows = json_object_new_array();
    for (const auto &q : kQueries) {
        if (!up) break;
        std::vector<std::string> lines;
        if (!mc.ask(opts.proxy_socket, q.cmd, q.sub, &lines, &err)) {
            up = false;
            break;
        }
        if (q.cmd == 4 && (q.sub == 3 || q.sub == 1)) {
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
        } else if (q.cmd == 4) {
            put(proxy, q.key, json_object_new_int(map_size(lines)));
        } else {
            json_object *arr = json_object_new_array();
            for (const auto &l : lines)
                if (!(q.cmd == 5 && (l == "0" || l == "1"))) json_object_array_add(arr, jstr(l));
            put(proxy, q.key, arr);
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
    for (const char *key : kSetKeys) {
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
            add("  node        delay %lld ms, loss %lld %%, stability %lld, accelerated %lld s\n",
                get_i(i, "delay"), get_i(i, "pkgLoss"), get_i(i, "stability"), get_i(i, "accTime"));
        }
        if (get(api, "warnCode"))
            add("  refused     %lld \"%s\"\n", get_i(api, "warnCode"), get_s(api, "warnMsg").c_str());
    }
    json_object *proxy = get(r, "proxy");
    if (!json_object_get_boolean(get(proxy, "running"))) {
        add("acc-proxy     %s\n", get_s(proxy, "error").c_str());
    } else {
        add("%s", "acc-proxy     running\n");
        for (const char *key : {"config", "ports", "domains"}) {
            json_object *a = get(proxy, key);
            for (size_t k = 0; a && k < json_object_array_length(a); ++k)
                add("  %-10s  %s\n", k ? "" : key, json_object_get_string(json_object_array_get_idx(a, k)));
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
