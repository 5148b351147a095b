#include "tools/ftpput.h"

#include "common/c_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int FTP_FAIL = 1;
constexpr size_t COPY_CHUNK = 1024;

// Next byte of the control connection; -1 at end or on error.
int next_byte(FTP_CTRL *c)
{
    if (c->uiPos == c->uiLen) {
        ssize_t n;
        do {
            n = recv(c->zFd, c->szBuf, sizeof(c->szBuf), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return -1;
        c->uiPos = 0;
        c->uiLen = static_cast<size_t>(n);
    }
    return static_cast<unsigned char>(c->szBuf[c->uiPos++]);
}

// One line without its CR LF, cut to FTP_LINE_MAX bytes; the rest of an
// overlong line is discarded so that it cannot pass for a reply of its
// own. Returns false when the connection ends before any byte.
bool read_line(FTP_CTRL *c, char *line)
{
    size_t len = 0;
    bool any = false;
    int ch;
    while ((ch = next_byte(c)) >= 0) {
        any = true;
        if (ch == '\n') break;
        if (len < FTP_LINE_MAX) line[len++] = static_cast<char>(ch);
    }
    if (len > 0 && line[len - 1] == '\r') --len;
    line[len] = '\0';
    return any;
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Prints the refusal: the command it answered (none for the greeting)
// and the reply up to its first unprintable character.
int unexpected(const char *cmd, const char *line)
{
    int n = 0;
    while (line[n] >= 0x20 && line[n] <= 0x7E) ++n;
    printf("unexpected server response%s%s: %.*s\n", cmd ? " to " : "", cmd ? cmd : "", n, line);
    return FTP_FAIL;
}

bool send_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Sends "cmd[ arg]\r\n" and reads the reply. Returns false (message
// printed) when the control connection failed.
bool ftp_cmd(FTP_CTRL *c, const char *cmd, const char *arg, char *line, int *code)
{
    std::string text = cmd;
    if (arg) {
        text += ' ';
        text += arg;
    }
    text += "\r\n";
    if (!send_all(c->zFd, text.data(), text.size())) {
        printf("send: %s\n", strerror(errno));
        return false;
    }
    if (read_ftp_reply(c, line, code) != 0) {
        printf("fgets\n");
        return false;
    }
    return true;
}

// Reads up to three decimal digits at p, clamped to 0..255; 0 when none.
unsigned read_octet(const char *p)
{
    unsigned v = 0;
    for (int i = 0; i < 3 && is_digit(p[i]); ++i) v = v * 10 + static_cast<unsigned>(p[i] - '0');
    return v > 255 ? 255 : v;
}

bool connect_to(int fd, const sockaddr_in &addr)
{
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Opens a TCP connection to addr; prints the failure naming host.
unique_fd open_tcp(const sockaddr_in &addr, const char *host)
{
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        printf("socket: %s\n", strerror(errno));
        return fd;
    }
    if (!connect_to(fd.get(), addr)) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
        printf("cannot connect to remote host %s (%s:%u): %s\n", host, ip, ntohs(addr.sin_port), strerror(errno));
        fd.reset();
    }
    return fd;
}

// Copies in to the data connection. Returns false with the message
// printed when either side fails.
bool copy_data(int in, int out)
{
    char buf[COPY_CHUNK];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            printf("Error: read error: %s\n", strerror(errno));
            return false;
        }
        if (n == 0) return true;
        if (!send_all(out, buf, static_cast<size_t>(n))) {
            printf("Error: write error: %s\n", strerror(errno));
            return false;
        }
    }
}

int upload(const FTP_SETTINGS &cfg, const char *remote, int in_fd, bool from_stdin, off_t size)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(cfg.szServer, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        printf("cannot resolve server '%s': %s\n", cfg.szServer, gai_strerror(rc));
        return FTP_FAIL;
    }
    sockaddr_in server{};
    memcpy(&server, res->ai_addr, sizeof(server));
    freeaddrinfo(res);
    server.sin_port = htons(cfg.usPort);

    unique_fd ctrl_fd = open_tcp(server, cfg.szServer);
    if (!ctrl_fd) return FTP_FAIL;
    auto ctrl = std::make_unique<FTP_CTRL>();
    ctrl->zFd = ctrl_fd.get();
    char line[FTP_LINE_SIZE];
    int code = 0;

    if (read_ftp_reply(ctrl.get(), line, &code) != 0) {
        printf("fgets\n");
        return FTP_FAIL;
    }
    if (code != 220) return unexpected(nullptr, line);

    if (!ftp_cmd(ctrl.get(), "USER", cfg.szUser, line, &code)) return FTP_FAIL;
    if (code == 331) {
        if (!ftp_cmd(ctrl.get(), "PASS", cfg.szPassword, line, &code)) return FTP_FAIL;
        if (code != 230) return unexpected("PASS", line);
    } else if (code != 230) {
        return unexpected("USER", line);
    }

    if (!ftp_cmd(ctrl.get(), "TYPE I", nullptr, line, &code)) return FTP_FAIL;

    if (!ftp_cmd(ctrl.get(), "PASV", nullptr, line, &code)) return FTP_FAIL;
    uint16_t data_port = 0;
    if (code != 227 || parse_pasv_port(line, &data_port) != 0) return unexpected("PASV", line);
    // The data connection goes where the control connection goes: the
    // address inside the reply is the server's to choose and must not
    // steer our connection elsewhere.
    sockaddr_in data_addr{};
    socklen_t alen = sizeof(data_addr);
    if (getpeername(ctrl_fd.get(), reinterpret_cast<sockaddr *>(&data_addr), &alen) != 0) data_addr = server;
    data_addr.sin_port = htons(data_port);
    unique_fd data_fd = open_tcp(data_addr, cfg.szServer);
    if (!data_fd) return FTP_FAIL;

    if (!from_stdin) {
        std::string allo = "ALLO " + std::to_string(static_cast<unsigned long>(size));
        if (!ftp_cmd(ctrl.get(), allo.c_str(), nullptr, line, &code)) return FTP_FAIL;
        if (code != 200 && code != 202) return unexpected("ALLO", line);
    }

    if (!ftp_cmd(ctrl.get(), "STOR", remote, line, &code)) return FTP_FAIL;
    if (code != 125 && code != 150) return unexpected("STOR", line);

    if (!copy_data(in_fd, data_fd.get())) return FTP_FAIL;
    data_fd.reset();

    if (read_ftp_reply(ctrl.get(), line, &code) != 0) {
        printf("fgets\n");
        return FTP_FAIL;
    }
    if (code != 226) return unexpected("close", line);

    // The file is stored; a server that hangs up instead of answering
    // QUIT does not undo that.
    const char quit[] = "QUIT\r\n";
    if (send_all(ctrl_fd.get(), quit, sizeof(quit) - 1)) (void)read_ftp_reply(ctrl.get(), line, &code);
    return 0;
}

} // namespace

