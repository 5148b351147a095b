// Event loop of the node simulator: listeners, the TCP handshake and
// relay (read into the other side's output buffer), the UDP relay with one
// outgoing socket per client source (datagrams taken and sent in batches),
// echo, DNS, scheduled replies and the JSON-lines record.
#include "sim/node_sim.h"

#include "common/c_owner.h"

#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr size_t UDP_BUF = 65536;
// Datagrams the relay takes or sends in one system call each way.
constexpr unsigned UDP_BATCH = 32;
constexpr unsigned UDP_BATCHES_PER_EVENT = 2; // as many per event as one by one before
constexpr size_t RELAY_READ = 256 * 1024;
constexpr int SOCK_BUF = 4 << 20;
constexpr int MAX_EVENTS = 256;
constexpr size_t HANDSHAKE_MAX = 1024; // more unparsed handshake bytes: bad client
constexpr uint64_t SWEEP_MS = 1000;

enum fd_kind : uint8_t {
    FD_LISTEN,
    FD_RELAY,
    FD_ECHO,
    FD_DNS,
    FD_UDP_OUT,
    FD_CLIENT,
    FD_REMOTE,
    FD_SIGNAL,
};

// epoll_data.ptr of every registered descriptor.
struct fd_tag {
    fd_kind kind;
    void *obj;
};

enum conn_phase : uint8_t {
    PH_METHOD,
    PH_AUTH,
    PH_CONNECT,
    PH_CONNECTING, // outgoing connect to the destination in progress
    PH_RELAY,
    PH_MASTER,
    PH_CLOSING, // waiting for queued bytes, then closed
};

enum side : uint8_t { SIDE_CLIENT = 0, SIDE_REMOTE = 1 };

// One accepted TCP connection. Freed only at the end of a loop pass
// (dead set), so events of the same batch never see freed memory.
struct tcp_conn {
    uint64_t id = 0;
    int fd[2] = {-1, -1};
    fd_tag tag[2];
    uint32_t armed[2] = {0, 0}; // events registered, per side
    bool registered[2] = {false, false};
    std::string peer, dst;
    sockaddr_in dst_addr{};
    conn_phase phase = PH_METHOD;
    std::string in;      // handshake or master-link bytes not yet parsed
    std::string out[2];  // bytes waiting to be written to side s
    bool eof[2] = {false, false};          // side s sent its end
    bool shut[2] = {false, false};         // we shut side s for writing
    unsigned pending_timers = 0;           // scheduled writes not yet made
    bool dead = false;
    const char *reason = "eof";
};

// One client source of the UDP relay and its outgoing socket.
struct udp_src {
    int fd = -1;
    fd_tag tag;
    sockaddr_in client{};
    uint64_t last_ms = 0;
    std::unordered_set<uint64_t> flows; // destinations seen (ip << 16 | port)
};

struct scheduled {
    enum kind_t : uint8_t { TCP_WRITE, UDP_SEND, CONN_CLOSE } kind;
    uint64_t conn_id = 0;
    int fd = -1;          // UDP: a listener, or -1 with src_key
    uint64_t src_key = 0; // UDP via an outgoing socket
    sockaddr_in to{};
    std::string bytes;
};

struct node_ctx {
    node_config cfg;
    std::string cfg_file;
    int argc = 0;
    char **argv = nullptr;
    dns_zone zone;
    int ep = -1;
    int rec_fd = -1;
    int listen_fd = -1, relay_fd = -1, echo_fd = -1, dns_fd = -1, sig_fd = -1;
    fd_tag listen_tag{FD_LISTEN, nullptr}, relay_tag{FD_RELAY, nullptr},
        echo_tag{FD_ECHO, nullptr}, dns_tag{FD_DNS, nullptr}, sig_tag{FD_SIGNAL, nullptr};
    uint32_t addr_net = 0;
    uint32_t pw_number = 0;
    uint64_t next_id = 1;
    std::unordered_map<uint64_t, tcp_conn *> conns;
    std::vector<tcp_conn *> dead;
    std::unordered_map<uint64_t, udp_src *> srcs;
    std::unordered_map<int, udp_src *> srcs_by_fd;
    std::unordered_set<uint64_t> echo_peers;
    std::multimap<uint64_t, scheduled> timers;
    std::mt19937 rng;
    uint64_t next_sweep = 0;
    bool stop = false;
    uint8_t buf[UDP_BUF];
    uint8_t out_buf[UDP_BUF];
    // The relay's batches: datagrams in, and what goes out of them.
    uint8_t batch_buf[UDP_BATCH][UDP_BUF];
    mmsghdr in_msgs[UDP_BATCH];
    iovec in_iov[UDP_BATCH];
    sockaddr_in in_from[UDP_BATCH];
    mmsghdr out_msgs[UDP_BATCH];
    iovec out_iov[UDP_BATCH];
    sockaddr_in out_to[UDP_BATCH];
    int out_fd[UDP_BATCH];
};

uint64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t wall_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::string addr_text(uint32_t ip_net, uint16_t port_net)
{
    char b[INET_ADDRSTRLEN];
    in_addr a{ip_net};
    inet_ntop(AF_INET, &a, b, sizeof b);
    return std::string(b) + ":" + std::to_string(ntohs(port_net));
}

