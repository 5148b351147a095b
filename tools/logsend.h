// acc-logsend: sends one text as one datagram, over UDP to a host and
// port or over a Unix datagram socket to a local path. Diagnostics go to
// standard output; the exit status is 1 only when the payload file cannot
// be read or the UDP socket cannot be created.
#pragma once

#include <cstddef>
#include <cstdint>

// The payload buffer; the text stays terminated, so at most 1023 bytes.
inline constexpr size_t LOGSEND_VALUE_SIZE = 1024;
inline constexpr size_t LOGSEND_IPV4_SIZE = 32;
inline constexpr size_t LOGSEND_DOMAIN_SIZE = 128;
inline constexpr size_t LOGSEND_PATH_SIZE = 128;

// Reads the payload file into buf (LOGSEND_VALUE_SIZE bytes, zeroed here;
// a longer file is cut to its first 1023 bytes). *len is the text length
// minus one: the last character, normally the final newline, is not
// sent. Returns 0, or 1 with the messages printed.
[[nodiscard]] uint8_t read_file_info(const char *path, char *buf, int *len);

// First IPv4 address of domain as dotted text into ip
// (LOGSEND_IPV4_SIZE bytes). Returns 0, or 1 with the message printed.
[[nodiscard]] uint8_t get_ip_by_domain(const char *domain, char *ip);

// The whole tool over argc/argv (option string "i:d:p:u:v:f:"); returns
// the exit status. Resets getopt, so it may be called repeatedly.
int logsend_main(int argc, char **argv);