uint8_t read_ftp_reply(FTP_CTRL *ctrl, char *line, int *code)
{
    do {
        if (!read_line(ctrl, line)) return 1;
    } while (!(is_digit(line[0]) && line[1] != '\0' && line[2] != '\0' && line[3] == ' '));
    *code = is_digit(line[1]) && is_digit(line[2]) ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0')
                                                   : 0;
    return 0;
}

uint8_t parse_pasv_port(const char *reply, uint16_t *port)
{
    std::string_view text(reply);
    size_t close = text.rfind(')');
    if (close != std::string_view::npos) text = text.substr(0, close);
    size_t last = text.rfind(',');
    if (last == std::string_view::npos || last == 0) return 1;
    size_t prev = text.rfind(',', last - 1);
    if (prev == std::string_view::npos) return 1;
    // Digits are read from the NUL-terminated reply; the cut at ")" ends
    // them anyway, as ")" is not a digit.
    unsigned p1 = read_octet(reply + prev + 1);
    unsigned p2 = read_octet(reply + last + 1);
    *port = static_cast<uint16_t>(p1 * 256 + p2);
    return 0;
}

int ftpput_main(int argc, char **argv, const FTP_SETTINGS &cfg)
{
    if (argc != 3) return FTP_FAIL;
    const char *remote = argv[1];
    const char *local = argv[2];
    if (strlen(remote) > FTP_ARG_MAX || strlen(local) > FTP_ARG_MAX) {
        printf("file name longer than %zu characters\n", FTP_ARG_MAX);
        return FTP_FAIL;
    }
    // A line break would end STOR early and start a command of the
    // caller's choosing.
    if (strpbrk(remote, "\r\n") != nullptr) {
        printf("remote file name holds a line break\n");
        return FTP_FAIL;
    }

    bool from_stdin = strcmp(local, "-") == 0;
    unique_fd file;
    off_t size = 0;
    if (!from_stdin) {
        file.reset(open(local, O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!file || fstat(file.get(), &st) != 0) {
            printf("can't open '%s'\n", local);
            return FTP_FAIL;
        }
        size = st.st_size;
    }
    int status = upload(cfg, remote, from_stdin ? STDIN_FILENO : file.get(), from_stdin, size);
    fflush(stdout);
    return status;
}
