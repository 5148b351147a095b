// The download proxy threads on real loopback sockets. A DNAT rule in
// the nat OUTPUT chain plays the CDN redirection, so the proxy reads the
// original destination from connection tracking as it does in service:
//
//   test client --> 127.0.0.1:kDlPort ==DNAT==> proxy 127.0.0.1:kHttpPort
//   test client --> 127.0.0.1:kDlTlsPort ==DNAT==> proxy 127.0.0.1:kHttpsPort
//   test client --> 127.0.0.1:kNoCdnPort ==DNAT==> proxy (no CDN entry)
//   proxy --> upstream 127.0.0.1:<ephemeral>  (records what it receives)
#include "proxy/http_proxy.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "proxy/acc_cfg.h"
#include "proxy/config.h"
#include "proxy/dns_effects.h"
#include "proxy/http_head.h"
#include "proxy/proxy_context.h"
#include "tests/proxy/cert_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr uint16_t kHttpPort = 18081, kHttpsPort = 18443;
constexpr uint16_t kDlPort = 18080, kDlTlsPort = 18444, kNoCdnPort = 18090;
constexpr uint32_t kLoopback = 0x7f000001;
const std::string kDir = "/tmp/http_proxy_relay_test";
const char *kLog = "/tmp/http_proxy_relay_test.log";

bool wait_for(const std::function<bool()> &pred, double seconds = 10.0)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// The log since the test's mark (the logger is opened once; its file is
// only appended to).
size_t g_mark = 0;
std::string log_text() { return read_file(kLog).substr(g_mark); }
bool logged(const std::string &s) { return log_text().find(s) != std::string::npos; }
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}
void mark_log() { g_mark = read_file(kLog).size(); }

int connect_to(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(kLoopback);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Bytes waiting unread on established sockets whose peer is
// 127.0.0.1:port (the proxy's side of its server connections).
size_t unread_from(uint16_t port)
{
    FILE *p = popen("ss -Htn state established", "r");
    if (!p) return 0;
    size_t total = 0;
    char line[512];
    std::string peer = "127.0.0.1:" + std::to_string(port);
    while (fgets(line, sizeof line, p)) {
        char local[128], remote[128];
        unsigned long rq, sq;
        if (sscanf(line, "%lu %lu %127s %127s", &rq, &sq, local, remote) == 4 && remote == peer)
            total += rq;
    }
    pclose(p);
    return total;
}

bool listening(uint16_t port)
{
    int fd = connect_to(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void send_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// Reads until EOF or until want bytes arrived.
std::string recv_until(int fd, size_t want = SIZE_MAX)
{
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// The accelerating server: one connection at a time; records the bytes
// it receives and, after the first blank line, answers with `reply`.
class Upstream {
public:
    Upstream()
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(lfd_, 16);
        th_ = std::thread([this] { run(); });
    }
    ~Upstream()
    {
        stop_ = true;
        th_.join();
        close(lfd_);
    }
    std::string got()
    {
        std::lock_guard lk(mu_);
        return got_;
    }
    // close_after: the server closes as soon as its reply is out.
    void reset(std::string reply, bool close_after = false)
    {
        std::lock_guard lk(mu_);
        got_.clear();
        reply_ = std::move(reply);
        close_after_ = close_after;
    }
    uint16_t port = 0;
    std::atomic<int> accepted{0};
    std::atomic<int> finished{0};  // connections the server has closed

private:
    void run()
    {
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) continue;
            ++accepted;
            serve(fd);
            close(fd);
            ++finished;
        }
    }
    void serve(int fd)
    {
        bool replied = false;
        char buf[4096];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            std::string reply;
            bool close_after = false;
            {
                std::lock_guard lk(mu_);
                got_.append(buf, static_cast<size_t>(n));
                if (!replied && got_.find("\r\n\r\n") != std::string::npos) {
                    replied = true;
                    reply = reply_;
                    close_after = close_after_;
                }
            }
            if (close_after) {
                // Room for the whole reply, so the server is gone before
                // the proxy has read it all.
                int big = 8 << 20;
                setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
            }
            send_all(fd, reply);
            if (close_after) return;
        }
    }
    int lfd_ = -1;
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string got_, reply_;
    bool close_after_ = false;
};

class DownloadProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // As in acc-proxy: a write to a closed peer fails, it does not kill.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(run_cmd("mkdir -p " + kDir), 0);
        ASSERT_EQ(elog_init_cfg(kLog), 0);
        log_set_filter_level(ELOG_LVL_DEBUG);
        ASSERT_EQ(make_test_cert(kDir, "a"), 0);
        ASSERT_EQ(make_test_cert(kDir, "b"), 0);
        for (auto [from, to] : {std::pair{kDlPort, kHttpPort}, std::pair{kDlTlsPort, kHttpsPort},
                                std::pair{kNoCdnPort, kHttpPort}})
            ASSERT_EQ(run_cmd("iptables -t nat -A OUTPUT -p tcp -d 127.0.0.1 --dport " +
                              std::to_string(from) + " -j DNAT --to-destination 127.0.0.1:" +
                              std::to_string(to)),
                      0);
        ASSERT_EQ(acc_cfg_init(), 0);
        up_ = new Upstream;
        add_download_cdn_cfg("dl.example", kLoopback, kDlPort, "acc.example", kLoopback, up_->port);
        add_download_cdn_cfg("dl.example", kLoopback, kDlTlsPort, "acc.example", kLoopback,
                             up_->port);
        g_proxy_ctx.uiLocalIp = kLoopback;
        g_proxy_ctx.usHttpPort = kHttpPort;
        g_proxy_ctx.usHttpsPort = kHttpsPort;
        set_files("a.crt.enc", "a.key.enc");
        http_ = std::thread(http_proxy, nullptr);
        https_ = std::thread(https_proxy, nullptr);
        ASSERT_TRUE(wait_for([] { return listening(kHttpPort) && listening(kHttpsPort); }));
    }
    static void TearDownTestSuite()
    {
        stop_http_proxy();
        stop_https_proxy();
        http_.join();
        https_.join();
        delete up_;
        acc_cfg_destroy();
        run_cmd("iptables -t nat -F OUTPUT");
    }
    void SetUp() override
    {
        up_->reset("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        mark_log();
    }

    static void set_files(const char *cert, const char *key)
    {
        snprintf(g_proxy_ctx.szCertFile, sizeof g_proxy_ctx.szCertFile, "%s/%s", kDir.c_str(), cert);
        snprintf(g_proxy_ctx.szKeyFile, sizeof g_proxy_ctx.szKeyFile, "%s/%s", kDir.c_str(), key);
    }

    static Upstream *up_;
    static std::thread http_, https_;
};
Upstream *DownloadProxy::up_ = nullptr;
std::thread DownloadProxy::http_, DownloadProxy::https_;

// A TLS client that trusts the test certificate and checks its name.
struct TlsClient {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = nullptr;
    int fd = -1;
    bool open(uint16_t port)
    {
        SSL_CTX_load_verify_locations(ctx, (kDir + "/a.pem").c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        fd = connect_to(port);
        if (fd < 0) return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "dl.example");
        SSL_set1_host(ssl, "dl.example");
        return SSL_connect(ssl) == 1;
    }
    std::string exchange(const std::string &req, size_t want)
    {
        SSL_write(ssl, req.data(), static_cast<int>(req.size()));
        std::string out;
        char buf[4096];
        while (out.size() < want) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    ~TlsClient()
    {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) close(fd);
        SSL_CTX_free(ctx);
    }
};

TEST_F(DownloadProxy, ConnectionWithoutCdnEntryIsClosedAtOnce)
{
    int before = up_->accepted;
    int fd = connect_to(kNoCdnPort);
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    close(fd);
    EXPECT_EQ(up_->accepted, before);
    EXPECT_TRUE(logged("[http] can not find cdn download config, so don't proxy the packet"));
}