std::string addr_text(const sockaddr_in &sa)
{
    return addr_text(sa.sin_addr.s_addr, sa.sin_port);
}

uint64_t addr_key(uint32_t ip_net, uint16_t port_net)
{
    return static_cast<uint64_t>(ip_net) << 16 | port_net;
}

// ---- record ----

// Adds "event" and "time_ms" and appends one line; takes obj.
void record(node_ctx *n, const char *event, json_object *obj)
{
    json_ptr o(obj ? obj : json_object_new_object());
    if (n->rec_fd < 0 || !o) return;
    json_object_object_add(o.get(), "event", json_object_new_string(event));
    json_object_object_add(o.get(), "time_ms", json_object_new_int64(static_cast<int64_t>(wall_ms())));
    std::string line = json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN);
    line.push_back('\n');
    // O_APPEND: a reader never sees two lines interleaved.
    if (write(n->rec_fd, line.data(), line.size()) < 0)
        fprintf(stderr, "acc-node-sim: record write failed: %s\n", strerror(errno));
}

json_object *peer_obj(const std::string &peer)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "peer", json_object_new_string(peer.c_str()));
    return o;
}

void record_bad(node_ctx *n, const std::string &peer, const char *service, const char *why)
{
    json_object *o = peer_obj(peer);
    json_object_object_add(o, "service", json_object_new_string(service));
    json_object_object_add(o, "why", json_object_new_string(why));
    record(n, "bad", o);
}

// ---- descriptors ----

uint8_t ep_set(node_ctx *n, int fd, fd_tag *tag, uint32_t events, bool *registered)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    int op = *registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(n->ep, op, fd, &ev) != 0) return NODE_ERR;
    *registered = true;
    return NODE_OK;
}

uint8_t ep_add(node_ctx *n, int fd, fd_tag *tag)
{
    bool reg = false;
    return ep_set(n, fd, tag, EPOLLIN, &reg);
}

