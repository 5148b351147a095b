// acc-ftpput: uploads one local file, or standard input, to the FTP server
// of the build with a single passive-mode STOR. Diagnostics go to
// standard output; the exit status is 0 only after a completed upload.
#pragma once

#include <cstddef>
#include <cstdint>

// Server and account; fixed for a build (see tools/CMakeLists.txt).
struct FTP_SETTINGS {
    const char *szServer; // host name or dotted IPv4 address
    uint16_t usPort;      // control port
    const char *szUser;
    const char *szPassword; // sent with PASS, never printed
};

// One reply line as kept: at most 510 bytes, without its CR LF.
inline constexpr size_t FTP_LINE_MAX = 510;
inline constexpr size_t FTP_LINE_SIZE = FTP_LINE_MAX + 1;
// Longest remote name and local path accepted on the command line.
inline constexpr size_t FTP_ARG_MAX = 255;

// Reader over the control connection; the buffer holds bytes received
// but not yet consumed (uiPos..uiLen).
struct FTP_CTRL {
    int zFd = -1;
    char szBuf[4096];
    size_t uiPos = 0;
    size_t uiLen = 0;
};

// Reads one reply, single- or multi-line, into line (FTP_LINE_SIZE bytes):
// lines up to the first one that starts with a digit and has a blank as
// its fourth character, which is the one left in line. *code is the
// first three characters as a number, 0 when they are not three digits.
// Returns 0, or 1 when the connection ended first.
[[nodiscard]] uint8_t read_ftp_reply(FTP_CTRL *ctrl, char *line, int *code);

// Data port of a 227 reply: the last two comma-separated numbers before
// the last ")". Returns 0, or 1 when the reply holds fewer than two
// commas.
[[nodiscard]] uint8_t parse_pasv_port(const char *reply, uint16_t *port);

// The whole tool: argv[1] remote name, argv[2] local path or "-" for
// standard input. Returns the exit status.
int ftpput_main(int argc, char **argv, const FTP_SETTINGS &cfg);