TEST_F(DownloadProxy, HostRewrittenInEveryRequestAndAcrossReads)
{
    unique_fd sock(connect_to(kDlPort));
    int fd = sock.get();
    ASSERT_GE(fd, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Usually one read each (every cut is covered by the reader's own
    // test); a head is held until it is whole, a body passes as it comes.
    const char *pieces[] = {
        "GET /a HTTP/1.1\r\nHo", "st: dl.ex", "ample:18080\r",
        "\nX-A: Host: x\r\n\r\nPOST /b HTTP/1.1\r\nhost: dl.example\r\nContent-Length: 9\r\n\r\nHos",
        "t: dl\r\n", "GET /c HTTP/1.1\r\nHOST: dl.example\r\n\r\n",
    };
    for (const char *piece : pieces) {
        send_all(fd, piece);
        usleep(20 * 1000);
    }
    const std::string want = "GET /a HTTP/1.1\r\nHost: acc.example\r\nX-A: Host: x\r\n\r\n"
                             "POST /b HTTP/1.1\r\nhost: acc.example\r\nContent-Length: 9\r\n\r\n"
                             "Host: dl\r\nGET /c HTTP/1.1\r\nHOST: acc.example\r\n\r\n";
    ASSERT_TRUE(wait_for([&] { return up_->got() == want; })) << up_->got();
    EXPECT_EQ(recv_until(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

// A request that cannot be framed ends the connection before any of it
// reaches the server, at once (the idle time-out is a minute here), a
// first request with the status a server would give. The next
// connection is served.
TEST_F(DownloadProxy, BadRequestClosesTheConnection)
{
    const std::string k400 =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const struct {
        std::string req;
        std::string reply;  // all the client gets before the end of stream
    } bad[] = {
        {"GET / HTTP/1.1\r\nHost: dl.example\r\nhost: other.example\r\n\r\n", k400},
        {"POST / HTTP/1.1\r\nHost: dl.example\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         k400},
        {"GET / HTTP/1.1\r\nX: " + std::string(HTTP_HEAD_MAX, 'x'), k400},
        {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", k400},
        {"CONNECT dl.example:443 HTTP/1.1\r\nHost: dl.example:443\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (const auto &b : bad) {
        const std::string &req = b.req;
        SCOPED_TRACE(req.substr(0, 40));
        mark_log();
        up_->reset("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        unique_fd sock(connect_to(kDlPort));
        ASSERT_GE(sock.get(), 0);
        send_all(sock.get(), req);
        EXPECT_EQ(recv_until(sock.get()), b.reply);
        EXPECT_TRUE(wait_for([] { return logged("[http] bad request from 127.0.0.1:"); }))
            << log_text();
        EXPECT_EQ(up_->got(), "");
    }
    unique_fd sock(connect_to(kDlPort));
    send_all(sock.get(), "GET / HTTP/1.1\r\nHost: dl.example\r\n\r\n");
    EXPECT_EQ(recv_until(sock.get(), 40).substr(0, 15), "HTTP/1.1 200 OK");
}

// The limits are read when a loop starts: the HTTP loop runs again with
// a 1 s idle time-out and room for two connections.
TEST_F(DownloadProxy, IdleTrickleAndCapLimits)
{
    auto restart_http = [](uint32_t idle, uint32_t cap) {
        stop_http_proxy();
        http_.join();
        g_uiDlIdleTimeout = idle;
        g_uiDlMaxConns = cap;
        http_ = std::thread(http_proxy, nullptr);
        return wait_for([] { return listening(kHttpPort); });
    };
    ASSERT_TRUE(restart_http(1, 2));
    up_->reset("");  // the server stays silent: only the proxy ends these

    // Silent after connecting: closed after about 1 s.
    unique_fd quiet(connect_to(kDlPort));
    ASSERT_GE(quiet.get(), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(recv_until(quiet.get()), "");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 0.9);
    EXPECT_TRUE(wait_for([] { return logged("idle for 1 s, closed"); })) << log_text();

    // A head trickled a byte at a time keeps no connection alive.
    unique_fd slow(connect_to(kDlPort));
    ASSERT_GE(slow.get(), 0);
    bool closed = false;
    const std::string head = "GET / HTTP/1.1\r\nHost: dl.example\r\nX-Pad: " + std::string(200, 'p');
    for (size_t i = 0; i < head.size() && !closed; ++i) {
        if (send(slow.get(), &head[i], 1, MSG_NOSIGNAL) != 1) closed = true;
        pollfd p{slow.get(), POLLIN, 0};
        if (poll(&p, 1, 100) > 0) closed = true;  // EOF or reset
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(wait_for([] { return logged("not complete within 1 s, connection closed"); }))
        << log_text();

    // Two open connections fill the cap; a third is closed at once and
    // never reaches the server.
    mark_log();
    ASSERT_TRUE(restart_http(60, 2));
    unique_fd a(connect_to(kDlPort)), b(connect_to(kDlPort));
    ASSERT_TRUE(wait_for([] { return count_of(log_text(), "[http] connect success") == 2; }))
        << log_text();
    mark_log();
    unique_fd c(connect_to(kDlPort));
    ASSERT_GE(c.get(), 0);
    EXPECT_EQ(recv_until(c.get()), "");
    EXPECT_TRUE(wait_for([] {
        return logged("[http] 2 download connections open, the most allowed: refused 1 new ones");
    })) << log_text();
    a.reset();
    b.reset();
    ASSERT_TRUE(restart_http(DL_IDLE_TIMEOUT_DEFAULT, DL_MAX_CONNS_DEFAULT));
}

TEST_F(DownloadProxy, HttpsTerminatedAndForwardedInPlain)
{
    TlsClient c;
    ASSERT_TRUE(c.open(kDlTlsPort));
    EXPECT_EQ(c.exchange("GET /s HTTP/1.1\r\nHost: dl.example\r\n\r\n", 40),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(up_->got(), "GET /s HTTP/1.1\r\nHost: acc.example\r\n\r\n");
    EXPECT_STREQ(SSL_get_version(c.ssl), "TLSv1.3");
}

TEST_F(DownloadProxy, GarbageTlsIsContained)
{
    for (const std::string &junk : {std::string("GET / HTTP/1.1\r\n\r\n"), std::string(300, '\x16'),
                                   std::string("\x16\x03\x01\x00\x05hello")}) {
        int fd = connect_to(kDlTlsPort);
        ASSERT_GE(fd, 0);
        send_all(fd, junk);
        shutdown(fd, SHUT_WR);
        recv_until(fd);  // the proxy closes; an alert may come first
        close(fd);
    }
    TlsClient c;
    ASSERT_TRUE(c.open(kDlTlsPort));
    EXPECT_EQ(c.exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", 40).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(listening(kHttpPort));
}

// Over HTTP and HTTPS alike (a TLS side must not hand all it holds to
// the socket layer under it).
TEST_F(DownloadProxy, SlowReaderPausesTheServerSide)
{
    // Larger than every socket buffer on the way, so the proxy must queue.
    std::string body(24 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string req = "GET /big HTTP/1.1\r\nHost: dl.example\r\n\r\n";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        mark_log();
        up_->reset(head + body);
        TlsClient tc;
        unique_fd sock;
        if (tls) {
            ASSERT_TRUE(tc.open(kDlTlsPort));
            SSL_write(tc.ssl, req.data(), static_cast<int>(req.size()));
        } else {
            sock.reset(connect_to(kDlPort));
            ASSERT_GE(sock.get(), 0);
            send_all(sock.get(), req);
        }
        // Paused: the last watermark line is the high one and the server's
        // bytes wait unread in the proxy's socket to it, not drained between
        // two looks (how many depends on the kernel's buffers, which shrink
        // when the machine's TCP memory is under pressure).
        ASSERT_TRUE(wait_for([] {
            std::string t = log_text();
            size_t hi = t.rfind("is more than the high watermark");
            size_t lo = t.rfind("falls below the low watermark");
            if (hi == std::string::npos || (lo != std::string::npos && lo > hi)) return false;
            const size_t first = unread_from(up_->port);
            if (first == 0) return false;
            usleep(100 * 1000);
            return unread_from(up_->port) >= first;
        }, 30.0));
        const size_t want = head.size() + body.size();
        std::string got;
        if (tls) {
            char buf[65536];
            int n;
            while (got.size() < want && (n = SSL_read(tc.ssl, buf, sizeof buf)) > 0)
                got.append(buf, static_cast<size_t>(n));
        } else {
            got = recv_until(sock.get(), want);
        }
        EXPECT_EQ(got.size(), want);
        EXPECT_TRUE(got == head + body);
        EXPECT_TRUE(logged("[http] output buffer length falls below the low watermark"));
    }
}

// Uploads far larger than a socket buffer, then a second request on the
// same connection: the body (of known length, or chunked in large chunks)
// arrives unchanged, past the request reader by splice, and the next
// head is still read and rewritten.
TEST_F(DownloadProxy, LargeUploadPassesUnchangedAndTheNextHeadIsRead)
{
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    const std::string half = data.substr(0, data.size() / 2);
    const std::string chunked = "200000\r\n" + half + "\r\n200000;x=y\r\n" + half + "\r\n0\r\n\r\n";
    const struct {
        const char *name;
        std::string framing, body;
    } cases[] = {
        {"length", "Content-Length: " + std::to_string(data.size()), data},
        {"chunked", "Transfer-Encoding: chunked", chunked},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        up_->reset("");
        unique_fd sock(connect_to(kDlPort));
        ASSERT_GE(sock.get(), 0);
        send_all(sock.get(), "PUT /up HTTP/1.1\r\nHost: dl.example\r\n" + c.framing + "\r\n\r\n");
        send_all(sock.get(), c.body);
        send_all(sock.get(), "GET /n HTTP/1.1\r\nHost: dl.example\r\n\r\n");
        const std::string want = "PUT /up HTTP/1.1\r\nHost: acc.example\r\n" + c.framing +
                                 "\r\n\r\n" + c.body +
                                 "GET /n HTTP/1.1\r\nHost: acc.example\r\n\r\n";
        ASSERT_TRUE(wait_for([&] { return up_->got().size() >= want.size(); }, 20.0))
            << up_->got().size() << " of " << want.size();
        EXPECT_TRUE(up_->got() == want);
    }
}

// A download that ends with the server's close, read by the client only
// after the server has gone: every byte arrives, then the close, over
// HTTP (spliced) and HTTPS (records still queued under TLS).
TEST_F(DownloadProxy, ResponseEndingWithTheServersCloseArrivesWholeWhenReadLate)
{
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 13 % 26);
    const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    const std::string req = "GET /big HTTP/1.1\r\nHost: dl.example\r\n\r\n";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        up_->reset(reply, true);
        const int before = up_->finished;
        std::string got;
        if (tls) {
            TlsClient c;
            ASSERT_TRUE(c.open(kDlTlsPort));
            SSL_write(c.ssl, req.data(), static_cast<int>(req.size()));
            ASSERT_TRUE(wait_for([&] { return up_->finished > before; }, 20.0));
            char buf[65536];
            for (int n; (n = SSL_read(c.ssl, buf, sizeof buf)) > 0;)
                got.append(buf, static_cast<size_t>(n));
        } else {
            unique_fd sock(connect_to(kDlPort));
            ASSERT_GE(sock.get(), 0);
            send_all(sock.get(), req);
            ASSERT_TRUE(wait_for([&] { return up_->finished > before; }, 20.0));
            got = recv_until(sock.get());
        }
        EXPECT_EQ(got.size(), reply.size());
        EXPECT_TRUE(got == reply);
    }
}

TEST_F(DownloadProxy, SecondStartEndsAndLeavesTheRunningOnes)
{
    std::thread(http_proxy, nullptr).join();
    std::thread(https_proxy, nullptr).join();
    EXPECT_TRUE(logged("[http] Couldn't open listener."));
    EXPECT_TRUE(logged("[https] https proxy thread exit"));
    int fd = connect_to(kDlPort);
    send_all(fd, "GET / HTTP/1.1\r\nHost: dl.example\r\n\r\n");
    EXPECT_EQ(recv_until(fd, 40).substr(0, 15), "HTTP/1.1 200 OK");
    close(fd);
    TlsClient c;
    EXPECT_TRUE(c.open(kDlTlsPort));
}

TEST_F(DownloadProxy, BadCertificateFilesEndOnlyTheHttpsThread)
{
    write_file(kDir + "/plain.pem", read_file(kDir + "/a.pem"));
    const struct {
        const char *cert, *key, *logged;
    } cases[] = {
        {"plain.pem", "a.key.enc", "[https] PEM_read_bio_X509() failed"},
        {"a.crt.enc", "b.key.enc", "[https] https_load_private_key() failed"},
        {"a.crt.enc", "a.crt.enc", "[https] PEM_read_bio_PrivateKey() failed"},
        {"missing", "a.key.enc", "[https] open file "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cert + std::string(" ") + c.key);
        mark_log();
        set_files(c.cert, c.key);
        std::thread(https_proxy, nullptr).join();
        EXPECT_TRUE(logged(c.logged)) << log_text();
        EXPECT_TRUE(logged("[https] https proxy thread exit"));
        EXPECT_FALSE(logged("Couldn't open listener"));  // ended before its listener
        EXPECT_TRUE(listening(kHttpPort));
    }
    set_files("a.crt.enc", "a.key.enc");
}

// Last in the file: stopping ends both loops and frees their ports,
// also with a connection still open.
TEST_F(DownloadProxy, ZStopEndsBothLoops)
{
    up_->reset("");
    int fd = connect_to(kDlPort);
    send_all(fd, "POST / HTTP/1.1\r\nHost: dl.example\r\nContent-Length: 5\r\n\r\n");
    ASSERT_TRUE(wait_for([] { return up_->got().find("acc.example") != std::string::npos; }));
    stop_http_proxy();
    stop_https_proxy();
    http_.join();
    https_.join();
    EXPECT_EQ(recv_until(fd), "");  // closed by the stop
    close(fd);
    EXPECT_FALSE(listening(kHttpPort));
    EXPECT_FALSE(listening(kHttpsPort));
    // Stops with nothing running are harmless; the suite restarts both.
    stop_http_proxy();
    http_ = std::thread(http_proxy, nullptr);
    https_ = std::thread(https_proxy, nullptr);
    ASSERT_TRUE(wait_for([] { return listening(kHttpPort) && listening(kHttpsPort); }));
}

}  // namespace