int bind_socket(const node_ctx *n, int type, uint16_t port, std::string *err)
{
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    // Only the fixed listeners share their address: two UDP sockets that
    // both allow it may be handed one ephemeral port, and then one gets
    // the other's replies.
    int one = 1;
    if (port != 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (type == SOCK_DGRAM) {
        // Root may exceed rmem_max; otherwise the plain option caps it.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &SOCK_BUF, sizeof SOCK_BUF) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCK_BUF, sizeof SOCK_BUF);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &SOCK_BUF, sizeof SOCK_BUF) != 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SOCK_BUF, sizeof SOCK_BUF);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = n->addr_net;
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        *err = "bind " + addr_text(sa) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    if (type == SOCK_STREAM && listen(fd, 4096) != 0) {
        *err = std::string("listen: ") + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t bound_port(int fd)
{
    sockaddr_in sa{};
    socklen_t l = sizeof sa;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &l) != 0) return 0;
    return ntohs(sa.sin_port);
}

bool lose(node_ctx *n)
{
    if (n->cfg.loss_percent == 0) return false;
    if (n->cfg.loss_percent >= 100) return true;
    return std::uniform_int_distribution<uint32_t>(0, 99)(n->rng) < n->cfg.loss_percent;
}

// ---- TCP ----

void conn_kill(node_ctx *n, tcp_conn *c, const char *reason)
{
    if (c->dead) return;
    c->dead = true;
    c->reason = reason;
    for (int s = 0; s < 2; ++s) {
        if (c->fd[s] >= 0) {
            close(c->fd[s]); // also leaves the epoll set
            c->fd[s] = -1;
        }
    }
    json_object *o = peer_obj(c->peer);
    json_object_object_add(o, "reason", json_object_new_string(reason));
    if (!c->dst.empty()) json_object_object_add(o, "dst", json_object_new_string(c->dst.c_str()));
    record(n, "close", o);
    n->conns.erase(c->id);
    n->dead.push_back(c);
}

// Recomputes what each side waits for. Reading a side pauses while its
// bytes wait for the other side; a side is watched for output while bytes
// wait for it.
void conn_arm(node_ctx *n, tcp_conn *c)
{
    if (c->dead) return;
    const bool silent = n->cfg.silent;
    for (int s = 0; s < 2; ++s) {
        if (c->fd[s] < 0) continue;
        const int o = 1 - s;
        uint32_t ev = 0;
        switch (c->phase) {
        case PH_METHOD:
        case PH_AUTH:
        case PH_CONNECT:
        case PH_MASTER:
            if (s == SIDE_CLIENT) ev |= EPOLLIN;
            break;
        case PH_CONNECTING:
            if (s == SIDE_REMOTE) ev |= EPOLLOUT;
            break;
        case PH_RELAY:
            if (!silent && !c->eof[s] && c->out[o].empty()) ev |= EPOLLIN;
            break;
        case PH_CLOSING:
            break;
        }
        if (!c->out[s].empty()) ev |= EPOLLOUT;
        // EPOLLRDHUP is not asked for; hang-ups come with EPOLLIN/EPOLLERR.
        if (!c->registered[s] || c->armed[s] != ev) {
            if (ep_set(n, c->fd[s], &c->tag[s], ev, &c->registered[s]) != NODE_OK) {
                conn_kill(n, c, "error");
                return;
            }
            c->armed[s] = ev;
        }
    }
}

// Writes out[s] to side s.
// Returns false when the connection died.
bool conn_flush(node_ctx *n, tcp_conn *c, int s)
{
    if (c->dead || c->fd[s] < 0) return !c->dead;
    while (!c->out[s].empty()) {
        ssize_t w = send(c->fd[s], c->out[s].data(), c->out[s].size(), MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EAGAIN || errno == EINTR) return true;
            conn_kill(n, c, "error");
            return false;
        }
        c->out[s].erase(0, static_cast<size_t>(w));
    }
    const int o = 1 - s;
    if (c->phase == PH_RELAY) {
        // The other side has ended and all its bytes are out: pass the end on.
        if (c->eof[o] && !c->shut[s]) {
            shutdown(c->fd[s], SHUT_WR);
            c->shut[s] = true;
        }
        if (c->shut[SIDE_CLIENT] && c->shut[SIDE_REMOTE]) {
            conn_kill(n, c, "eof");
            return false;
        }
    }
    if (c->phase == PH_CLOSING && c->out[SIDE_CLIENT].empty() && c->pending_timers == 0) {
        conn_kill(n, c, c->reason);
        return false;
    }
    return true;
}

// Sends a handshake reply to the client now or after "delay-ms".
void conn_reply(node_ctx *n, tcp_conn *c, const std::string &bytes)
{
    if (bytes.empty() || n->cfg.silent) return;
    if (n->cfg.delay_ms == 0) {
        c->out[SIDE_CLIENT] += bytes;
        if (conn_flush(n, c, SIDE_CLIENT)) conn_arm(n, c);
        return;
    }
    scheduled t{scheduled::TCP_WRITE};
    t.conn_id = c->id;
    t.bytes = bytes;
    ++c->pending_timers;
    n->timers.emplace(now_ms() + n->cfg.delay_ms, std::move(t));
}

// Sends the reply (if any) and closes once it is out.
void conn_refuse(node_ctx *n, tcp_conn *c, const std::string &bytes, const char *reason)
{
    c->phase = PH_CLOSING;
    c->reason = reason;
    conn_reply(n, c, bytes);
    if (c->dead) return;
    if (conn_flush(n, c, SIDE_CLIENT)) conn_arm(n, c);
}

void conn_start_relay(node_ctx *n, tcp_conn *c)
{
    c->phase = PH_RELAY;
    // Bytes the client sent behind its CONNECT go first.
    c->out[SIDE_REMOTE] += c->in;
    c->in.clear();
    int one = 1;
    setsockopt(c->fd[SIDE_REMOTE], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (conn_flush(n, c, SIDE_REMOTE)) conn_arm(n, c);
}

void conn_begin_connect(node_ctx *n, tcp_conn *c)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        conn_refuse(n, c, std::string("\x05\x01", 2), "error");
        return;
    }
    c->fd[SIDE_REMOTE] = fd;
    int r = connect(fd, reinterpret_cast<sockaddr *>(&c->dst_addr), sizeof c->dst_addr);
    if (r != 0 && errno != EINPROGRESS) {
        json_object *o = peer_obj(c->peer);
        json_object_object_add(o, "dst", json_object_new_string(c->dst.c_str()));
        json_object_object_add(o, "errno", json_object_new_int(errno));
        record(n, "connect-failed", o);
        conn_refuse(n, c, std::string("\x05\x05", 2), "refused");
        return;
    }
    c->phase = PH_CONNECTING;
    conn_arm(n, c);
}

// Parses as many handshake or master-link messages as the buffer holds.
void conn_parse(node_ctx *n, tcp_conn *c)
{
    auto u8 = [&](size_t i) { return static_cast<uint8_t>(c->in[i]); };
    while (!c->dead) {
        switch (c->phase) {
        case PH_METHOD: {
            if (c->in.size() < 2) return;
            if (u8(0) != NODE_SOCKS_VER) {
                record_bad(n, c->peer, "tcp", "method selection version");
                conn_refuse(n, c, "", "bad");
                return;
            }
            size_t need = 2 + u8(1);
            if (c->in.size() < need) return;
            json_object *o = peer_obj(c->peer);
            json_object *m = json_object_new_array();
            for (size_t i = 2; i < need; ++i) json_object_array_add(m, json_object_new_int(u8(i)));
            json_object_object_add(o, "methods", m);
            record(n, "method", o);
            c->in.erase(0, need);
            const std::string &rep = n->cfg.method_reply;
            if (rep.size() == 2 && static_cast<uint8_t>(rep[1]) == 0xff) {
                conn_refuse(n, c, rep, "refused");
                return;
            }
            // A "no authentication" answer skips straight to the CONNECT.
            c->phase = (rep.size() == 2 && rep[1] == 0) ? PH_CONNECT : PH_AUTH;
            conn_reply(n, c, rep);
            break;
        }
        case PH_AUTH: {
            if (c->in.size() < 2) return;
            if (u8(0) != NODE_AUTH_VER) {
                record_bad(n, c->peer, "tcp", "auth version");
                conn_refuse(n, c, std::string("\x05\x01", 2), "bad");
                return;
            }
            size_t ulen = u8(1);
            if (c->in.size() < 3 + ulen) return;
            size_t plen = u8(2 + ulen);
            size_t need = 3 + ulen + plen;
            if (c->in.size() < need) return;
            bool redial = false;
            if (c->in.size() > need && u8(need) == NODE_REDIAL_SUFFIX[0]) {
                if (c->in.size() < need + 2) return;
                if (u8(need + 1) != NODE_REDIAL_SUFFIX[1]) {
                    record_bad(n, c->peer, "tcp", "auth suffix");
                    conn_refuse(n, c, std::string("\x05\x01", 2), "bad");
                    return;
                }
                redial = true;
                need += 2;
            }
            std::string user = c->in.substr(2, ulen);
            std::string pass = c->in.substr(3 + ulen, plen);
            c->in.erase(0, need);
            bool ok = user == n->cfg.user && pass == n->cfg.password;
            json_object *o = peer_obj(c->peer);
            json_object_object_add(o, "user", json_object_new_string(user.c_str()));
            json_object_object_add(o, "ok", json_object_new_boolean(ok));
            json_object_object_add(o, "redial", json_object_new_boolean(redial));
            record(n, "auth", o);
            if (!ok) {
                conn_refuse(n, c, std::string("\x05\x01", 2), "auth");
                return;
            }
            c->phase = PH_CONNECT;
            conn_reply(n, c, n->cfg.auth_reply);
            break;
        }
        case PH_CONNECT: {
            if (c->in.size() < 4) return;
            if (u8(0) != NODE_SOCKS_VER || u8(1) != NODE_CMD_CONNECT) {
                record_bad(n, c->peer, "tcp", "connect command");
                conn_refuse(n, c, std::string("\x05\x07", 2), "bad");
                return;
            }
            if (u8(3) != NODE_ATYP_V4) {
                record_bad(n, c->peer, "tcp", "address type");
                conn_refuse(n, c, std::string("\x05\x08", 2), "bad");
                return;
            }
            if (c->in.size() < NODE_CONNECT_REQ_LEN) return;
            c->dst_addr.sin_family = AF_INET;
            memcpy(&c->dst_addr.sin_addr.s_addr, c->in.data() + 4, 4);
            memcpy(&c->dst_addr.sin_port, c->in.data() + 8, 2);
            c->in.erase(0, NODE_CONNECT_REQ_LEN);
            c->dst = addr_text(c->dst_addr);
            bool master = c->dst_addr.sin_addr.s_addr == 0 &&
                          c->dst_addr.sin_port == htons(NODE_MASTER_PORT);
            json_object *o = peer_obj(c->peer);
            json_object_object_add(o, "dst", json_object_new_string(c->dst.c_str()));
            json_object_object_add(o, "master", json_object_new_boolean(master));
            record(n, "connect", o);
            if (master) {
                c->phase = PH_MASTER;
                conn_reply(n, c, n->cfg.connect_reply);
                break;
            }
            conn_begin_connect(n, c);
            return; // further client bytes wait for the relay
        }
        case PH_MASTER: {
            while (c->in.size() >= 2) {
                if (u8(0) == NODE_HEARTBEAT[0] && u8(1) == NODE_HEARTBEAT[1]) {
                    record(n, "heartbeat", peer_obj(c->peer));
                    c->in.erase(0, 2);
                    conn_reply(n, c, n->cfg.heartbeat_reply);
                    if (c->dead) return;
                } else {
                    c->in.erase(0, 1); // anything else on a master link is ignored
                }
            }
            return;
        }
        default:
            return;
        }
    }
}

void on_accept(node_ctx *n)
{
    for (int i = 0; i < 64; ++i) {
        sockaddr_in sa{};
        socklen_t l = sizeof sa;
        int fd = accept4(n->listen_fd, reinterpret_cast<sockaddr *>(&sa), &l,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
                fprintf(stderr, "acc-node-sim: accept: %s\n", strerror(errno));
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto *c = new tcp_conn;
        c->id = n->next_id++;
        c->fd[SIDE_CLIENT] = fd;
        c->tag[SIDE_CLIENT] = {FD_CLIENT, c};
        c->tag[SIDE_REMOTE] = {FD_REMOTE, c};
        c->peer = addr_text(sa);
        n->conns[c->id] = c;
        if (n->cfg.close_after) {
            scheduled t{scheduled::CONN_CLOSE};
            t.conn_id = c->id;
            n->timers.emplace(now_ms() + uint64_t{n->cfg.close_after} * 1000, std::move(t));
        }
        conn_arm(n, c);
    }
}

void on_conn_event(node_ctx *n, tcp_conn *c, int s, uint32_t ev)
{
    if (c->dead) return;
    if (c->phase == PH_CONNECTING && s == SIDE_REMOTE) {
        int err = 0;
        socklen_t l = sizeof err;
        getsockopt(c->fd[s], SOL_SOCKET, SO_ERROR, &err, &l);
        if (err == 0 && !(ev & (EPOLLERR | EPOLLHUP))) {
            json_object *o = peer_obj(c->peer);
            json_object_object_add(o, "dst", json_object_new_string(c->dst.c_str()));
            record(n, "connected", o);
            conn_reply(n, c, n->cfg.connect_reply);
            if (!c->dead) conn_start_relay(n, c);
        } else {
            json_object *o = peer_obj(c->peer);
            json_object_object_add(o, "dst", json_object_new_string(c->dst.c_str()));
            json_object_object_add(o, "errno", json_object_new_int(err));
            record(n, "connect-failed", o);
            close(c->fd[SIDE_REMOTE]);
            c->fd[SIDE_REMOTE] = -1;
            c->registered[SIDE_REMOTE] = false;
            conn_refuse(n, c, std::string("\x05\x05", 2), "refused");
        }
        return;
    }
    if (ev & EPOLLOUT) {
        if (!conn_flush(n, c, s)) return;
    }
    if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (c->phase == PH_RELAY) {
            if (!c->eof[s] && c->out[1 - s].empty()) {
                // A copy beats a splice through a pipe for a game's small
                // messages, and a large read keeps bulk cheap.
                static char buf[RELAY_READ];
                ssize_t r = recv(c->fd[s], buf, sizeof buf, 0);
                if (r > 0) {
                    c->out[1 - s].assign(buf, static_cast<size_t>(r));
                } else if (r == 0) {
                    c->eof[s] = true;
                } else if (errno != EAGAIN && errno != EINTR) {
                    conn_kill(n, c, "error");
                    return;
                }
                if (!conn_flush(n, c, 1 - s)) return;
            } else if (ev & EPOLLERR) {
                conn_kill(n, c, "error");
                return;
            }
        } else if (s == SIDE_CLIENT) {
            char b[2048];
            ssize_t r = recv(c->fd[s], b, sizeof b, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                conn_kill(n, c, r == 0 ? "eof" : "error");
                return;
            }
            if (r > 0 && c->phase != PH_CLOSING) {
                c->in.append(b, static_cast<size_t>(r));
                if (c->in.size() > HANDSHAKE_MAX && c->phase != PH_MASTER) {
                    record_bad(n, c->peer, "tcp", "handshake too long");
                    conn_kill(n, c, "bad");
                    return;
                }
                if (!n->cfg.silent || c->phase == PH_MASTER) conn_parse(n, c);
                else c->in.clear(); // a silent node swallows what it hears
            }
        }
    }
    conn_arm(n, c);
}

// ---- UDP ----

void udp_send(int fd, const sockaddr_in &to, const uint8_t *data, size_t len)
{
    if (sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0 &&
        errno != EAGAIN)
        fprintf(stderr, "acc-node-sim: sendto %s: %s\n", addr_text(to).c_str(), strerror(errno));
}

// Sends now, or after "delay-ms" (src_key names an outgoing socket that
// may be gone by then).
void udp_out(node_ctx *n, int fd, uint64_t src_key, const sockaddr_in &to, const uint8_t *data,
             size_t len, uint32_t extra_ms = 0)
{
    const uint32_t wait_ms = n->cfg.delay_ms + extra_ms;
    if (wait_ms == 0) {
        udp_send(fd, to, data, len);
        return;
    }
    scheduled t{scheduled::UDP_SEND};
    t.fd = src_key ? -1 : fd;
    t.src_key = src_key;
    t.to = to;
    t.bytes.assign(reinterpret_cast<const char *>(data), len);
    n->timers.emplace(now_ms() + wait_ms, std::move(t));
}

void src_free(node_ctx *n, udp_src *u)
{
    n->srcs_by_fd.erase(u->fd);
    n->srcs.erase(addr_key(u->client.sin_addr.s_addr, u->client.sin_port));
    close(u->fd);
    delete u;
}

udp_src *src_get(node_ctx *n, const sockaddr_in &client)
{
    uint64_t key = addr_key(client.sin_addr.s_addr, client.sin_port);
    auto it = n->srcs.find(key);
    if (it != n->srcs.end()) return it->second;
    std::string err;
    int fd = bind_socket(n, SOCK_DGRAM, 0, &err);
    if (fd < 0) {
        fprintf(stderr, "acc-node-sim: relay socket: %s\n", err.c_str());
        return nullptr;
    }
    auto *u = new udp_src;
    u->fd = fd;
    u->tag = {FD_UDP_OUT, u};
    u->client = client;
    if (ep_add(n, fd, &u->tag) != NODE_OK) {
        close(fd);
        delete u;
        return nullptr;
    }
    n->srcs[key] = u;
    n->srcs_by_fd[fd] = u;
    return u;
}

// Takes up to UDP_BATCH datagrams from fd into the batch buffers, each at
// offset `at`. Returns how many.
unsigned batch_recv(node_ctx *n, int fd, size_t at)
{
    for (unsigned i = 0; i < UDP_BATCH; ++i) {
        n->in_iov[i] = {n->batch_buf[i] + at, UDP_BUF - at};
        n->in_msgs[i] = {};
        n->in_msgs[i].msg_hdr.msg_name = &n->in_from[i];
        n->in_msgs[i].msg_hdr.msg_namelen = sizeof n->in_from[i];
        n->in_msgs[i].msg_hdr.msg_iov = &n->in_iov[i];
        n->in_msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int k = recvmmsg(fd, n->in_msgs, UDP_BATCH, MSG_DONTWAIT, nullptr);
    return k > 0 ? static_cast<unsigned>(k) : 0;
}

// Queues one datagram of the batch; sent by batch_flush (or after
// "delay-ms" through the timers, one by one as before).
void batch_out(node_ctx *n, unsigned *count, int fd, uint64_t src_key, const sockaddr_in &to,
               const uint8_t *data, size_t len)
{
    if (n->cfg.delay_ms != 0) {
        udp_out(n, fd, src_key, to, data, len);
        return;
    }
    const unsigned i = (*count)++;
    n->out_fd[i] = fd;
    n->out_to[i] = to;
    n->out_iov[i] = {const_cast<uint8_t *>(data), len};
    n->out_msgs[i] = {};
    n->out_msgs[i].msg_hdr.msg_name = &n->out_to[i];
    n->out_msgs[i].msg_hdr.msg_namelen = sizeof n->out_to[i];
    n->out_msgs[i].msg_hdr.msg_iov = &n->out_iov[i];
    n->out_msgs[i].msg_hdr.msg_iovlen = 1;
}

// Sends the queued datagrams in order, one call per run on one socket. A
// full socket drops the rest of the run, as a single send would drop its
// datagram; any other failure is reported and skips that datagram.
void batch_flush(node_ctx *n, unsigned count)
{
    unsigned i = 0;
    while (i < count) {
        unsigned end = i + 1;
        while (end < count && n->out_fd[end] == n->out_fd[i]) ++end;
        while (i < end) {
            int k = sendmmsg(n->out_fd[i], n->out_msgs + i, end - i, 0);
            if (k > 0) {
                i += static_cast<unsigned>(k);
                continue;
            }
            if (errno == EAGAIN) {
                i = end;
                break;
            }
            if (errno != EINTR)
                fprintf(stderr, "acc-node-sim: sendto %s: %s\n", addr_text(n->out_to[i]).c_str(),
                        strerror(errno));
            ++i;
        }
    }
}

void on_relay(node_ctx *n)
{
    for (unsigned b = 0; b < UDP_BATCHES_PER_EVENT; ++b) {
        const unsigned got = batch_recv(n, n->relay_fd, 0);
        unsigned out = 0;
        for (unsigned i = 0; i < got; ++i) {
            const sockaddr_in &from = n->in_from[i];
            uint8_t *buf = n->batch_buf[i];
            const size_t r = n->in_msgs[i].msg_len;
            if (n->cfg.silent || lose(n)) continue;
            if (r < sizeof(node_udp_fwd_header)) {
                record_bad(n, addr_text(from), "udp", "shorter than the forward header");
                continue;
            }
            node_udp_fwd_header h;
            memcpy(&h, buf, sizeof h);
            const bool ok = le32toh(h.uiPass1) == n->pw_number && le32toh(h.uiPass2) == n->pw_number;
            const uint64_t dkey = addr_key(h.uiDstIp, h.usDstPort);
            const size_t plen = r - sizeof h;
            udp_src *u = ok ? src_get(n, from) : nullptr;
            if (!ok || (u && u->flows.insert(dkey).second)) {
                json_object *o = peer_obj(addr_text(from));
                json_object_object_add(o, "dst", json_object_new_string(addr_text(h.uiDstIp, h.usDstPort).c_str()));
                json_object_object_add(o, "len", json_object_new_int64(static_cast<int64_t>(plen)));
                json_object_object_add(o, "header", json_object_new_string(
                    to_hex(std::string_view(reinterpret_cast<char *>(buf), sizeof h)).c_str()));
                json_object_object_add(o, "password_ok", json_object_new_boolean(ok));
                record(n, "udp", o);
            }
            if (!u) continue;
            u->last_ms = now_ms();
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = h.uiDstIp;
            to.sin_port = h.usDstPort;
            batch_out(n, &out, u->fd, addr_key(from.sin_addr.s_addr, from.sin_port), to,
                      buf + sizeof h, plen);
        }
        batch_flush(n, out);
        if (got < UDP_BATCH) return;
    }
}

void on_udp_out(node_ctx *n, udp_src *u)
{
    constexpr size_t pre = sizeof(node_udp_reply_prefix);
    for (unsigned b = 0; b < UDP_BATCHES_PER_EVENT; ++b) {
        const unsigned got = batch_recv(n, u->fd, pre);
        unsigned out = 0;
        for (unsigned i = 0; i < got; ++i) {
            if (n->cfg.silent || lose(n)) continue;
            const sockaddr_in &from = n->in_from[i];
            node_udp_reply_prefix p{from.sin_addr.s_addr, from.sin_port};
            memcpy(n->batch_buf[i], &p, pre);
            u->last_ms = now_ms();
            batch_out(n, &out, n->relay_fd, 0, u->client, n->batch_buf[i], pre + n->in_msgs[i].msg_len);
        }
        batch_flush(n, out);
        if (got < UDP_BATCH) return;
    }
}

void on_echo(node_ctx *n)
{
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t r = recvfrom(n->echo_fd, n->buf, UDP_BUF, 0, reinterpret_cast<sockaddr *>(&from), &l);
        if (r < 0) return;
        if (n->cfg.silent || lose(n)) continue;
        if (n->echo_peers.insert(addr_key(from.sin_addr.s_addr, from.sin_port)).second) {
            json_object *o = peer_obj(addr_text(from));
            json_object_object_add(o, "len", json_object_new_int64(r));
            record(n, "echo", o);
        }
        udp_out(n, n->echo_fd, 0, from, n->buf, static_cast<size_t>(r),
                node_echo_delay_ms(n->cfg, static_cast<uint32_t>(n->rng())));
    }
}

void on_dns(node_ctx *n)
{
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t r = recvfrom(n->dns_fd, n->buf, UDP_BUF, 0, reinterpret_cast<sockaddr *>(&from), &l);
        if (r < 0) return;
        if (n->cfg.silent || lose(n)) continue;
        dns_info info;
        size_t out_len = 0;
        if (build_dns_answer(n->zone, n->buf, static_cast<size_t>(r), n->out_buf, 4096, &out_len,
                             &info) != NODE_OK) {
            record_bad(n, addr_text(from), "dns", "not a query");
            continue;
        }
        json_object *o = peer_obj(addr_text(from));
        json_object_object_add(o, "name", json_object_new_string(info.name.c_str()));
        json_object_object_add(o, "qtype", json_object_new_int(info.qtype));
        json_object_object_add(o, "rcode", json_object_new_int(info.rcode));
        json_object *a = json_object_new_array();
        for (const auto &s : info.answers) json_object_array_add(a, json_object_new_string(s.c_str()));
        json_object_object_add(o, "answers", a);
        record(n, "dns", o);
        udp_out(n, n->dns_fd, 0, from, n->out_buf, out_len);
    }
}

// ---- timers, reload ----

void run_timers(node_ctx *n)
{
    const uint64_t now = now_ms();
    while (!n->timers.empty() && n->timers.begin()->first <= now) {
        scheduled t = std::move(n->timers.begin()->second);
        n->timers.erase(n->timers.begin());
        if (t.kind == scheduled::UDP_SEND) {
            int fd = t.fd;
            if (t.src_key) {
                auto it = n->srcs.find(t.src_key);
                if (it == n->srcs.end()) continue;
                fd = it->second->fd;
            }
            udp_send(fd, t.to, reinterpret_cast<const uint8_t *>(t.bytes.data()), t.bytes.size());
            continue;
        }
        auto it = n->conns.find(t.conn_id);
        if (it == n->conns.end()) continue;
        tcp_conn *c = it->second;
        if (t.kind == scheduled::CONN_CLOSE) {
            conn_kill(n, c, "close-after");
            continue;
        }
        --c->pending_timers;
        c->out[SIDE_CLIENT] += t.bytes;
        if (conn_flush(n, c, SIDE_CLIENT)) conn_arm(n, c);
    }
    if (now >= n->next_sweep) {
        n->next_sweep = now + SWEEP_MS;
        std::vector<udp_src *> idle;
        for (auto &[k, u] : n->srcs)
            if (now - u->last_ms > uint64_t{n->cfg.udp_idle} * 1000) idle.push_back(u);
        for (udp_src *u : idle) src_free(n, u);
    }
}

int next_timeout(const node_ctx *n)
{
    uint64_t now = now_ms();
    uint64_t next = n->next_sweep;
    if (!n->timers.empty() && n->timers.begin()->first < next) next = n->timers.begin()->first;
    return next <= now ? 0 : static_cast<int>(next - now);
}

uint8_t reload(node_ctx *n)
{
    node_config c;
    std::string err;
    dns_zone z;
    if (load_node_config(n->argc, n->argv, &c, &err) != NODE_OK ||
        load_zone_file(c.zone_file, &z, &err) != NODE_OK) {
        fprintf(stderr, "acc-node-sim: reload refused: %s\n", err.c_str());
        json_object *o = json_object_new_object();
        json_object_object_add(o, "error", json_object_new_string(err.c_str()));
        record(n, "reload-failed", o);
        return NODE_BAD_INPUT;
    }
    // Addresses, ports and the record file stay as bound at start.
    c.addr = n->cfg.addr;
    c.tcp_port = n->cfg.tcp_port;
    c.udp_port = n->cfg.udp_port;
    c.echo_port = n->cfg.echo_port;
    c.dns_port = n->cfg.dns_port;
    c.record_file = n->cfg.record_file;
    if (c.seed != n->cfg.seed) n->rng.seed(c.seed);
    n->cfg = std::move(c);
    n->zone = std::move(z);
    n->pw_number = node_password_number(n->cfg.password);
    std::vector<tcp_conn *> all;
    for (auto &[id, c2] : n->conns) all.push_back(c2);
    for (tcp_conn *c2 : all) conn_arm(n, c2); // "silent" may have changed
    record(n, "reload", nullptr);
    return NODE_OK;
}

void on_signal(node_ctx *n)
{
    signalfd_siginfo si;
    while (read(n->sig_fd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGHUP) (void)reload(n);
        else n->stop = true;
    }
}

uint8_t open_services(node_ctx *n, std::string *err)
{
    struct svc {
        uint16_t port;
        int type;
        int *fd;
        fd_tag *tag;
    } svcs[] = {
        {n->cfg.tcp_port, SOCK_STREAM, &n->listen_fd, &n->listen_tag},
        {n->cfg.udp_port, SOCK_DGRAM, &n->relay_fd, &n->relay_tag},
        {n->cfg.echo_port, SOCK_DGRAM, &n->echo_fd, &n->echo_tag},
        {n->cfg.dns_port, SOCK_DGRAM, &n->dns_fd, &n->dns_tag},
    };
    for (auto &s : svcs) {
        if (s.port == 0) continue;
        *s.fd = bind_socket(n, s.type, s.port, err);
        if (*s.fd < 0) return NODE_ERR;
        if (ep_add(n, *s.fd, s.tag) != NODE_OK) {
            *err = std::string("epoll: ") + strerror(errno);
            return NODE_ERR;
        }
    }
    return NODE_OK;
}

} // namespace

int run_node_sim(int argc, char **argv)
{
    auto n = std::make_unique<node_ctx>();
    n->argc = argc;
    n->argv = argv;
    std::string err;
    if (load_node_config(argc, argv, &n->cfg, &err) != NODE_OK ||
        load_zone_file(n->cfg.zone_file, &n->zone, &err) != NODE_OK) {
        printf("[ERROR] [line:%d] [%s] %s\n", __LINE__, __func__, err.c_str());
        return 1;
    }
    inet_pton(AF_INET, n->cfg.addr.c_str(), &n->addr_net);
    n->pw_number = node_password_number(n->cfg.password);
    n->rng.seed(n->cfg.seed);

    // Relayed connections hold six descriptors each.
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);

    if (!n->cfg.record_file.empty()) {
        n->rec_fd = open(n->cfg.record_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (n->rec_fd < 0) {
            printf("[ERROR] [line:%d] [%s] cannot open record file %s: %s\n", __LINE__, __func__,
                   n->cfg.record_file.c_str(), strerror(errno));
            return 1;
        }
    }
    n->ep = epoll_create1(EPOLL_CLOEXEC);
    n->sig_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (n->ep < 0 || n->sig_fd < 0 || ep_add(n.get(), n->sig_fd, &n->sig_tag) != NODE_OK ||
        open_services(n.get(), &err) != NODE_OK) {
        printf("[ERROR] [line:%d] [%s] %s\n", __LINE__, __func__,
               err.empty() ? strerror(errno) : err.c_str());
        return 1;
    }
    {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "addr", json_object_new_string(n->cfg.addr.c_str()));
        json_object *p = json_object_new_object();
        json_object_object_add(p, "tcp", json_object_new_int(bound_port(n->listen_fd)));
        json_object_object_add(p, "udp", json_object_new_int(bound_port(n->relay_fd)));
        json_object_object_add(p, "echo", json_object_new_int(bound_port(n->echo_fd)));
        json_object_object_add(p, "dns", json_object_new_int(bound_port(n->dns_fd)));
        json_object_object_add(o, "ports", p);
        record(n.get(), "ready", o);
    }
    fprintf(stderr, "acc-node-sim: serving on %s\n", n->cfg.addr.c_str());
    n->next_sweep = now_ms() + SWEEP_MS;

    epoll_event evs[MAX_EVENTS];
    while (!n->stop) {
        int k = epoll_wait(n->ep, evs, MAX_EVENTS, next_timeout(n.get()));
        if (k < 0 && errno != EINTR) {
            fprintf(stderr, "acc-node-sim: epoll_wait: %s\n", strerror(errno));
            break;
        }
        for (int i = 0; i < k; ++i) {
            auto *tag = static_cast<fd_tag *>(evs[i].data.ptr);
            switch (tag->kind) {
            case FD_LISTEN: on_accept(n.get()); break;
            case FD_RELAY: on_relay(n.get()); break;
            case FD_ECHO: on_echo(n.get()); break;
            case FD_DNS: on_dns(n.get()); break;
            case FD_SIGNAL: on_signal(n.get()); break;
            case FD_UDP_OUT: on_udp_out(n.get(), static_cast<udp_src *>(tag->obj)); break;
            case FD_CLIENT:
            case FD_REMOTE:
                on_conn_event(n.get(), static_cast<tcp_conn *>(tag->obj),
                              tag->kind == FD_CLIENT ? SIDE_CLIENT : SIDE_REMOTE, evs[i].events);
                break;
            }
        }
        run_timers(n.get());
        for (tcp_conn *c : n->dead) delete c;
        n->dead.clear();
    }

    std::vector<tcp_conn *> all;
    for (auto &[id, c] : n->conns) all.push_back(c);
    for (tcp_conn *c : all) conn_kill(n.get(), c, "shutdown");
    for (tcp_conn *c : n->dead) delete c;
    std::vector<udp_src *> srcs;
    for (auto &[k, u] : n->srcs) srcs.push_back(u);
    for (udp_src *u : srcs) src_free(n.get(), u);
    for (int fd : {n->listen_fd, n->relay_fd, n->echo_fd, n->dns_fd, n->sig_fd, n->ep, n->rec_fd})
        if (fd >= 0) close(fd);
    return 0;
}
